// The qorcore program itself, started as a child process in a program folder of its own against
// the live MariaDB, Redis and RabbitMQ servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The database the tests' project files name; dropped before and after each test.
constexpr char kDatabase[] = "qore2e_core";
// A project key of the tests' own, so the program must take it from its installation settings.
constexpr char kProjectKey[] = "e2e.project-key.9";
// The download listener's port (fixed in the program).
constexpr int kDownloadPort = 3456;
constexpr int kSetValueDelaySeconds = 2;

// Bounds of the waits. The first start builds the database, which takes the longest.
constexpr int kStartMs = 90000;
constexpr int kCycleMs = 15000;
constexpr int kStopMs = 30000;

const std::string kStarted = "engine started successfully!";

const std::vector<e2e::VirtualPoint> kPoints = {
    {"e2e_core_temperature", "21.5", "VT_R4"},
    {"e2e_core_pump", "0", "VT_BOOL"},
    {"e2e_core_starts", "3", "VT_I4"},
};

// Asks condition every 100 ms until it holds (true) or timeoutMs have passed (false).
constexpr auto WaitUntil = [](auto condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 100);
};

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "_" + info->name();
}

class LiveQorcoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase));
    m_folder = testenv::ScratchDir("e2e_" + CurrentTestName());
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    m_program = m_folder / "qorcore";
    // A copy: the program folder is the folder of the executable itself.
    fs::copy_file(QORCORE_BINARY, m_program, fs::copy_options::overwrite_existing);
    WriteIni();
    e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, kPoints);
  }

  void TearDown() override {
    for (auto& [name, child] : m_children) {
      if (child->Running()) child->Kill();
      if (HasFailure()) {
        std::cout << "---- output of " << name << " (kept in " << m_folder.string() << ") ----\n"
                  << Tail(child->Output()) << "\n---- end of output ----" << std::endl;
      }
    }
    m_children.clear();
    // The output of a failing test stays for a look; the program copy is large and goes.
    std::error_code ignored;
    if (!HasFailure()) fs::remove(m_program, ignored);
    m_db.Execute(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

  static std::string Tail(const std::string& text) {
    constexpr size_t kTailBytes = 16000;
    return text.size() <= kTailBytes ? text : "..." + text.substr(text.size() - kTailBytes);
  }

  // extraPeriods: more lines of the section [testperiods].
  void WriteIni(int intervalMs = 200, const std::string& extraPeriods = "") {
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=" << intervalMs << "\n"
        << "[zaftgateway]\ndelaywhenstart=" << kSetValueDelaySeconds << "\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\n" << extraPeriods
        << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
        << e2e::InstallSectionText(kProjectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Starts the program copy; its lock file and registry file stay inside the test's folder.
  e2e::CChildProcess& Start(const std::string& name) {
    auto child = std::make_unique<e2e::CChildProcess>();
    const std::map<std::string, std::string> environment = {
        {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
        {"XDG_CONFIG_HOME", (m_folder / "config").string()},
    };
    const bool started = child->Start(m_program.string(), m_folder.string(), (m_folder / (name + ".out")).string(),
                                      environment);
    EXPECT_TRUE(started) << "cannot start " << m_program;
    m_children.emplace_back(name, std::move(child));
    return *m_children.back().second;
  }

  std::optional<std::string> InputValue(const std::string& point) {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".realtimedata_input WHERE pointname = '" + m_db.Escape(point) + "'");
  }
  std::optional<std::string> Unit01(const std::string& key) {
    return m_db.QueryValue(std::string("SELECT unitproperty02 FROM ") + kDatabase +
                           ".unit01 WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  }
  std::optional<std::string> OutputRows() {
    return m_db.QueryValue(std::string("SELECT COUNT(*) FROM ") + kDatabase + ".realtimedata_output");
  }
  bool SetUnit01(const std::string& key, const std::string& value) {
    return m_db.Execute(std::string("UPDATE ") + kDatabase + ".unit01 SET unitproperty02 = '" + m_db.Escape(value) +
                        "' WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  }
  // Whether the Redis snapshot of all values holds the point with a value satisfying check.
  static bool RedisHolds(const std::string& point, const std::string& valuePrefix) {
    const std::optional<std::string> snapshot = e2e::RedisGet("realtime_data");
    return snapshot && snapshot->find("\"" + point + "\" : \"" + valuePrefix) != std::string::npos;
  }
  static bool NumberIs(const std::optional<std::string>& text, double expected) {
    if (!text || text->empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    return end != text->c_str() && value == expected;
  }

  // Stops the child with signal and expects the orderly stop: the event line, then the engine's
  // stop (its console lines), no crash dump, and exit code 0.
  void ExpectOrderlyStop(e2e::CChildProcess& child, int signal, const std::string& eventLine) {
    ASSERT_TRUE(child.Signal(signal));
    int exitCode = -1;
    ASSERT_TRUE(child.WaitForExit(kStopMs, exitCode)) << "no stop within " << kStopMs << " ms";
    EXPECT_EQ(exitCode, 0);
    const std::string output = child.Output();
    const size_t event = output.find(eventLine + "\n");
    ASSERT_NE(event, std::string::npos) << "no \"" << eventLine << "\" line";
    EXPECT_EQ(output.find(eventLine, event + 1), std::string::npos) << "one event, one line";
    const size_t engineStop = output.find("INFO : Exit Datalink", event);
    EXPECT_NE(engineStop, std::string::npos) << "the engine was not stopped";
    EXPECT_NE(output.find("Success.", engineStop), std::string::npos);
    EXPECT_TRUE(std::none_of(fs::directory_iterator(m_folder), fs::directory_iterator(), [](const fs::directory_entry& e) {
      return e.path().filename().string().starts_with("CrashDumpFile_");
    }));
  }

  e2e::CAdminSession m_db;
  fs::path m_folder;
  fs::path m_program;
  std::vector<std::pair<std::string, std::unique_ptr<e2e::CChildProcess>>> m_children;
};

TEST_F(LiveQorcoreProgramTest, BuildsTheDatabaseRunsTheCycleRestartsOnResetAndStopsOnSigterm) {
  e2e::CChildProcess& core = Start("qorcore");
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";
  const auto startedAt = SteadyClock::now();

  // Broker found, schema built on the first start, project file loaded with the test's key.
  const std::string output = core.Output();
  EXPECT_NE(output.find("INFO: RabbitMQ Service Exist, Running and Connect Success!"), std::string::npos);
  EXPECT_NE(output.find("---- qorcore(2.11.5) starting ----"), std::string::npos);
  EXPECT_NE(output.find("INFO: Message Queue Exist, so use to send command."), std::string::npos);
  EXPECT_NE(output.find("INFO : Rebuild MySQL Database Successfully and Check OK..."), std::string::npos);
  EXPECT_NE(output.find("INFO : Points List: Virtual:3."), std::string::npos);
  EXPECT_EQ(Unit01("pointcount"), "3");
  EXPECT_EQ(Unit01("corestatus"), "free");
  EXPECT_NE(e2e::ReadFileText((m_folder / "qorwatch.log").string()).find("qorcore start"), std::string::npos);

  // Within a few cycles every point is in the input table and in the Redis snapshot.
  for (const e2e::VirtualPoint& point : kPoints) {
    SCOPED_TRACE(point.name);
    EXPECT_TRUE(WaitUntil([&] { return InputValue(point.name).has_value(); }, kCycleMs));
    EXPECT_TRUE(WaitUntil([&] { return RedisHolds(point.name, ""); }, kCycleMs));
  }

  // A second instance refuses to start and leaves the first one running.
  e2e::CChildProcess& second = Start("second");
  int secondExit = -1;
  ASSERT_TRUE(second.WaitForExit(kCycleMs, secondExit));
  EXPECT_EQ(secondExit, 1) << "a refused start is a failure";
  EXPECT_EQ(second.CountInOutput("ERROR: Another qorcore is running, Start failed."), 1);
  EXPECT_EQ(second.CountInOutput(kStarted), 0);
  EXPECT_TRUE(core.Running());

  // Once the set-value delay has run out, a value written to the output table reaches the point.
  std::this_thread::sleep_until(startedAt + std::chrono::seconds(kSetValueDelaySeconds) + std::chrono::milliseconds(500));
  ASSERT_TRUE(m_db.Execute(std::string("INSERT INTO ") + kDatabase +
                           ".realtimedata_output (pointname, pointvalue) VALUES ('e2e_core_temperature', '42.5')"));
  EXPECT_TRUE(WaitUntil([&] { return NumberIs(InputValue("e2e_core_temperature"), 42.5); }, kCycleMs))
      << "value now: " << InputValue("e2e_core_temperature").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return RedisHolds("e2e_core_temperature", "42.5"); }, kCycleMs));
  EXPECT_TRUE(WaitUntil([&] { return OutputRows() == "0"; }, kCycleMs)) << "the request stays in the output table";

  // unit01 reset restarts the engine inside the process.
  ASSERT_TRUE(SetUnit01("reset", "1"));
  EXPECT_TRUE(core.WaitForOutput("INFO : Reset Signal Recved, Restarting...", kCycleMs));
  EXPECT_TRUE(core.WaitForOutput(kStarted, kStartMs, 2)) << "the engine did not come back";
  EXPECT_TRUE(WaitUntil([&] { return Unit01("reset") == "0" && Unit01("corestatus") == "free"; }, kCycleMs));
  EXPECT_NE(e2e::ReadFileText((m_folder / "qorwatch.log").string()).find("qorcore manual restart"),
            std::string::npos);
  EXPECT_TRUE(core.Running());

  ExpectOrderlyStop(core, SIGTERM, "ctrl-shutdown event");
  // The lock went with the process: a new instance is not refused.
  e2e::CChildProcess& again = Start("again");
  EXPECT_TRUE(again.WaitForOutput(kStarted, kStartMs));
  EXPECT_EQ(again.CountInOutput("Another qorcore is running"), 0);
  ExpectOrderlyStop(again, SIGTERM, "ctrl-shutdown event");
}

TEST_F(LiveQorcoreProgramTest, EveryConsoleSignalRunsTheOrderlyStop) {
  struct Case {
    int signal;
    const char* eventLine;
  };
  const Case cases[] = {{SIGINT, "ctrl-c event"}, {SIGHUP, "ctrl-close event"}, {SIGTERM, "ctrl-shutdown event"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventLine);
    e2e::CChildProcess& core = Start(std::string("signal_") + std::to_string(c.signal));
    ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs));
    ExpectOrderlyStop(core, c.signal, c.eventLine);
  }
}

TEST_F(LiveQorcoreProgramTest, InstallsAProjectFileFromAnAllowedSenderAndRestartsOnIt) {
  e2e::CChildProcess& core = Start("qorcore");
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs));
  ASSERT_TRUE(WaitUntil([&] { return InputValue("e2e_core_pump").has_value(); }, kCycleMs));

  // A sender outside the allow-list is turned away before anything is read.
  EXPECT_TRUE(e2e::RefusedFrom("127.0.0.5", kDownloadPort, kCycleMs));
  EXPECT_TRUE(core.WaitForOutput("ERROR: DB File Download refused from 127.0.0.5", kCycleMs));

  // The configuration tool sends a new project file (keyed with the project key) with a new point.
  const std::string newFile = (m_folder / "sent.s3db").string();
  std::vector<e2e::VirtualPoint> points = kPoints;
  points.push_back({"e2e_core_sent_point", "0", "VT_I4"});
  e2e::BuildProjectFile(newFile, kProjectKey, kDatabase, points);
  const std::string bytes = e2e::ReadFileText(newFile);
  fs::remove(newFile);
  ASSERT_TRUE(e2e::SendFrom("127.0.0.1", kDownloadPort, bytes));

  EXPECT_TRUE(core.WaitForOutput("INFO : DB File Changed, core is restarting...", kStartMs));
  EXPECT_TRUE(core.WaitForOutput(kStarted, kStartMs, 2)) << "the engine did not come back";
  EXPECT_TRUE(core.WaitForOutput("INFO : Points List: Virtual:4.", kCycleMs));
  EXPECT_TRUE(WaitUntil([&] { return InputValue("e2e_core_sent_point").has_value(); }, kCycleMs));
  EXPECT_EQ(Unit01("filerecved"), "finish");
  // The file in use is the one received; the one it replaced is kept in DBFileVersion.
  EXPECT_EQ(e2e::ReadFileText((m_folder / "qordb.s3db").string()), bytes);
  EXPECT_TRUE(fs::exists(m_folder / "DBFileVersion" / "qordb.s3db"));

  ExpectOrderlyStop(core, SIGTERM, "ctrl-shutdown event");
}

TEST_F(LiveQorcoreProgramTest, AFatalSignalLeavesACrashDumpBesideTheProgram) {
  e2e::CChildProcess& core = Start("qorcore");
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs));
  const pid_t pid = core.Pid();
  ASSERT_TRUE(core.Signal(SIGSEGV));
  int exitCode = -1;
  ASSERT_TRUE(core.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 128 + SIGSEGV) << "the process ends by the signal after the dump";

  std::vector<fs::path> dumps;
  for (const fs::directory_entry& entry : fs::directory_iterator(m_folder)) {
    if (entry.path().filename().string().starts_with("CrashDumpFile_")) dumps.push_back(entry.path());
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps.front().extension(), ".dmp");
  const std::string dump = e2e::ReadFileText(dumps.front().string());
  EXPECT_NE(dump.find("pid: " + std::to_string(pid)), std::string::npos) << dump;
  EXPECT_NE(dump.find("SIGSEGV"), std::string::npos) << dump;
}

