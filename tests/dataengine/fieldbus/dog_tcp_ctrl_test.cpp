#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/core/watchdog/dog_tcp_ctrl.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "tests/support/tcp_test_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testpeer::TcpTestPeer;
using Clock = std::chrono::steady_clock;

// A scratch folder of its own for every test, so that tests can run in parallel.
fs::path OwnScratchDir(const std::string& prefix) {
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

const std::string kFrameEnd = ";;\n";

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Asks condition every 10 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 10);
};

void Feed(CDogTcpCtrl& client, const std::string& bytes) {
  client.OnCommunication(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The master as the protocol describes it: accepts clients, collects their frames, acknowledges
// a registration and reports the registered role as running.
class MasterSimulator {
 public:
  MasterSimulator(const std::string& address, uint16_t port) : m_peer(address, port) {
    m_thread = std::thread([this] { Serve(); });
  }
  ~MasterSimulator() {
    m_stop = true;
    m_thread.join();
  }
  bool Listening() const { return m_peer.Listening(); }
  uint16_t Port() const { return m_peer.Port(); }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
  }

 private:
  void Serve() {
    while (!m_stop) {
      if (!m_peer.Connected() && !m_peer.Accept(100)) continue;
      const std::string frame = m_peer.ReceiveUntil(kFrameEnd, 100);
      if (frame.empty()) {
        if (m_peer.WaitForClose(0)) m_peer.Close();
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.push_back(frame);
      }
      if (frame.rfind("regcmd:", 0) == 0) {
        m_peer.Send("regack:" + frame.substr(7, frame.size() - 7 - kFrameEnd.size()) + kFrameEnd +
                    "resack:1,running,1" + kFrameEnd);
      }
    }
  }

  TcpTestPeer m_peer;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_frames;
  std::thread m_thread;
};

class DogTcpCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("dog_tcp_ctrl");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  void TearDown() override { platform::files::SetProgramFolderForTesting(""); }
  std::string IniPath() const { return (m_folder / "qorcore.ini").string(); }
  void SetMasterPort(const std::wstring& value) {
    ASSERT_TRUE(platform::ini::WritePrivateProfileString(L"master", L"MasterTCPPort", value, IniPath()));
  }
  fs::path m_folder;
};

