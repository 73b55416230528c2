#include "platform/s7/s7_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include "platform/time/clock.h"

#include "tests/platform/s7/s7_test_frames.h"

using namespace platform::s7;
using s7frames::Hex;

namespace {

// A link that records what the client sends and answers from a queue of frames; an empty queue
// answers with the code given (a time-out by default).
class ScriptedLink final : public IS7Link {
 public:
  struct State {
    std::vector<std::vector<uint8_t>> sent;
    std::deque<std::vector<uint8_t>> answers;
    int whenEmpty = kErrTimeout;
    int sendCode = kOk;
    std::vector<int64_t> receiveTimeoutsUs;
    // Runs before each receive (a test moves its clock or makes up an answer there).
    std::function<void()> beforeReceive;
    bool closed = false;
  };
  explicit ScriptedLink(State& state) : m_state(state) {}
  int Send(std::span<const uint8_t> frame, int64_t) override {
    m_state.sent.emplace_back(frame.begin(), frame.end());
    return m_state.sendCode;
  }
  int Receive(std::vector<uint8_t>& frame, int64_t timeoutUs) override {
    m_state.receiveTimeoutsUs.push_back(timeoutUs);
    if (m_state.beforeReceive) m_state.beforeReceive();
    if (m_state.closed) return kErrClosed;
    if (m_state.answers.empty()) return m_state.whenEmpty;
    frame = m_state.answers.front();
    m_state.answers.pop_front();
    return kOk;
  }
  void Close() override { m_state.closed = true; }

 private:
  State& m_state;
};

class S7ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_interface = std::make_unique<S7Interface>(std::make_unique<ScriptedLink>(m_link), "IF1", 0, kProtoIsoTcp, 2);
    m_connection = std::make_unique<S7Connection>(*m_interface, 0, 0, 1);
    m_connection->SetCommunicationType(2);
  }
  void Answer(std::string_view hex) { m_link.answers.push_back(Hex(hex)); }
  void Connect() {
    Answer(s7frames::kConnectConfirm);
    Answer(s7frames::kSetupReply);
    ASSERT_EQ(m_connection->ConnectPlc(), kOk);
    m_link.sent.clear();
  }

  ScriptedLink::State m_link;
  std::unique_ptr<S7Interface> m_interface;
  std::unique_ptr<S7Connection> m_connection;
};

TEST_F(S7ClientTest, ConnectSendsRequestAndSetup) {
  Answer(s7frames::kConnectConfirm);
  Answer(s7frames::kSetupReply);
  ASSERT_EQ(m_connection->ConnectPlc(), kOk);
  EXPECT_TRUE(m_connection->IsConnected());
  EXPECT_EQ(m_connection->PduSize(), 960);
  ASSERT_EQ(m_link.sent.size(), 2u);
  EXPECT_EQ(m_link.sent[0], Hex(s7frames::kConnectRequest));
  EXPECT_EQ(m_link.sent[1], Hex(s7frames::kSetup));
}

TEST_F(S7ClientTest, ConnectFailures) {
  struct Case {
    const char* what;
    std::vector<std::string_view> answers;
    int whenEmpty;
    int expected;
  };
  const Case cases[] = {
      {"disconnect answer", {"0300000b06800000000100"}, kErrTimeout, kErrRefused},
      {"no answer", {}, kErrTimeout, kErrTimeout},
      {"link closed", {}, kErrClosed, kErrClosed},
      {"data instead of confirm", {s7frames::kSetupReply}, kErrTimeout, kErrMalformed},
      {"setup refused", {s7frames::kConnectConfirm, "0300001302f080320200000001000000008104"}, kErrTimeout, 0x8104},
      {"setup unanswered", {s7frames::kConnectConfirm}, kErrTimeout, kErrTimeout},
  };
  for (const Case& c : cases) {
    m_link.answers.clear();
    for (auto a : c.answers) Answer(a);
    m_link.whenEmpty = c.whenEmpty;
    EXPECT_EQ(m_connection->ConnectPlc(), c.expected) << c.what;
    EXPECT_FALSE(m_connection->IsConnected()) << c.what;
  }
}