// Commands for virtual points as the operator tools send them: one JSON object of point name ->
// value per message on the virtual-point command queue, every periodMs with new values, from a
// thread of its own until the object goes.
class CVPointCommandSender {
 public:
  CVPointCommandSender(std::vector<std::string> names, int periodMs) : m_names(std::move(names)), m_periodMs(periodMs) {
    m_thread = std::thread([this] { Run(); });
  }
  ~CVPointCommandSender() {
    m_stop = true;
    m_thread.join();
  }
  int Sent() const { return m_sent.load(); }
  bool Failed() const { return m_failed.load(); }

 private:
  void Run() {
    mqtest::CAmqpTestClient client;
    if (!client.Connected() || !client.Declare(kQueue)) {
      m_failed = true;
      return;
    }
    for (int round = 1; !m_stop; ++round) {
      std::string body = "{";
      for (const std::string& name : m_names) {
        body += (body.size() > 1 ? ",\"" : "\"") + name + "\":\"" + std::to_string(round) + ".25\"";
      }
      body += "}";
      if (!client.Publish(kQueue, body)) m_failed = true;
      ++m_sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(m_periodMs));
    }
    client.Purge(kQueue);
  }

  static constexpr char kQueue[] = "vpoint_point_command";
  std::vector<std::string> m_names;
  int m_periodMs;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::atomic<int> m_sent{0};
  std::thread m_thread;
};