TEST_F(DogTcpCtrlTest, PortAndVersionComeFromTheIniFileAndAreWrittenBack) {
  struct Case {
    const char* name;
    const wchar_t* value;  // nullptr: no key
    int port;
  };
  const Case cases[] = {
      {"no key", nullptr, 9502}, {"zero", L"0", 9502}, {"empty", L"", 9502}, {"set", L"12345", 12345}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(IniPath());
    if (c.value) SetMasterPort(c.value);
    CDogTcpCtrl client;
    EXPECT_EQ(client.GetPort(), c.port);
    EXPECT_EQ(platform::ini::GetPrivateProfileString(L"master", L"MasterTCPPort", L"?", IniPath()),
              std::to_wstring(c.port));
    EXPECT_EQ(platform::ini::GetPrivateProfileString(L"master", L"MasterVersion", L"?", IniPath()), L"");
    EXPECT_EQ(client.GetRole(), CDogTcpCtrl::kRoleCore);
    EXPECT_FALSE(client.GetLocalIP().empty());
  }
  ASSERT_TRUE(platform::ini::WritePrivateProfileString(L"master", L"MasterVersion", L"2.1.7", IniPath()));
  CDogTcpCtrl client;
  EXPECT_EQ(client.GetVersion(), "2.1.7");
  EXPECT_EQ(fs::status(IniPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DogTcpCtrlTest, RegistrationTexts) {
  EXPECT_EQ(CDogTcpCtrl::RegistrationText(1), "regcmd:core;");
  EXPECT_EQ(CDogTcpCtrl::RegistrationText(2), "regcmd:logic;");
  EXPECT_EQ(CDogTcpCtrl::RegistrationText(3), "regcmd:update;");
  EXPECT_EQ(CDogTcpCtrl::RegistrationText(5), "regcmd:dtuengine;");
  EXPECT_EQ(CDogTcpCtrl::RegistrationText(4), "");
  EXPECT_EQ(SplitCommaList(",1,,x,1,"), (std::vector<std::string>{"1", "x", "1"}));
  EXPECT_TRUE(SplitCommaList("").empty());
}

TEST_F(DogTcpCtrlTest, StatusRepliesSetTheFlagOfTheirRole) {
  CDogTcpCtrl client;
  // Two frames in one block: the acknowledgement changes nothing, the status sets role 2.
  Feed(client, "regack:core;;\nresack:2,x,1;;\n");
  EXPECT_TRUE(client.GetRoleStatus(2));
  EXPECT_FALSE(client.GetRoleStatus(1));

  // A frame split over two blocks is handled when its end arrives.
  Feed(client, "resack:5,");
  EXPECT_FALSE(client.GetRoleStatus(5));
  Feed(client, "x,1;;\n");
  EXPECT_TRUE(client.GetRoleStatus(5));

  struct Case {
    const char* name;
    std::string block;
    int role;
    bool expected;
  };
  const Case cases[] = {
      {"two fields change nothing", "resack:1,1;;\n", 1, false},
      {"flag other than 1 clears", "resack:2,x,0;;\n", 2, false},
      {"unknown role ignored", "resack:4,x,1;;\n", 4, false},
      {"not ending in a semicolon and line feed", "resack:3,x,1\n", 3, false},
      {"text after the first semicolon ignored", "resack:3,x,1;junk;;\n", 3, true},
      {"three frames, the last wins", "resack:1,x,1;;\nresack:1,x,0;;\nresack:1,y,1;;\n", 1, true},
      {"unknown command", "resxxx:1,x,0;;\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(client, c.block);
    EXPECT_EQ(client.GetRoleStatus(c.role), c.expected);
  }
}

TEST_F(DogTcpCtrlTest, AnOverlongAccumulationIsDiscarded) {
  CDogTcpCtrl client;
  // 4096 bytes without a frame end are kept; a block that does not fit beside them replaces them,
  // so the status frame at its start is read on its own.
  Feed(client, std::string(4096, 'a'));
  Feed(client, "resack:2,x,1;;\n" + std::string(4082, 'b'));
  EXPECT_TRUE(client.GetRoleStatus(2));
  // Collected bytes that fit stay in front of the next frame, which then is not recognised.
  Feed(client, "\n");
  Feed(client, std::string(100, 'a'));
  Feed(client, "resack:3,x,1;;\n");
  EXPECT_FALSE(client.GetRoleStatus(3));
}

TEST_F(DogTcpCtrlTest, SendsTheRegistrationFrameOfItsRole) {
  const std::string host = [] {
    CDogTcpCtrl probe;
    return probe.GetLocalIP() == "0" ? std::string("127.0.0.1") : probe.GetLocalIP();
  }();
  TcpTestPeer master(host);
  ASSERT_TRUE(master.Listening());
  SetMasterPort(std::to_wstring(master.Port()));
  CDogTcpCtrl client;
  client.SetReconnectPeriodMsForTesting(60'000);
  EXPECT_FALSE(client.SendRegister()) << "not started";
  client.Start();
  ASSERT_TRUE(master.Accept());
  EXPECT_EQ(master.Receive(14), "regcmd:core;;\n");
  client.SetRole(4);
  EXPECT_FALSE(client.SendRegister());
  client.SetRole(CDogTcpCtrl::kRoleDtuEngine);
  EXPECT_TRUE(client.SendRegister());
  EXPECT_EQ(master.ReceiveUntil(kFrameEnd), "regcmd:dtuengine;;\n");
  // A text too long for one frame keeps its first 4048 bytes.
  EXPECT_TRUE(client.SendCmd(std::string(5000, 'x')));
  const std::string longFrame = master.ReceiveUntil(";\n");
  EXPECT_EQ(longFrame, std::string(4048, 'x') + ";\n");
  client.Stop();
  EXPECT_FALSE(client.SendCmd("regcmd:core;"));
}

TEST_F(DogTcpCtrlTest, RegistersWithTheMasterAndAgainAfterTheMasterRestarts) {
  CDogTcpCtrl probe;
  const std::string host = probe.GetLocalIP() == "0" ? "127.0.0.1" : probe.GetLocalIP();
  auto master = std::make_unique<MasterSimulator>(host, 0);
  ASSERT_TRUE(master->Listening());
  const uint16_t port = master->Port();
  SetMasterPort(std::to_wstring(port));

  CDogTcpCtrl client;
  client.SetReconnectPeriodMsForTesting(100);
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(WaitUntil([&] { return master->Frames().size() == 1; }, 30000));
  EXPECT_EQ(master->Frames().front(), "regcmd:core;;\n");
  EXPECT_TRUE(WaitUntil([&] { return client.GetRoleStatus(1); }, 30000)) << "the master's status reply";

  // The master goes away: the client sees the link fall and keeps trying until it is back.
  master.reset();
  EXPECT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few failed rounds
  master = std::make_unique<MasterSimulator>(host, port);
  ASSERT_TRUE(master->Listening());
  ASSERT_TRUE(WaitUntil([&] { return master->Frames().size() == 1; }, 30000));
  EXPECT_EQ(master->Frames().front(), "regcmd:core;;\n");
  EXPECT_TRUE(client.IsClientConnected());

  const auto start = Clock::now();
  EXPECT_TRUE(client.Stop());
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Stop()) << "a second stop is harmless";
}

TEST_F(DogTcpCtrlTest, StopsWithinASecondWhileTheMasterIsDownOrSilent) {
  // A master that never accepts: its queue is full, so the connect attempt hangs.
  CDogTcpCtrl probe;
  const std::string host = probe.GetLocalIP() == "0" ? "127.0.0.1" : probe.GetLocalIP();
  TcpTestPeer silent(host, 0, 0);
  ASSERT_TRUE(silent.Listening());
  testpeer::BacklogFiller filler(silent.Port(), 3);
  SetMasterPort(std::to_wstring(silent.Port()));
  CDogTcpCtrl client;
  std::thread starter([&] { client.Start(); });  // Start itself is inside the connect now
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  client.Stop();
  EXPECT_LT(ElapsedMs(start), 1000);
  starter.join();
  client.Stop();
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(DogTcpCtrlTest, TheProcessWideClientIsCreatedOnceAndReleased) {
  SetMasterPort(L"1");  // nobody listens there
  CDogTcpCtrl* first = CDogTcpCtrl::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CDogTcpCtrl::GetInstance(), first);
  const auto start = Clock::now();
  CDogTcpCtrl::ReleaseInstance();
  EXPECT_LT(ElapsedMs(start), 1500);
  CDogTcpCtrl::ReleaseInstance();  // nothing left to release
}

}  // namespace