TEST_F(S7ClientTest, ReadsAndDecodesNineteenItems) {
  Connect();
  S7ReadRequest request;
  for (int i = 0; i < 19; ++i) {
    const int start = i * 3;
    switch (i % 4) {
      case 0: request.AddVar(0x84, 1, start, 1); break;
      case 1: request.AddVar(0x84, 1, start, 2); break;
      case 2: request.AddVar(0x84, 1, start, 4); break;
      default: request.AddBitVar(0x84, 1, start * 8 + i % 8); break;
    }
  }
  Answer(s7frames::kRead19Reply);
  S7ResultSet results;
  ASSERT_EQ(m_connection->ExecReadRequest(request, results), kOk);
  EXPECT_EQ(m_link.sent.at(0), Hex(s7frames::kRead19));
  ASSERT_EQ(results.Count(), 19u);
  ASSERT_EQ(m_connection->UseResult(results, 0), kOk);
  EXPECT_EQ(m_connection->GetU8(), 1);
  ASSERT_EQ(m_connection->UseResult(results, 1), kOk);
  EXPECT_EQ(m_connection->GetU16(), 0x161D);
  ASSERT_EQ(m_connection->UseResult(results, 2), kOk);
  EXPECT_EQ(m_connection->GetU32(), 0x2B323940u);
  ASSERT_EQ(m_connection->UseResult(results, 3), kOk);
  EXPECT_EQ(m_connection->GetU8(), 0);
  ASSERT_EQ(m_connection->UseResult(results, 7), kOk);
  EXPECT_EQ(m_connection->GetU8(), 1);
  ASSERT_EQ(m_connection->UseResult(results, 6), kOk);
  EXPECT_EQ(m_connection->GetS32(), static_cast<int32_t>(0x7F868D94u));
  EXPECT_EQ(m_connection->GetU8(), 0);  // past the end of the result
  EXPECT_EQ(m_connection->UseResult(results, 19), kErrNoResult);
  results.Free();
  EXPECT_EQ(m_connection->UseResult(results, 0), kErrNoResult);
}

TEST_F(S7ClientTest, ReadsSixtyFourBitValuesBigEndian) {
  Connect();
  S7ReadRequest request;
  request.AddVar(0x84, 1, 0, 8);
  // One item of 8 bytes (64 bits): the double -pi.
  Answer("0300002102f080320300000002000200 0c0000 0401 ff040040 c00921fb54442d18");
  S7ResultSet results;
  ASSERT_EQ(m_connection->ExecReadRequest(request, results), kOk);
  ASSERT_EQ(m_connection->UseResult(results, 0), kOk);
  EXPECT_EQ(m_connection->GetU64(), 0xC00921FB54442D18u);
  ASSERT_EQ(m_connection->UseResult(results, 0), kOk);
  EXPECT_EQ(m_connection->GetS64(), static_cast<int64_t>(0xC00921FB54442D18u));
  ASSERT_EQ(m_connection->UseResult(results, 0), kOk);
  EXPECT_EQ(m_connection->GetDouble(), -3.141592653589793);
  EXPECT_EQ(m_connection->GetU64(), 0u);  // past the end of the result
}

TEST_F(S7ClientTest, ItemErrorsAndJoinedFragments) {
  Connect();
  S7ReadRequest request;
  request.AddVar(0x84, 7, 0, 2);
  request.AddVar(0x84, 1, 100, 4);
  request.AddVar(0x84, 10, 0, 4);
  // The answer split over two data TPDUs, the first without the end mark.
  const auto whole = Hex(s7frames::kReadErrorsReply);
  std::vector<uint8_t> first = {0x03, 0x00, 0x00, 0x0F, 0x02, 0xF0, 0x00};
  first.insert(first.end(), whole.begin() + 7, whole.begin() + 15);
  std::vector<uint8_t> second = {0x03, 0x00, 0x00, static_cast<uint8_t>(7 + whole.size() - 15), 0x02, 0xF0, 0x80};
  second.insert(second.end(), whole.begin() + 15, whole.end());
  // The reference of this job is 3 in the golden frames: burn one.
  m_link.answers = {first, second};
  S7ResultSet results;
  S7ReadRequest empty;
  m_link.answers.push_front(Hex("0300001502f08032030000000200020000000004 00"));
  ASSERT_EQ(m_connection->ExecReadRequest(empty, results), kOk);
  ASSERT_EQ(m_connection->ExecReadRequest(request, results), kOk);
  EXPECT_EQ(m_link.sent.at(1), Hex(s7frames::kReadErrors));
  EXPECT_EQ(m_connection->UseResult(results, 0), 0x0A);
  EXPECT_EQ(m_connection->UseResult(results, 1), 0x05);
  EXPECT_EQ(m_connection->UseResult(results, 2), kOk);
  EXPECT_EQ(m_connection->GetFloat(), 0.0f);
}