std::vector<std::string> Names(const std::vector<e2e::VirtualPoint>& points) {
  std::vector<std::string> names;
  for (const e2e::VirtualPoint& point : points) names.push_back(point.name);
  return names;
}

// Resident memory of a process in MB; -1 when it cannot be read.
double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1.0;
}

TEST_F(LiveQorcoreProgramTest, ADatabaseOutageEndsTheProgramWithAFailureStatus) {
  // The program reaches the database through a forwarder, which the test takes away.
  e2e::CTcpForwarder database(testenv::Servers().mysqlHost, testenv::Servers().mysqlPort);
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, kPoints, database.Port());
  e2e::CChildProcess& core = Start("qorcore");
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";
  // Changing values, so that every cycle has something to write.
  CVPointCommandSender commands(Names(kPoints), 200);
  ASSERT_TRUE(WaitUntil([&] { return InputValue(kPoints[0].name).value_or(kPoints[0].initialValue) != kPoints[0].initialValue; },
                        kCycleMs * 2))
      << "the commands did not reach the input table";
  ASSERT_FALSE(commands.Failed());

  database.Cut();
  int exitCode = -1;
  ASSERT_TRUE(core.WaitForExit(kStopMs, exitCode)) << "the program kept running without its database";
  EXPECT_EQ(exitCode, 1) << "a supervisor must see the failure";
  EXPECT_EQ(core.CountInOutput("ERROR: UpdateInputTable Failed Continious for 10 times, Will quit application..."), 1);
}

