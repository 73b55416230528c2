/*
 * Checks CPingIcmp from its parts up to real pings. Checksum, request layout, reply matching and
 * reply decoding are tested on byte arrays without a network. The last tests then ping the
 * loopback, a host that does not answer, and targets that are refused. Where the user may open raw
 * sockets, a second socket reads the requests actually sent and checks them against the same
 * layout and checksum rules. The log tests redirect the program folder and reset the process-wide
 * log-once state first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tools/ping_icmp.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A scratch folder of its own for every test, so that tests can run in parallel.
fs::path OwnScratchDir(const std::string& prefix) {
  // Works only while a test is running, SetUp included, since current_test_info() is null at other
  // times.
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first argument is a copy, so the caller's bytes stay as they were.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The checksum as it lies in the datagram.
std::array<uint8_t, 2> FieldBytes(uint16_t checksum) {
  // Copies the bytes in memory order, so the expected values can be written as they appear on the
  // wire, whatever the byte order of the host.
  std::array<uint8_t, 2> out{};
  std::memcpy(out.data(), &checksum, 2);
  return out;
}

TEST(PingIcmpChecksumTest, GoldenValues) {
  struct Case {
    const char* name;
    Bytes data;
    std::array<uint8_t, 2> field;
  };
  // The sum runs over 16-bit words, carries are added back in, and the result is inverted. The
  // bytes 01 02 03 form 0102 and 0300, which add up to 0402 and invert to FBFD. The RFC 1071 words
  // add up to 2DDF0, fold to DDF2 and invert to 220D.
  const Case cases[] = {
      // Echo request of a Windows ping (identifier 1, sequence 1, the 32 letters it sends), as
      // captured on the wire with checksum 4D 5A.
      {"captured echo request", Concat({8, 0, 0, 0, 0, 1, 0, 1}, FromText("abcdefghijklmnopqrstuvwabcdefghi")),
       {0x4D, 0x5A}},
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, {0x22, 0x0D}},
      {"odd length pads with zero", {0x01, 0x02, 0x03}, {0xFB, 0xFD}},
      {"all zero", {0, 0, 0, 0}, {0xFF, 0xFF}},
      {"carry folded twice", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02}, {0xFF, 0xFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldBytes(CPingIcmp::CheckSum(c.data.data(), c.data.size())), c.field);
  }
  // With its checksum in place a datagram sums to zero.
  Bytes request = cases[0].data;
  request[2] = 0x4D;
  request[3] = 0x5A;
  EXPECT_EQ(CPingIcmp::CheckSum(request.data(), request.size()), 0);
}

TEST(PingIcmpDatagramTest, EchoRequestLayout) {
  // Filled with AA first, so a byte that FillIcmpData leaves unwritten shows up. The 44 bytes are
  // a 12-byte header and 32 bytes of payload.
  Bytes datagram(44, 0xAA);
  CPingIcmp::FillIcmpData(datagram.data(), datagram.size());
  const uint16_t id = CPingIcmp::ProcessIdentifier();
  // Type 8, code 0, checksum still zero, identifier with its low byte first, sequence 0, then four
  // bytes for the tick count. The checksum has to be computed later, once the other fields are
  // final.
  Bytes expected = {8, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0, 0, 0};
  expected.resize(44, 'E');
  EXPECT_EQ(datagram, expected);
  // Only the low 16 bits of the process number fit: process 70000 gets 4464. Two processes can
  // therefore share an identifier, which is one reason replies are also matched by sequence and
  // tick count.
  EXPECT_EQ(id, static_cast<uint16_t>(::getpid() & 0xFFFF));
}

TEST(PingIcmpReplyTest, OnlyTheReplyToTheRequestCounts) {
  Bytes request(44);
  CPingIcmp::FillIcmpData(request.data(), request.size());
  request[6] = 1;                                   // sequence 1
  request[8] = 0x78, request[9] = 0x56, request[10] = 0x34, request[11] = 0x12;  // tick count
  Bytes reply = request;
  // A genuine reply echoes everything in the request except the type, which is 0 here.
  reply[0] = 0;
  struct Case {
    const char* name;
    std::size_t offset;  // byte to change (SIZE_MAX: none)
    uint8_t value;
    bool checkIdentifier;
    bool expected;
  };
  // Each row changes one field of the genuine reply. The kernel row exists because Linux puts its
  // own identifier into requests sent through an unprivileged ICMP socket, so the comparison must
  // be possible without it.
  const Case cases[] = {
      {"the reply", SIZE_MAX, 0, true, true},
      {"our own request looped back", 0, 8, true, false},
      {"destination unreachable", 0, 3, true, false},
      {"another process's identifier", 4, 0x5A, true, false},
      {"another identifier, set by the kernel", 4, 0x5A, false, true},
      {"an earlier sequence number", 6, 0, true, false},
      {"an earlier request's tick count", 8, 0x77, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes candidate = reply;
    if (c.offset != SIZE_MAX) candidate[c.offset] = c.value;
    // Flips the second identifier byte too, so the identifier differs even when the low byte of
    // this process's number happens to be 5A.
    if (c.offset == 4) candidate[5] ^= 0xFF;
    EXPECT_EQ(CPingIcmp::IsReplyTo(candidate.data(), candidate.size(), request.data(), c.checkIdentifier), c.expected);
  }
  // One byte less than the 12-byte header. The buffer is longer, so the size passed in must
  // decide.
  EXPECT_FALSE(CPingIcmp::IsReplyTo(reply.data(), 11, request.data(), true)) << "cut short";
}

class PingIcmpLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("ping_icmp");
    platform::files::SetProgramFolderForTesting(m_folder.string());
    // Complaints are logged once per process, so without this reset an earlier test could have
    // used them up.
    CPingIcmp::ResetLogOnceForTesting();
  }
  void TearDown() override { platform::files::SetProgramFolderForTesting(""); }
  // Read as binary, so the line ends can be compared exactly. A log that was never created reads
  // as empty text.
  std::string Log() const {
    std::ifstream in(m_folder / "LogFile.dat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  fs::path m_folder;
};

TEST_F(PingIcmpLogTest, DecodeRespTakesTypeZeroAndLogsEachComplaintOnce) {
  // IPv4 header of 24 bytes (IHL 6), then the ICMP message.
  Bytes ip(24, 0);
  // The high half is IP version 4, the low half the header length in 4-byte words: 6 * 4 = 24.
  ip[0] = 0x46;
  Bytes reply = Concat(ip, {0, 0, 0, 0, 1, 0, 0, 0});
  CPingIcmp ping;
  EXPECT_TRUE(ping.DecodeResp(reply.data(), reply.size()));
  // One byte short of a full 8-byte ICMP header.
  EXPECT_FALSE(ping.DecodeResp(reply.data(), 24 + 7));
  // These 28 bytes would be enough behind a 20-byte header but not behind this one of 24. It is
  // the second short datagram, yet the log may hold the message only once.
  EXPECT_FALSE(ping.DecodeResp(reply.data(), 20 + 8)) << "the header length counts, not 20";
  reply[24] = 3;
  EXPECT_FALSE(ping.DecodeResp(reply.data(), reply.size()));
  // Also not an echo reply, but the limit applies to the kind of complaint, not to each type, so
  // type 11 leaves no line.
  reply[24] = 11;
  EXPECT_FALSE(ping.DecodeResp(reply.data(), reply.size()));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Received too few bytes in icmp ping.  \r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "non-echo type 3 recvd. GetLastError() return "), 1u) << log;
  EXPECT_EQ(Count(log, "non-echo type 11"), 0u) << log;
}

// A raw ICMP socket of the test that sees every ICMP datagram of this host, our requests too.
class IcmpSniffer {
 public:
  // Opening a raw socket needs special rights. Without them the descriptor is negative and Open()
  // reports it.
  IcmpSniffer() : m_fd(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)) {}
  ~IcmpSniffer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Open() const { return m_fd >= 0; }
  // ICMP parts (IP header removed) of the echo requests of this process seen so far.
  std::vector<Bytes> OwnRequests() {
    std::vector<Bytes> found;
    uint8_t buffer[2048];
    pollfd entry{m_fd, POLLIN, 0};
    while (::poll(&entry, 1, 50) > 0) {
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // A raw socket delivers the IP header too. Its length varies, so it is computed from the
      // header-length field in the first byte.
      const std::size_t ipLength = (buffer[0] & 0x0F) * 4u;
      if (static_cast<std::size_t>(n) < ipLength + 8) continue;
      const uint8_t* icmp = buffer + ipLength;
      const uint16_t id = static_cast<uint16_t>(icmp[4] | (icmp[5] << 8));
      // The sniffer sees the loopback replies as well, and the type check drops them. The cast
      // gives both ends of the range the same type.
      if (icmp[0] == 8 && id == CPingIcmp::ProcessIdentifier()) found.emplace_back(icmp, static_cast<const uint8_t*>(buffer + n));
    }
    return found;
  }

 private:
  int m_fd;
};

TEST(PingIcmpTest, TheLoopbackAnswersWithDatagramsOfTheAskedSize) {
  // Opened before the first ping, because the socket does not receive datagrams sent earlier.
  IcmpSniffer sniffer;
  for (const unsigned size : {0u, 100u}) {
    SCOPED_TRACE(size);
    CPingIcmp ping;
    EXPECT_TRUE(ping.Ping("127.0.0.1", size));
    EXPECT_TRUE(ping.Ping("localhost", size)) << "names are resolved";
    if (!sniffer.Open()) continue;  // no raw sockets for this user: the kernel builds the header
    const std::vector<Bytes> requests = sniffer.OwnRequests();
    // One request for each of the two pings. A third would mean that a try had to be repeated.
    ASSERT_EQ(requests.size(), 2u);
    const Bytes& request = requests.front();
    // Size 0 stands for the default payload of 32 bytes, giving 12 + 32 = 44. A size of 100 gives
    // 112.
    EXPECT_EQ(request.size(), size == 0 ? 44u : 112u);
    EXPECT_EQ(CPingIcmp::CheckSum(request.data(), request.size()), 0) << "a valid checksum";
    EXPECT_EQ(request[6] | (request[7] << 8), 0) << "the first try has sequence 0";
    EXPECT_EQ(Bytes(request.begin() + 12, request.end()), Bytes(request.size() - 12, 'E'));
  }
}

TEST(PingIcmpTest, AHostThatDoesNotAnswerGivesFalseAfterTwoTries) {
  // TEST-NET-2 addresses are never assigned; depending on the route the send fails at once or
  // both one-second waits run out.
  CPingIcmp ping;
  const auto start = Clock::now();
  EXPECT_FALSE(ping.Ping("198.51.100.1", 0));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Two waits of one second plus some margin.
  EXPECT_LT(elapsed, 3000);
}

TEST(PingIcmpTest, RefusedRequests) {
  CPingIcmp ping;
  const auto start = Clock::now();
  EXPECT_FALSE(ping.Ping("127.0.0.1", CPingIcmp::kMaxPayloadBytes + 1)) << "does not fit 1024 bytes";
  EXPECT_FALSE(ping.Ping("no-such-host.invalid", 0));
  // Shorter than a single wait for an answer, so both requests must be turned down without waiting
  // for one.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);
  EXPECT_TRUE(ping.Ping("127.0.0.1", CPingIcmp::kMaxPayloadBytes)) << "the largest datagram";
}

}  // namespace
