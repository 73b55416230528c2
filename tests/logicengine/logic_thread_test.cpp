// Logic threads and pipelines with the sample strategies: layout, tick scheduling, restarts, the
// single-thread mode, the close event, and the Redis keys on a redis-server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/install_settings.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/fake_logic_data_access.h"
#include "tests/logicengine/strategy_call_wait.h"
#include "tests/support/mq_peers.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

namespace fs = std::filesystem;

fs::path BuiltPlugin(const std::string& name) { return fs::path(QOR_TEST_PLUGIN_DIR) / (name + ".so"); }

// The fake with the unit01 writes of the pipeline kept.
class RecordingAccess : public testing::FakeLogicDataAccess {
 public:
  std::vector<std::pair<std::wstring, std::wstring>> unitWrites;
  bool SetUnitValue(const std::wstring& key, const std::wstring& value) override {
    unitWrites.emplace_back(key, value);
    return true;
  }
  int Count(const std::wstring& slot) const { return static_cast<int>(std::count(slots.begin(), slots.end(), slot)); }
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogicThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_folder = testenv::ScratchDir("logic_thread");
    fs::create_directories(m_folder / "importdll");
    fs::permissions(m_folder / "importdll", fs::perms(0755));
    platform::files::SetProgramFolderForTesting(m_folder.string());
    // Nothing listens on the Redis port unless a test starts a server there.
    settings::InstallSettings install;
    install.redisPort = mqtest::FreeTcpPort();
    settings::SetInstallSettingsForTesting(install);
    CLogicDllThread::SetSeedForTesting(7);
  }
  void TearDown() override {
    CLogicDllThread::SetSingleThreadMode(false);
    CLogicDllThread::SetTimingForTesting(100, 5000);
    CLogicDllThread::SetSeedForTesting(std::nullopt);
    settings::ReloadInstallSettings();
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  // A loaded host of the variant with its own data access, input A bound to output B.
  CDLLObject* Host(const std::string& variant, const std::wstring& name, double period) {
    fs::path file = m_folder / "importdll" / (variant + "-" + platform::text::WideToUtf8(name));
    fs::copy_file(BuiltPlugin(variant), file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms(0644));
    auto access = std::make_unique<RecordingAccess>();
    access->values = {{L"A", L"3"}, {L"B", L"0"}};
    auto host = std::make_unique<CDLLObject>(access.get());
    host->SetLoadPolicy(CPluginPolicy::ForProgramFolder(m_folder.string(), {}));
    host->SetDllName(name);
    host->m_period = period;
    EXPECT_TRUE(host->Load(platform::text::Utf8ToWide(file.string())));
    host->AddInputParameter(new CLogicParameterPoint(L"in", kParameterInput, L"point", access.get(), L"A", L""));
    host->AddOutputParameter(new CLogicParameterPoint(L"out", kParameterOutput, L"point", access.get(), L"B", L""));
    m_access.push_back(std::move(access));
    m_hosts.push_back(std::move(host));
    return m_hosts.back().get();
  }
  // Hosts of the variant with these names on thread, in pipelines that act on every pass (a period
  // below the tick).
  void ActingEveryPass(CLogicDllThread& thread, const std::string& variant, const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) thread.AddDll(Host(variant, name, 1));
    thread.AddPipeline();
    for (LogicPipeline* pipeline : thread.GetPipelines()) pipeline->SetPeriod(0.05);
  }
  RecordingAccess& AccessOf(size_t i) { return *m_access[i]; }
  int Acts(size_t i) { return AccessOf(i).Count(L"ActOnce"); }

  std::string TodayLog(const char* kind) {
    SystemTime now = platform::time::LocalNow();
    return ReadText(m_folder / "log" /
                    platform::text::Format("qorlogic_thread_%s_%d_%02d_%02d.log", kind, now.wYear, now.wMonth, now.wDay));
  }

  fs::path m_folder;
  std::vector<std::unique_ptr<RecordingAccess>> m_access;
  std::vector<std::unique_ptr<CDLLObject>> m_hosts;
};