TEST_F(S7ClientTest, RequestsBeyondThePduSizeAreNotSent) {
  Answer(s7frames::kConnectConfirm);
  auto smallPdu = Hex(s7frames::kSetupReply);
  smallPdu[smallPdu.size() - 2] = 0x00;
  smallPdu[smallPdu.size() - 1] = 200;
  m_link.answers.push_back(smallPdu);
  ASSERT_EQ(m_connection->ConnectPlc(), kOk);
  m_link.sent.clear();
  S7ReadRequest request;
  for (int i = 0; i < 19; ++i) request.AddVar(0x84, 1, i, 1);  // 240 request bytes
  S7ResultSet results;
  EXPECT_EQ(m_connection->ExecReadRequest(request, results), kErrPduTooSmall);
  std::vector<uint8_t> big(200, 0);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 1, 0, 200, big.data()), kErrPduTooSmall);
  EXPECT_TRUE(m_link.sent.empty());
}

TEST_F(S7ClientTest, WritesBytesAndBits) {
  Connect();
  // References 2 and 3 go to two reads first, so the writes carry 4 to 6 as in the golden frames.
  S7ReadRequest empty;
  S7ResultSet results;
  Answer("0300001502f08032030000000200020000000004 00");
  Answer("0300001502f08032030000000300020000000004 00");
  ASSERT_EQ(m_connection->ExecReadRequest(empty, results), kOk);
  ASSERT_EQ(m_connection->ExecReadRequest(empty, results), kOk);
  m_link.sent.clear();
  uint8_t word[2];
  Put16(word, 258);
  Answer(s7frames::kWriteIntReply);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 10, 4, 2, word), kOk);
  const uint8_t bit = 1;
  Answer(s7frames::kWriteBitReply);
  EXPECT_EQ(m_connection->WriteBits(0x84, 10, 6 * 8 + 5, 1, &bit), kOk);
  Answer(s7frames::kWriteMissingReply);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 7, 0, 2, word), 0x0A);
  ASSERT_EQ(m_link.sent.size(), 3u);
  EXPECT_EQ(m_link.sent[0], Hex(s7frames::kWriteInt));
  EXPECT_EQ(m_link.sent[1], Hex(s7frames::kWriteBit));
  EXPECT_EQ(m_link.sent[2], Hex(s7frames::kWriteMissing));
  // A late answer to an earlier job is passed over; the job's own answer counts.
  auto ownAnswer = Hex(s7frames::kWriteIntReply);
  ownAnswer[12] = 7;  // PDU reference 7
  Answer(s7frames::kWriteMissingReply);
  m_link.answers.push_back(ownAnswer);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 7, 0, 2, word), kOk);
  // Only late answers: the job has none within its time.
  Answer(s7frames::kWriteMissingReply);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 7, 0, 2, word), kErrTimeout);
  // A link that keeps answering other jobs is out of step.
  for (int i = 0; i < 5; ++i) Answer(s7frames::kWriteMissingReply);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 7, 0, 2, word), kErrMalformed);
}

