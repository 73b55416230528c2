#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/transport/socket_io.h"
#include "dataengine/transport/tcp_client.h"
#include "dataengine/transport/tcp_ip_comm.h"
#include "platform/files/files.h"
#include "platform/time/clock.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testpeer::BacklogFiller;
using testpeer::TcpTestPeer;
using Clock = std::chrono::steady_clock;

// A scratch folder of its own for every test, so that tests can run in parallel.
fs::path OwnScratchDir(const std::string& prefix) {
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Asks condition every 10 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs = 3000) {
  return testenv::WaitUntil(condition, timeoutMs, 10);
};

// Collects what the receive thread hands over.
class Collector {
 public:
  void Add(const unsigned char* data, unsigned long count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bytes.append(reinterpret_cast<const char*>(data), count);
    m_handedOver.push_back(Clock::now());
    m_threadId = std::this_thread::get_id();
    m_changed.notify_all();
  }
  // The bytes once at least count have arrived; what has come after timeoutMs otherwise.
  std::string WaitFor(std::size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_bytes.size() >= count; });
    return m_bytes;
  }
  std::thread::id ThreadId() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threadId;
  }
  // When block index was handed over, taken on the receive thread itself.
  Clock::time_point HandedOver(std::size_t index) {
    std::lock_guard<std::mutex> guard(m_lock);
    return index < m_handedOver.size() ? m_handedOver[index] : Clock::time_point{};
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_bytes;
  std::vector<Clock::time_point> m_handedOver;
  std::thread::id m_threadId;
};

// A link that collects what it is handed over, and disconnects at its end.
template <typename Link>
class Recording : public Link {
 public:
  using Link::Link;
  ~Recording() override { this->Disconnect(); }
  bool OnCommunication(const unsigned char* data, unsigned long count) override {
    received.Add(data, count);
    return true;
  }
  Collector received;
};

using PollingLink = Recording<CTcpIpComm>;
using ClientLink = Recording<CTcpClient>;

// A link without a receive thread: the test's thread reads.
class OwnerReadLink : public Recording<CTcpIpComm> {
 public:
  OwnerReadLink() : Recording(ReceiveMode::kOwnerReads) {}
};

int64_t DeadlineIn(int ms) { return platform::time::SystemClock().MonotonicMs() + ms; }

// Connects link to the peer on 127.0.0.1 and has the peer accept it.
template <typename Link>
::testing::AssertionResult Connected(Link& link, TcpTestPeer& peer) {
  if (!link.Connect("127.0.0.1", peer.Port())) return ::testing::AssertionFailure() << "no connection";
  if (!peer.Accept()) return ::testing::AssertionFailure() << "the peer accepted nothing";
  return ::testing::AssertionSuccess();
}

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

class TcpIpCommTest : public ::testing::Test {
 protected:
  void SetUp() override { CTcpIpComm::SetPausesForTesting(20, 300); }
  void TearDown() override { CTcpIpComm::SetPausesForTesting(0, 0); }
};

TEST_F(TcpIpCommTest, ConnectsReceivesOnItsOwnThreadAndSends) {
  TcpTestPeer peer;
  ASSERT_TRUE(peer.Listening());
  PollingLink link;
  EXPECT_FALSE(link.IsConnected());
  EXPECT_FALSE(link.HasSocket());
  ASSERT_TRUE(Connected(link, peer));
  EXPECT_TRUE(link.IsConnected());
  EXPECT_EQ(link.GetIPAddress(), "127.0.0.1");
  EXPECT_EQ(link.GetPort(), peer.Port());

  ASSERT_TRUE(peer.Send(std::string("\x00\x01\x02reply", 8)));
  EXPECT_EQ(link.received.WaitFor(8), std::string("\x00\x01\x02reply", 8));
  EXPECT_NE(link.received.ThreadId(), std::this_thread::get_id());

  int error = -1;
  EXPECT_TRUE(link.Send(Bytes("request"), 7, &error));
  EXPECT_EQ(error, -1) << "the error code is left alone on success";
  EXPECT_EQ(peer.Receive(7), "request");
}