TEST_F(LogicThreadTest, PipelinesPerStrategyWithAOneSecondFloorAndTheLayoutText) {
  CLogicDllThread thread(L"T1");
  thread.AddDll(Host("sample_double", L"fast", 0.5));
  thread.AddDll(Host("sample_v32", L"slow", 60));
  ASSERT_TRUE(thread.AddPipeline());
  ASSERT_EQ(thread.GetPipelines().size(), 2u);
  EXPECT_DOUBLE_EQ(thread.GetPipelines()[0]->GetPeriod(), 1.0);
  EXPECT_DOUBLE_EQ(thread.GetPipelines()[1]->GetPeriod(), 60.0);
  EXPECT_EQ(thread.PrintInfo(),
            L"Thread Name: T1\r\n    |----fast(Period: 0.5 seconds)----|\r\n    |----slow(Period: 60.0 seconds)----|\r\n");
  // Only a strategy of interface 3.2 or above learns its thread's name.
  EXPECT_EQ(AccessOf(0).Count(L"SetThreadName:T1"), 0);
  EXPECT_EQ(AccessOf(1).Count(L"SetThreadName:T1"), 1);
  // A second build replaces the pipelines.
  thread.AddPipeline();
  EXPECT_EQ(thread.GetPipelines().size(), 2u);
}

TEST_F(LogicThreadTest, EveryPipelineActsOncePerTickLimitOfTheShortestPeriod) {
  CLogicDllThread thread(L"T1");
  thread.AddDll(Host("sample_double", L"a", 1));
  thread.AddDll(Host("sample_double", L"b", 60));
  thread.AddPipeline();
  thread.DrawOffsetsForTesting();
  // Offsets are drawn below the pipeline's own tick count less one.
  const int offset = thread.GetPipelines()[0]->m_counter;
  const int slowOffset = thread.GetPipelines()[1]->m_counter;
  EXPECT_GE(offset, 0);
  EXPECT_LE(offset, 8);
  EXPECT_GE(slowOffset, 0);
  EXPECT_LE(slowOffset, 598);
  // The first act comes after (limit - offset) ticks: at once for an offset not below the limit.
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  EXPECT_EQ(Acts(1), slowOffset + 1 >= 10 ? 1 : 0);
  for (int i = 1; i < 10 - offset - 1; ++i) thread.RunOnePassForTesting();
  EXPECT_EQ(Acts(0), 0);
  thread.RunOnePassForTesting();
  EXPECT_EQ(Acts(0), 1);
  // Both pipelines then act about once a second, whatever their own periods.
  for (LogicPipeline* pipeline : thread.GetPipelines()) pipeline->m_counter = 0;
  const int before0 = Acts(0);
  const int before1 = Acts(1);
  for (int i = 0; i < 30; ++i) thread.RunOnePassForTesting();
  EXPECT_EQ(Acts(0) - before0, 3);
  EXPECT_EQ(Acts(1) - before1, 3);
  EXPECT_EQ(AccessOf(0).writes.back(), std::make_pair(std::wstring(L"B"), std::wstring(L"6")));
}

TEST_F(LogicThreadTest, PeriodChangesSetTheTickLimitAtTheNextPass) {
  struct Case {
    double period;
    int passes;
    int acts;
  };
  for (const Case& c : {Case{0.05, 5, 5}, Case{0.0, 20, 2}, Case{-3.0, 20, 2}, Case{2.0, 20, 1}}) {
    CLogicDllThread thread(L"T1");
    thread.AddDll(Host("sample_double", L"p" + std::to_wstring(m_hosts.size()), 1));
    thread.AddPipeline();
    thread.GetPipelines()[0]->SetPeriod(c.period);
    thread.GetPipelines()[0]->m_counter = 0;
    thread.SetRunFlag(true);
    const size_t index = m_hosts.size() - 1;
    for (int i = 0; i < c.passes; ++i) thread.RunOnePassForTesting();
    EXPECT_EQ(Acts(index), c.acts) << "period " << c.period;
  }
}