TEST_F(S7ClientTest, NothingGoesOutBeforeTheConnection) {
  S7ReadRequest request;
  request.AddVar(0x84, 1, 0, 2);
  S7ResultSet results;
  const uint8_t byte = 0;
  EXPECT_EQ(m_connection->ExecReadRequest(request, results), kErrNotConnected);
  EXPECT_EQ(m_connection->WriteBytes(0x84, 1, 0, 1, &byte), kErrNotConnected);
  EXPECT_EQ(m_connection->WriteBits(0x84, 1, 0, 1, &byte), kErrNotConnected);
  EXPECT_TRUE(m_link.sent.empty());
  Connect();
  m_connection->DisconnectPlc();
  EXPECT_EQ(m_connection->ExecReadRequest(request, results), kErrNotConnected);
}

// A controller that keeps the answer coming in empty or partial fragments, one a second, never
// finishing it: the job has one deadline for the whole answer, and the half-assembled answer closes
// the link, so the next job cannot take the rest for its own.
TEST_F(S7ClientTest, FragmentsThatNeverEndShareTheJobsOneDeadline) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 7, 10, 0, 0));
  platform::time::SetClock(&clock);
  struct Case {
    const char* what;
    std::string_view fragment;
  };
  const Case cases[] = {
      {"empty non-final fragments", "0300000702f000"},
      {"one byte at a time", "0300000802f00032"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_link.closed = false;
    m_connection = std::make_unique<S7Connection>(*m_interface, 0, 0, 1);
    Connect();
    m_link.receiveTimeoutsUs.clear();
    // A guard so that a client without a deadline ends the test instead of hanging it.
    m_link.beforeReceive = [&] {
      clock.AdvanceMs(1000);
      if (m_link.receiveTimeoutsUs.size() > 50) m_link.closed = true;
      m_link.answers.push_back(Hex(c.fragment));
    };
    S7ReadRequest request;
    request.AddVar(0x84, 1, 0, 2);
    S7ResultSet results;
    EXPECT_EQ(m_connection->ExecReadRequest(request, results), kErrTimeout);
    EXPECT_LE(m_link.receiveTimeoutsUs.size(), 6u);
    for (std::size_t i = 1; i < m_link.receiveTimeoutsUs.size(); ++i) {
      EXPECT_LT(m_link.receiveTimeoutsUs[i], m_link.receiveTimeoutsUs[i - 1]);
    }
    EXPECT_TRUE(m_link.closed);
    EXPECT_FALSE(m_connection->IsConnected());
    EXPECT_EQ(m_connection->ExecReadRequest(request, results), kErrNotConnected);
    m_link.beforeReceive = nullptr;
    m_link.answers.clear();
  }
  platform::time::SetClock(nullptr);
}

// The socket link over a stream pair: a frame that arrives in pieces within the time is whole; one
// cut off by the time-out shuts the link, and its late rest is never read as a frame.
TEST(S7Socket, FrameCutOffByTheTimeOutShutsTheLink) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto link = MakeSocketLink(fds[0]);
  const auto frame = Hex("0300000702f080");
  ASSERT_EQ(::write(fds[1], frame.data(), 3), 3);
  ASSERT_EQ(::write(fds[1], frame.data() + 3, frame.size() - 3), static_cast<ssize_t>(frame.size() - 3));
  std::vector<uint8_t> got;
  ASSERT_EQ(link->Receive(got, 200'000), kOk);
  EXPECT_EQ(got, frame);

  EXPECT_EQ(link->Receive(got, 50'000), kErrTimeout);  // nothing of a frame: the link stays
  ASSERT_EQ(::write(fds[1], frame.data(), 5), 5);
  EXPECT_EQ(link->Receive(got, 50'000), kErrClosed);
  // The rest and a whole frame after it (the peer may already see the shut-down link).
  ::send(fds[1], frame.data() + 5, frame.size() - 5, MSG_NOSIGNAL);
  ::send(fds[1], frame.data(), frame.size(), MSG_NOSIGNAL);
  EXPECT_EQ(link->Receive(got, 50'000), kErrClosed);
  EXPECT_EQ(link->Send(frame, 50'000), kErrClosed);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(S7Socket, UnreachableAndBadAddressesFailAtOnce) {
  EXPECT_EQ(OpenSocket(102, "not an address", 100), -1);
  // Nothing listens on this port of the loopback.
  EXPECT_EQ(OpenSocket(1, "127.0.0.1", 1000), -1);
  CloseSocket(-1);
}

}  // namespace