TEST_F(TcpIpCommTest, BlocksAreHandedOverNoSoonerThanThePauseAfterTheLastOne) {
  CTcpIpComm::SetPausesForTesting(400, 300);
  TcpTestPeer peer;
  PollingLink link;
  ASSERT_TRUE(Connected(link, peer));
  ASSERT_TRUE(peer.Send("a"));
  ASSERT_EQ(link.received.WaitFor(1, 30000), "a");
  // Sent at once, read only once the pause after "a" is over: both times are the receive
  // thread's own, so a late test thread does not shorten the gap.
  ASSERT_TRUE(peer.Send("b"));
  ASSERT_EQ(link.received.WaitFor(2, 30000), "ab");
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(link.received.HandedOver(1) -
                                                                  link.received.HandedOver(0))
                .count(),
            390);

  // A stop while a block waits out the pause ends the receive thread at once: on a link of its
  // own (the pause is read as each block is handed over), "d" waits out a pause of 60 s after "c".
  CTcpIpComm::SetPausesForTesting(60000, 300);
  TcpTestPeer quiet;
  PollingLink waiting;
  ASSERT_TRUE(Connected(waiting, quiet));
  ASSERT_TRUE(quiet.Send("c"));
  ASSERT_EQ(waiting.received.WaitFor(1, 30000), "c");
  ASSERT_TRUE(quiet.Send("d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto stopping = Clock::now();
  waiting.Disconnect();
  EXPECT_LT(ElapsedMs(stopping), 20000);
  EXPECT_EQ(waiting.received.WaitFor(2, 0), "c");
}

TEST_F(TcpIpCommTest, PeerCloseClearsConnectedAndAReconnectWorksOnTheSameObject) {
  TcpTestPeer peer;
  PollingLink link;
  ASSERT_TRUE(Connected(link, peer));
  peer.Close();
  EXPECT_TRUE(WaitUntil([&] { return !link.IsConnected(); }, 30000));

  // The owner's reconnect: a new Connect on the same object, with a fresh receive thread.
  ASSERT_TRUE(Connected(link, peer));
  ASSERT_TRUE(peer.Send("second"));
  EXPECT_EQ(link.received.WaitFor(6), "second");
  EXPECT_TRUE(link.IsConnected());
}

TEST_F(TcpIpCommTest, AResetLinkIsLostAtOnceReportedOnceAndAReconnectWorks) {
  TcpTestPeer peer;
  PollingLink link;
  ASSERT_TRUE(Connected(link, peer));
  testing::internal::CaptureStdout();
  peer.Reset();
  const bool lost = WaitUntil([&] { return !link.IsConnected(); }, 3000);
  // Room for repeated reports at the 300 + 20 ms pauses, had the receive thread gone on.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lost) << "a reset is a lost link, as a close is";
  const std::string report = "TcpIpComm(127.0.0.1:" + std::to_string(peer.Port()) +
                             ") recv failed with error: 10054(connection reset).";
  const std::size_t first = output.find(report);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(report, first + 1), std::string::npos) << "one report per loss: " << output;

  ASSERT_TRUE(Connected(link, peer));
  ASSERT_TRUE(peer.Send("again"));
  EXPECT_EQ(link.received.WaitFor(5), "again");
  EXPECT_TRUE(link.IsConnected());
}