TEST_F(LogicThreadTest, RestartResetsStrategiesAndWritesTheStartupKeyOncePerRun) {
  CLogicDllThread thread(L"T1");
  ActingEveryPass(thread, "sample_double", {L"a"});  // acts on every pass
  EXPECT_TRUE(thread.GetRestartFlag());
  thread.RunOnePassForTesting();  // run flag clear: idle
  EXPECT_EQ(Acts(0), 0);
  EXPECT_EQ(AccessOf(0).Count(L"Reset"), 0);

  thread.SetRunFlag(true);
  for (int i = 0; i < 3; ++i) thread.RunOnePassForTesting();
  EXPECT_EQ(Acts(0), 3);
  EXPECT_EQ(AccessOf(0).Count(L"Reset"), 1);
  ASSERT_EQ(AccessOf(0).unitWrites.size(), 1u);
  EXPECT_EQ(AccessOf(0).unitWrites[0].first, L"StartupTimeT1");
  EXPECT_EQ(AccessOf(0).unitWrites[0].second.size(), 19u);

  thread.SetRunFlag(false);
  thread.RunOnePassForTesting();
  EXPECT_TRUE(thread.GetRestartFlag());
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  EXPECT_EQ(AccessOf(0).Count(L"Reset"), 2);
  EXPECT_EQ(AccessOf(0).unitWrites.size(), 2u);
}

TEST_F(LogicThreadTest, ActCountWrapsAndFailedActsGoToTheExceptionLog) {
  CLogicDllThread thread(L"T9");
  thread.m_threadNumber = 2;
  thread.m_threadCount = 3;
  ActingEveryPass(thread, "sample_throw_act", {L"bad"});
  thread.SetRunFlag(true);
  thread.SetActCountForTesting(CLogicDllThread::kActCountWrap - 1);
  thread.RunOnePassForTesting();
  EXPECT_EQ(thread.GetActCount(), 0);
  thread.RunOnePassForTesting();
  EXPECT_EQ(thread.GetActCount(), 1);
  const std::string log = TodayLog("exception");
  EXPECT_NE(log.find("    [SYSTEM]LogicThread(02::3::T9) ActLogic Failed(Maybe Some Child Logic)"), std::string::npos)
      << log;
}

TEST_F(LogicThreadTest, SingleThreadModeActsEveryPipelineOnEveryTick) {
  CLogicDllThread::SetSingleThreadMode(true);
  CLogicDllThread one(L"T1");
  one.AddDll(Host("sample_double", L"a", 60));
  one.AddDll(Host("sample_double", L"b", 60));
  one.AddPipeline();
  CLogicDllThread two(L"T2");
  two.AddDll(Host("sample_double", L"c", 60));
  two.AddPipeline();
  one.SetRunFlag(true);
  two.SetRunFlag(true);
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) two.RunOnePassForTesting();
  });
  for (int i = 0; i < 4; ++i) one.RunOnePassForTesting();
  other.join();
  EXPECT_EQ(Acts(0), 4);
  EXPECT_EQ(Acts(1), 4);
  EXPECT_EQ(Acts(2), 4);
  const std::string log = platform::text::WideToUtf8(platform::text::Cp936ToWide(TodayLog("process")));
  EXPECT_NE(log.find("单线程调试模式策略流程执行开始: a;\r\n"), std::string::npos);
  EXPECT_NE(log.find("单线程调试模式策略流程执行结束: c;\r\n\r\n"), std::string::npos);
  // Acts never overlap: every start line is followed by its own end line.
  size_t at = 0;
  int pairs = 0;
  while ((at = log.find("执行开始: ", at)) != std::string::npos) {
    const size_t name = at + std::string("执行开始: ").size();
    const std::string who = log.substr(name, 2);
    const size_t end = log.find("执行结束: ", name);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(log.substr(end + std::string("执行结束: ").size(), 2), who);
    at = end;
    ++pairs;
  }
  EXPECT_EQ(pairs, 12);
}