TEST_F(LiveQorcoreProgramTest, UnderLoadMemoryStaysFlatTheCyclesKeepTheirPaceAndSigtermEndsPromptly) {
  // 20,000 virtual points, every one changed by a command every cycle; the buffer round every 10 s
  // instead of every 45 s. The interval is one the cycle can keep with 20,000 changed values: their
  // upsert into realtimedata_input alone takes about 0.4 s on the test server.
  constexpr int kLoadPoints = 20000;
  constexpr int kIntervalMs = 1000;
  constexpr int kLoadSeconds = 45;
  std::vector<e2e::VirtualPoint> points;
  for (int i = 0; i < kLoadPoints; ++i) points.push_back({"Load_AHU_" + std::to_string(10000 + i) + "_Setpoint", "0", "VT_R4"});
  e2e::BuildProjectFile((m_folder / "qordb.s3db").string(), kProjectKey, kDatabase, points);
  // The cycles are counted by their debug line.
  WriteIni(kIntervalMs, "pointbufferms=10000\n[log]\nlevel=debug\n");
  e2e::CChildProcess& core = Start("qorcore");
  ASSERT_TRUE(core.WaitForOutput(kStarted, kStartMs)) << "the engine did not start";

  CVPointCommandSender commands(Names(points), kIntervalMs);
  const std::string last = points.back().name;
  ASSERT_TRUE(WaitUntil([&] { return InputValue(last).value_or("0") != "0"; }, 40000))
      << "the commands did not reach the input table";
  // Memory is measured from the first buffer round on.
  ASSERT_TRUE(WaitUntil([&] {
    return m_db.QueryValue(std::string("SELECT pointvalue FROM ") + kDatabase +
                           ".point_value_buffer WHERE pointname = '" + last + "'").value_or("0") != "0";
  }, 30000)) << "no buffer round";
  ASSERT_FALSE(commands.Failed());

  const std::string cycleLine = "Debug: UpdateRedis #4";
  std::vector<double> resident;
  const int cyclesBefore = core.CountInOutput(cycleLine);
  const auto loadStart = SteadyClock::now();
  for (int second = 0; second < kLoadSeconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    resident.push_back(ResidentMb(core.Pid()));
  }
  const double loadMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - loadStart).count();
  const int cycles = core.CountInOutput(cycleLine) - cyclesBefore;
  ASSERT_TRUE(core.Running());

  // Flat after the first third: less than 50 MB above the level at its end.
  const double base = resident[kLoadSeconds / 3];
  const double peak = *std::max_element(resident.begin() + kLoadSeconds / 3, resident.end());
  std::cout << "resident memory: " << resident.front() << " MB at the first round, " << base << " MB after a third, peak "
            << peak << " MB, " << resident.back() << " MB at the end; " << cycles << " cycles in " << loadMs / 1000.0
            << " s (" << loadMs / std::max(cycles, 1) << " ms per cycle, interval " << kIntervalMs << " ms)" << std::endl;
  EXPECT_GT(base, 0.0);
  EXPECT_LT(peak - base, 50.0);
  // The main loop keeps cycling while the buffer rounds run; its pace is a figure for the
  // benchmarks (printed above), not a test on a shared machine. A loop held up by a round would
  // need tens of seconds a cycle.
  ASSERT_GT(cycles, 0);
  EXPECT_LT(loadMs / cycles, 10.0 * kIntervalMs);

  // The orderly stop ends the program within 5 s while the load goes on.
  ASSERT_TRUE(core.Signal(SIGTERM));
  int exitCode = -1;
  ASSERT_TRUE(core.WaitForExit(5000, exitCode)) << "SIGTERM did not end the program within 5 s";
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