TEST_F(TcpIpCommTest, OwnerReadsOnItsOwnThreadWithinItsDeadlineAfterThePause) {
  using Result = CTcpIpComm::ReceiveResult;
  CTcpIpComm::SetPausesForTesting(400, 300);
  TcpTestPeer peer;
  OwnerReadLink link;
  ASSERT_TRUE(Connected(link, peer));
  ASSERT_TRUE(peer.Send("a"));
  ASSERT_TRUE(peer.Send("b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(link.received.WaitFor(1, 0), "") << "nothing is read but by the owner";
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kData);
  EXPECT_EQ(link.received.WaitFor(2, 0), "ab");
  EXPECT_EQ(link.received.ThreadId(), std::this_thread::get_id());
  const auto afterFirst = Clock::now();
  ASSERT_TRUE(peer.Send("c"));
  // The pause after "ab" holds "c" back past a deadline within it, and no longer than the pause.
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(100)), Result::kTimeout);
  EXPECT_EQ(link.received.WaitFor(3, 0), "ab");
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kData);
  EXPECT_GE(ElapsedMs(afterFirst), 390);
  EXPECT_EQ(link.received.WaitFor(3, 0), "abc");
  // Nothing more comes: the deadline ends the wait.
  auto start = Clock::now();
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(50)), Result::kTimeout);
  EXPECT_GE(ElapsedMs(start), 45);
  // A Disconnect from another thread ends a long wait at once, and closes the socket after it.
  std::future<Result> waiting = std::async(std::launch::async, [&] { return link.ReceiveUntil(DeadlineIn(20000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  link.Disconnect();
  EXPECT_EQ(waiting.get(), Result::kStopped);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(link.HasSocket());
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kNoLink);
}

// An owner that expects a reply waits the pause out first: it ends with the pause (at once when
// none is pending), or at a deadline within it, or at the stop; what came meanwhile is read after.
TEST_F(TcpIpCommTest, WaitOutPauseEndsWithThePauseTheDeadlineOrTheStop) {
  TcpTestPeer peer;
  OwnerReadLink link;
  ASSERT_TRUE(link.Connect("127.0.0.1", peer.Port()));
  ASSERT_TRUE(peer.Accept());
  CTcpIpComm::SetPausesForTesting(400, 300);
  using Result = CTcpIpComm::ReceiveResult;
  auto start = Clock::now();
  EXPECT_TRUE(link.WaitOutPause(DeadlineIn(20000))) << "no block read yet: no pause";
  EXPECT_LT(ElapsedMs(start), 1000);
  ASSERT_TRUE(peer.Send("a"));
  ASSERT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kData);
  const auto afterFirst = Clock::now();
  ASSERT_TRUE(peer.Send("b"));
  EXPECT_FALSE(link.WaitOutPause(DeadlineIn(100)));
  EXPECT_GE(ElapsedMs(afterFirst), 95);
  EXPECT_EQ(link.received.WaitFor(2, 0), "a");
  EXPECT_TRUE(link.WaitOutPause(DeadlineIn(3000)));
  EXPECT_GE(ElapsedMs(afterFirst), 390);
  EXPECT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kData);
  EXPECT_EQ(link.received.WaitFor(2, 0), "ab");
  // A Disconnect from another thread ends the wait at once (a pause of a minute after "c").
  CTcpIpComm::SetPausesForTesting(60000, 300);
  ASSERT_TRUE(peer.Send("c"));
  ASSERT_EQ(link.ReceiveUntil(DeadlineIn(3000)), Result::kData);
  std::future<bool> waiting = std::async(std::launch::async, [&] { return link.WaitOutPause(DeadlineIn(20000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  link.Disconnect();
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(TcpIpCommTest, OwnerReadLinkClosedOrResetIsLostAndAReconnectWorks) {
  using Result = CTcpIpComm::ReceiveResult;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    TcpTestPeer peer;
    OwnerReadLink link;
    ASSERT_TRUE(Connected(link, peer));
    if (reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    EXPECT_EQ(link.ReceiveUntil(DeadlineIn(20000)), Result::kNoLink);
    EXPECT_FALSE(link.IsConnected());
    ASSERT_TRUE(Connected(link, peer));
    ASSERT_TRUE(peer.Send("again"));
    EXPECT_EQ(link.ReceiveUntil(DeadlineIn(20000)), Result::kData);
    EXPECT_EQ(link.received.WaitFor(5, 0), "again");
  }
}

TEST(SocketErrors, FatalErrorsAreALostLinkAndPassingOnesAreNot) {
  namespace sockio = fieldbus::sockio;
  struct Case {
    int osError;
    bool lost;
  };
  const Case cases[] = {
      {ECONNRESET, true},    {EPIPE, true},       {ETIMEDOUT, true}, {EHOSTUNREACH, true}, {ENETUNREACH, true},
      {ECONNABORTED, true},  {ENOTCONN, true},    {EHOSTDOWN, true}, {ENETDOWN, true},     {EBADF, true},
      {EAGAIN, false},       {EINTR, false},      {ENOBUFS, false},  {ENOMEM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osError);
    EXPECT_EQ(sockio::IsLinkLost(sockio::ToWinsockError(c.osError)), c.lost);
  }
  EXPECT_FALSE(sockio::IsLinkLost(0));
}

TEST_F(TcpIpCommTest, ConnectFailures) {
  TcpTestPeer peer;
  const uint16_t closedPort = [] {
    TcpTestPeer probe;
    return probe.Port();  // free again once the probe is gone
  }();
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"a host name is not resolved", "localhost", peer.Port()},
      {"nobody listens", "127.0.0.1", closedPort},
      {"not an address", "", peer.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingLink link;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.Connect(c.host, c.port));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("ERROR: TcpIpComm Cannot connect to " + c.host + ":" + std::to_string(c.port) + "..."),
              std::string::npos)
        << output;
    EXPECT_FALSE(link.IsConnected());
    EXPECT_FALSE(link.HasSocket());
  }
}

TEST_F(TcpIpCommTest, AFailedSendReportsTheSocketErrorAndPauses) {
  PollingLink idle;
  int error = 0;
  auto start = Clock::now();
  EXPECT_FALSE(idle.Send(Bytes("x"), 1, &error));
  EXPECT_EQ(error, fieldbus::sockio::kWsaNotSocket);
  EXPECT_GE(ElapsedMs(start), 290);

  TcpTestPeer peer;
  PollingLink link;
  ASSERT_TRUE(Connected(link, peer));
  peer.Reset();
  error = 0;
  bool sent = true;
  start = Clock::now();
  // The first send after the reset may still be taken by the kernel; one of the next fails.
  for (int i = 0; i < 5 && sent; ++i) sent = link.Send(Bytes("data"), 4, &error);
  EXPECT_FALSE(sent);
  EXPECT_EQ(error, fieldbus::sockio::kWsaConnectionReset);
  EXPECT_GE(ElapsedMs(start), 290);
}

TEST_F(TcpIpCommTest, DisconnectAfterAResetEndsWithinASecond) {
  CTcpIpComm::SetPausesForTesting(0, 0);  // the real 5 s pause
  TcpTestPeer peer;
  PollingLink link;
  ASSERT_TRUE(Connected(link, peer));
  testing::internal::CaptureStdout();
  peer.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receive thread has seen it
  const auto start = Clock::now();
  link.Disconnect();
  testing::internal::GetCapturedStdout();
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(link.IsConnected());
  EXPECT_FALSE(link.HasSocket());
}

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("tcp_client");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  void TearDown() override {
    platform::files::SetProgramFolderForTesting("");
    CTcpClient::SetConnectTimeoutMsForTesting(0);
  }
  // Every core error log written into the scratch folder, joined.
  std::string CoreErrorLogs() const {
    std::string all;
    if (!fs::exists(m_folder / "log")) return all;
    for (const auto& entry : fs::directory_iterator(m_folder / "log")) {
      if (entry.path().filename().string().rfind("core_err_", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  fs::path m_folder;
};

TEST_F(TcpClientTest, ConnectsByNameOrAddressReceivesAndSends) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TcpTestPeer peer;
    ClientLink link;
    EXPECT_FALSE(link.Send(Bytes("x"), 1)) << "not connected";
    ASSERT_TRUE(link.Connect(host, peer.Port()));
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(link.IsConnected());
    ASSERT_TRUE(peer.Send("hello"));
    EXPECT_EQ(link.received.WaitFor(5), "hello");
    EXPECT_TRUE(link.Send(Bytes("world"), 5));
    EXPECT_EQ(peer.Receive(5), "world");
    EXPECT_TRUE(link.Send(nullptr, 0)) << "nothing to send is a success";
  }
}

TEST_F(TcpClientTest, ConnectFailsForUnknownNamesRefusedPortsAndSilentPeers) {
  ClientLink link;
  // A name that does not resolve fails silently; a host that is neither a name nor an address
  // says so on the console.
  for (const std::string host : {"no-such-host.invalid", "1.2.3.4.5", "300.1.1.1", "_gateway", ""}) {
    SCOPED_TRACE(host);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.Connect(host, 9));
    const std::string output = testing::internal::GetCapturedStdout();
    const bool isName = host == "no-such-host.invalid";
    EXPECT_EQ(output.find("ERROR: CTcpClient Connect: host '" + host +
                          "' is neither a host name nor a dotted IPv4 address."),
              isName ? std::string::npos : 0u)
        << output;
    EXPECT_FALSE(link.HasSocket());
  }

  const uint16_t closedPort = [] {
    TcpTestPeer probe;
    return probe.Port();
  }();
  EXPECT_FALSE(link.Connect("127.0.0.1", closedPort));
  EXPECT_FALSE(link.IsConnected());

  // A listener whose accept queue is full drops further SYNs: the connect runs into its time-out.
  CTcpClient::SetConnectTimeoutMsForTesting(400);
  TcpTestPeer peer("127.0.0.1", 0, 0);
  BacklogFiller filler(peer.Port(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  EXPECT_FALSE(link.Connect("127.0.0.1", peer.Port()));
  EXPECT_GE(ElapsedMs(start), 350);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_FALSE(link.HasSocket());
}

TEST_F(TcpClientTest, PeerCloseOrResetClearsConnectedAndAReconnectWorks) {
  TcpTestPeer peer;
  ClientLink link;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    ASSERT_TRUE(Connected(link, peer));
    reset ? peer.Reset() : peer.Close();
    EXPECT_TRUE(WaitUntil([&] { return !link.IsConnected(); }, 30000));
    EXPECT_FALSE(link.Send(Bytes("x"), 1));
  }
  ASSERT_TRUE(Connected(link, peer));
  ASSERT_TRUE(peer.Send("again"));
  EXPECT_EQ(link.received.WaitFor(5), "again");
}

TEST_F(TcpClientTest, ASendFailureIsPrintedAndRecordsItsErrorCode) {
  TcpTestPeer peer;
  ClientLink link;
  ASSERT_TRUE(Connected(link, peer));
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !link.IsConnected(); }, 30000));
  // The owner still takes the link for up: the send itself fails on the reset socket.
  link.SetConnected(true);
  testing::internal::CaptureStdout();
  bool sent = true;
  for (int i = 0; i < 5 && sent; ++i) sent = link.Send(Bytes("data"), 4);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sent);
  EXPECT_NE(output.find("ERROR: CTcpClient Send datas failed."), std::string::npos) << output;
  EXPECT_NE(CoreErrorLogs().find("ErrCode::34085."), std::string::npos);
  EXPECT_TRUE(link.IsConnected()) << "a failed send leaves the flag alone";
}

TEST_F(TcpClientTest, DisconnectStopsTheReceiveThreadWithinASecond) {
  TcpTestPeer peer;
  ClientLink link;
  ASSERT_TRUE(Connected(link, peer));
  const auto start = Clock::now();
  link.Disconnect();
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(link.IsConnected());
  EXPECT_FALSE(link.HasSocket());
  EXPECT_TRUE(peer.WaitForClose(1000));
  link.Disconnect();  // a second call is harmless
}

}  // namespace