TEST_F(LogicThreadTest, AStopRightAfterTheStartEndsTheThread) {
  CLogicDllThread::SetTimingForTesting(10, 50);
  for (int round = 0; round < 50; ++round) {
    CLogicDllThread thread(L"T1");
    thread.StartThread();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread.StopThread());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "round " << round;
    EXPECT_FALSE(thread.IsStarted());
  }
}

TEST_F(LogicThreadTest, CloseEventEndsTheTickAndTheNapAtOnce) {
  CLogicDllThread::SetTimingForTesting(10, 5000);
  CLogicDllThread thread(L"T1");
  thread.m_threadNumber = 1;
  thread.m_threadCount = 1;
  ActingEveryPass(thread, "sample_double", {L"a"});
  thread.SetRunFlag(true);
  thread.StartThread();
  ASSERT_TRUE(thread.IsStarted());
  // The act count is the thread's own; the strategy's calls are looked at once the thread has ended.
  for (int i = 0; i < 500 && thread.GetActCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(thread.GetActCount(), 2);
  thread.SetRunFlag(false);  // the body now naps for 5 s
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(thread.StopThread());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_TRUE(thread.GetPipelines().empty());
  EXPECT_GE(Acts(0), 2);
  EXPECT_EQ(AccessOf(0).Count(L"Exit"), 1);
  EXPECT_NE(m_hosts[0]->GetLogic(), nullptr);  // the strategy stays loaded
  ASSERT_FALSE(AccessOf(0).logLines.empty());
  EXPECT_EQ(AccessOf(0).logLines.back(), L"[SYSTEM]LogicThread(01::1::T1) Recv Close Event");
}

TEST_F(LogicThreadTest, AStrategyCallThatNeverReturnsIsGivenUpAfterTheStopWait) {
  CLogicDllThread::SetTimingForTesting(10, 50);
  // The act, or the reset at the start of the run.
  for (const char* variant : {"sample_hang_act", "sample_hang_reset"}) {
    SCOPED_TRACE(variant);
    // The body never comes back, so the thread, its host and the host's data access stay for the
    // rest of the test process.
    auto* thread = new CLogicDllThread(L"T1");
    ActingEveryPass(*thread, variant, {L"stuck"});
    CDLLObject* host = m_hosts.back().release();
    m_access.back().release();
    thread->SetRunFlag(true);
    thread->StartThread();
    ASSERT_TRUE(logictest::StaysInCall(*host));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread->StopThread(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(thread->IsAbandoned());
    EXPECT_EQ(thread->GetStuckDll(), host);
    EXPECT_FALSE(thread->IsStarted());
    EXPECT_EQ(thread->GetPipelines().size(), 1u) << "what the body may come back to stays";
    EXPECT_FALSE(thread->StopThread(200)) << "a second stop returns at once";
  }
}

// A redis-server of the test's own with a password on a free port, stopped by PID; the
// installation's Redis settings point to it.
class RedisPeer {
 public:
  explicit RedisPeer(fs::path dir) : m_port(mqtest::FreeTcpPort()), m_dir(std::move(dir)) {
    settings::InstallSettings install;
    install.redisPort = m_port;
    install.redisPassword = "peer-pw";
    settings::SetInstallSettingsForTesting(install);
  }
  bool Start() {
    return m_process.Start({"redis-server", "--port", std::to_string(m_port), "--bind", "127.0.0.1", "--requirepass",
                            "peer-pw", "--save", "", "--appendonly", "no", "--dir", m_dir.string(), "--logfile", ""}) &&
           m_process.WaitForOutput("Ready to accept connections", 10000);
  }
  void Stop() { m_process.Stop(); }
  std::string Get(const std::string& key) { return Command({"GET", key}); }
  std::string Command(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"redis-cli", "-p", std::to_string(m_port), "-a", "peer-pw", "--no-auth-warning"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    mqtest::RunProgram(command, 5000, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Connections the server has accepted so far (each query's own included).
  long Connections() {
    const std::string info = Command({"INFO", "stats"});
    const size_t at = info.find("total_connections_received:");
    return at == std::string::npos ? -1 : std::atol(info.c_str() + at + 27);
  }

 private:
  int m_port;
  fs::path m_dir;
  mqtest::CChildProcess m_process;
};

TEST_F(LogicThreadTest, RedisDownAtTheRestartSkipsTheKeysUntilTheNextRestart) {
  RedisPeer redis(m_folder);
  ASSERT_TRUE(redis.Start());

  CLogicDllThread thread(L"T1");
  ActingEveryPass(thread, "sample_double", {L"S1"});
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  const std::string beat = redis.Get("LogicThread##heartbeat##T1##S1");
  EXPECT_EQ(beat.rfind("{\"time\": \"", 0), 0u) << beat;
  EXPECT_EQ(beat.size(), std::string("{\"time\": \"2026-01-01 00:00:00\"}").size()) << beat;
  EXPECT_EQ(redis.Get("LogicThread##actoncetime##T1##S1").size(), beat.size());

  // The server is down when the run restarts.
  redis.Stop();
  thread.SetRunFlag(false);
  thread.RunOnePassForTesting();
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  EXPECT_FALSE(thread.GetPipelines()[0]->IsRedisValid());
  ASSERT_TRUE(redis.Start());  // back, empty
  for (int i = 0; i < 3; ++i) thread.RunOnePassForTesting();
  EXPECT_EQ(redis.Get("LogicThread##heartbeat##T1##S1"), "");
  EXPECT_EQ(Acts(0), 5);  // the strategy acted all along

  thread.SetRunFlag(false);
  thread.RunOnePassForTesting();
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  EXPECT_EQ(redis.Get("LogicThread##heartbeat##T1##S1").size(), beat.size());
  redis.Stop();
}

TEST_F(LogicThreadTest, TheKeysGoOverOneKeptConnectionMadeAgainWhenTheServerDropsIt) {
  RedisPeer redis(m_folder);
  ASSERT_TRUE(redis.Start());

  CLogicDllThread thread(L"T1");
  ActingEveryPass(thread, "sample_double", {L"S1", L"S2"});
  thread.SetRunFlag(true);
  thread.RunOnePassForTesting();
  const long before = redis.Connections();
  for (int i = 0; i < 4; ++i) thread.RunOnePassForTesting();
  EXPECT_EQ(redis.Connections(), before + 1) << "no connection but the query's own";
  EXPECT_EQ(Acts(0), 5);
  EXPECT_EQ(Acts(1), 5);

  const std::vector<std::string> keys = {"LogicThread##heartbeat##T1##S1", "LogicThread##actoncetime##T1##S1",
                                         "LogicThread##heartbeat##T1##S2", "LogicThread##actoncetime##T1##S2"};
  const auto expectKeys = [&](const char* when) {
    for (const std::string& key : keys) EXPECT_EQ(redis.Get(key).rfind("{\"time\": \"", 0), 0u) << key << " " << when;
  };
  expectKeys("kept");

  // The server drops its clients: the next pass writes every key over a new connection.
  redis.Command({"CLIENT", "KILL", "TYPE", "normal"});
  for (const std::string& key : keys) redis.Command({"DEL", key});
  thread.RunOnePassForTesting();
  expectKeys("after the drop");

  // The server restarts (empty) while the run goes on.
  redis.Stop();
  ASSERT_TRUE(redis.Start());
  thread.RunOnePassForTesting();
  expectKeys("after the restart");
  EXPECT_EQ(Acts(0), 7);
  redis.Stop();
}

}  // namespace
}  // namespace qorlogic
