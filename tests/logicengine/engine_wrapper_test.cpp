// The engine object without servers: the process-name table and thread prefixes, the run log and
// the unload without objects, the project-file choice, qorcore.ini, the restart count and the
// five-minute re-read of the log level.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/database_session.h"
#include "logicengine/engine/stop_watchdog.h"
#include "logicengine/engine/strategy_fault.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_project_fixture.h"

namespace qorlogic {
namespace {

namespace fs = std::filesystem;
using platform::time::MakeSystemTime;

// Each test runs in the fixture's own folder m_dir, which also holds the run directory, the ini
// files and the logs. Console, clock, run directory and retry pause are process-wide settings, so
// whatever SetUp or a test body changes must be put back in TearDown or it leaks into the next
// test.
class EngineWrapperTest : public logictest::LogicProjectTest {
 protected:
  void SetUp() override {
    LogicProjectTest::SetUp();
    platform::console::SetEnabled(false);
    platform::files::InstanceLock::SetRunDirectoryForTesting(m_dir.string());
  }
  void TearDown() override {
    // A test's FakeClock is a local of its body and is already destroyed here. The pointer has to
    // go before anything, the base TearDown included, asks for the time.
    platform::time::SetClock(nullptr);
    platform::console::SetEnabled(true);
    platform::files::InstanceLock::SetRunDirectoryForTesting("");
    // One test shortens this pause to 1 ms; without the reset every later test in the process
    // would keep the short pause.
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    LogicProjectTest::TearDown();
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the engine reads it. An earlier ini is replaced as a whole, not merged.
  void WriteLogicIni(const std::string& text) { std::ofstream(m_dir / "qorlogic.ini", std::ios::trunc) << text; }
  std::string LogFile(const std::string& name) { return ReadFile(m_dir / "log" / name); }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". The line ends and messages counted here cannot overlap themselves.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(EngineWrapperTest, TheFileNameAndArgumentsChooseTheThreadPrefixes) {
  WriteLogicIni("[Thread]\nThread01=T1\nThread03=0\nThread06=Six\nThread07=Seven\nThread10=Ten\n");
  struct Case {
    std::wstring file;
    std::vector<std::wstring> args;
    bool testLoad;
    std::vector<std::wstring> prefixes;
  };
  // A numbered file name takes its prefix from the ini and ignores the arguments, as the
  // qorlogic07 row shows. Only the plain qorlogic.exe looks at them: a single library path asks
  // for a test load, two arguments become prefixes. The name match is case-sensitive, so
  // "Qorlogic01.exe" gets nothing, and neither does number 11 or a foreign name.
  const std::vector<Case> cases = {
      {L"qorlogic01.exe", {}, false, {L"T1"}},
      {L"qorlogic02.exe", {}, false, {L""}},  // missing key: one empty prefix
      {L"qorlogic03.exe", {}, false, {L"0"}},
      {L"qorlogic06.exe", {}, false, {L"Six"}},
      {L"qorlogic07.exe", {L"ignored"}, false, {L"Seven"}},
      {L"qorlogic10.exe", {}, false, {L"Ten"}},
      {L"qorlogic11.exe", {}, false, {}},
      {L"Qorlogic01.exe", {}, false, {}},
      {L"qorlogic.exe", {}, false, {}},
      {L"qorlogic.exe", {L"/x/lib.dll"}, true, {}},
      {L"qorlogic.exe", {L"A", L"B"}, false, {L"A", L"B"}},
      {L"other.exe", {L"A", L"B"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file.begin(), c.file.end()) + " with " + std::to_string(c.args.size()) + " arguments");
    const ProcessChoice choice = ChoosePrefixes(c.file, c.args);
    EXPECT_EQ(choice.testLoad, c.testLoad);
    EXPECT_EQ(choice.prefixes, c.prefixes);
  }
  // The group number needs its two digits; 0 means that the name belongs to no group.
  EXPECT_EQ(ThreadGroupOfFileName(L"qorlogic10.exe"), 10);
  EXPECT_EQ(ThreadGroupOfFileName(L"qorlogic1.exe"), 0);

  // The main process excludes every copy's prefix but an empty one and "0" (a failed Init has read
  // them before it gives up on the missing project file).
  CZaftGatewayCoreWrapper main({});
  // Without this override the name of the test binary would be used, and it is not one of the
  // names in the table.
  main.SetProgramFileNameForTesting(L"qorlogic.exe");
  EXPECT_FALSE(main.Init((m_dir / "missing.s3db").wstring()));
  // The comparison includes the order, which is that of the numbers 01, 06, 07, 10. Number 02 has
  // no key and 03 is "0", so both drop out.
  EXPECT_EQ(main.GetExcludedPrefixes(), (std::vector<std::wstring>{L"T1", L"Six", L"Seven", L"Ten"}));
  CZaftGatewayCoreWrapper copy({L"T1"});
  copy.SetProgramFileNameForTesting(L"qorlogic01.exe");
  EXPECT_FALSE(copy.Init((m_dir / "missing.s3db").wstring()));
  EXPECT_TRUE(copy.GetExcludedPrefixes().empty());
}

TEST_F(EngineWrapperTest, TheRunLogWritesInBatchesOfOneHundredUnderTheBaseName) {
  // A standing clock makes both the daily file name and the time stamp of each line exact.
  platform::time::FakeClock clock(MakeSystemTime(2031, 7, 1, 10, 0, 0));
  platform::time::SetClock(&clock);
  CZaftGatewayCoreWrapper engine({L"T3"});
  engine.SetProgramFileNameForTesting(L"qorlogic03.exe");
  EXPECT_EQ(engine.BaseName(), L"qorlogic03");
  const std::string daily = "qorlogic03_err_2031_07_01.log";

  // The second argument asks for buffering. 99 lines stay in memory and no file exists yet; the
  // hundredth empties the buffer in one write.
  for (int i = 0; i < 99; ++i) engine.PrintLog(L"line " + std::to_wstring(i) + L"\r\n", true);
  EXPECT_EQ(engine.BufferedLines(), 99u);
  EXPECT_FALSE(fs::exists(m_dir / "log" / daily));
  engine.PrintLog(L"line 99\r\n", true);
  EXPECT_EQ(engine.BufferedLines(), 0u);
  EXPECT_EQ(Count(LogFile(daily), "\r\n"), 100u);
  EXPECT_EQ(LogFile(daily).rfind("2031-07-01 10:00:00    line 0\r\n", 0), 0u);

  engine.PrintLog(L"buffered\r\n", true);
  // An unbuffered line takes the waiting ones with it and goes after them, so the file keeps the
  // order of the calls: 100 + 1 + 1 = 102 lines.
  engine.PrintLog(L"at once\r\n");
  EXPECT_EQ(engine.BufferedLines(), 0u);
  const std::string text = LogFile(daily);
  EXPECT_EQ(Count(text, "\r\n"), 102u);
  EXPECT_NE(text.find("    buffered\r\n2031-07-01 10:00:00    at once\r\n"), std::string::npos);
  EXPECT_EQ(engine.WriteErrorLog(), 0);

  // The appended lines need the path of an Init; a copy's go to the qorlogic_err file of that date.
  EXPECT_FALSE(engine.AppendRunLog(L"before init"));
  EXPECT_FALSE(engine.Init((m_dir / "missing.s3db").wstring()));
  // The day changes after Init. The appended line carries the new date but still lands in the file
  // of 07-01, because that path was fixed by Init, whereas the Unload output below goes to a file
  // named for 07-02.
  clock.Set(MakeSystemTime(2031, 7, 2, 0, 0, 5));
  EXPECT_TRUE(engine.AppendRunLog(L"manual note"));
  EXPECT_EQ(LogFile("qorlogic_err_2031_07_01.log"), "2031-07-02 00:00:05 manual note\r\n");

  // Unload without any object reports each one missing and goes on.
  engine.Unload();
  const std::string unloaded = LogFile("qorlogic03_err_2031_07_02.log");
  const size_t start = unloaded.find("Start Unloading Logic Threads...");
  const size_t core = unloaded.find("Exit DataEngineCore...");
  const size_t access = unloaded.find("Disconnect Database for Logic...");
  ASSERT_NE(start, std::string::npos) << unloaded;
  ASSERT_NE(core, std::string::npos) << unloaded;
  ASSERT_NE(access, std::string::npos) << unloaded;
  EXPECT_LT(start, core);
  EXPECT_LT(core, access);
  // The count is exact, so a step that is left out fails the test just as one that reports twice.
  EXPECT_EQ(Count(unloaded, "ERROR.\r\n"), 3u) << unloaded;
}

TEST_F(EngineWrapperTest, TheProjectFileIsChosenWithoutRegardToCase) {
  CZaftGatewayCoreWrapper engine({});
  // Neither file: no path, the folders are made all the same.
  EXPECT_EQ(engine.PrepareDbFile4db(), L"");
  EXPECT_EQ(engine.PrepareDbFileS3db(), L"");
  EXPECT_TRUE(fs::is_directory(m_dir / "Temp"));
  EXPECT_TRUE(fs::is_directory(m_dir / "DBFileVersion"));

  std::ofstream(m_dir / "qordb.s3db") << "s";
  // The two lookups are independent: an .s3db file does not satisfy the .4db one.
  EXPECT_EQ(engine.PrepareDbFile4db(), L"");
  EXPECT_EQ(engine.PrepareDbFileS3db(), (m_dir / "qordb.s3db").wstring());

  std::ofstream(m_dir / "QorDB.4DB") << "f";
  // The .4db file is renamed to lower case, unlike the .s3db file below. The two existence checks
  // can tell the spellings apart only on a case-sensitive file system.
  EXPECT_EQ(engine.PrepareDbFile4db(), (m_dir / "qordb.4db").wstring());
  EXPECT_TRUE(fs::exists(m_dir / "qordb.4db"));
  EXPECT_FALSE(fs::exists(m_dir / "QorDB.4DB"));

  // Another spelling of the .s3db file is used as it is spelled.
  fs::remove(m_dir / "qordb.s3db");
  std::ofstream(m_dir / "QORDB.S3DB") << "s";
  EXPECT_EQ(engine.PrepareDbFileS3db(), (m_dir / "QORDB.S3DB").wstring());

  // Without any project file the start fails and the process quits after the (shortened) pause.
  fs::remove(m_dir / "qordb.4db");
  fs::remove(m_dir / "QORDB.S3DB");
  CZaftGatewayCoreWrapper::Timing timing;
  timing.initFailPauseMs = 1;
  engine.SetTimingForTesting(timing);
  EXPECT_EQ(engine.Run(false), 0);
  EXPECT_EQ(engine.GetCore(), nullptr);
  // No fake clock is set in this test, so the log name has to be built from the real date. Its
  // first part is the test binary's name, since none was set on the engine.
  const SystemTime now = platform::time::LocalNow();
  const std::string log = LogFile(platform::text::Format("logicengine_tests_err_%d_%02d_%02d.log", now.wYear,
                                                          now.wMonth, now.wDay));
  // The message keeps its 30 seconds although the pause was set to 1 ms; the text does not follow
  // the timing.
  EXPECT_NE(log.find("Will quit after 30 seconds"), std::string::npos) << log;
}

TEST_F(EngineWrapperTest, CoreIniDefaultsAreWrittenBackAndThePasswordIsNeverShown) {
  // A defaultdb of "0" counts as unset and becomes zaftdata, which is also written back to the
  // file. The empty server becomes 127.0.0.1.
  WriteIni("[core]\ndefaultdb=0\ndbpassword=Secret-pw.913\nserver=\nlang=en\n");
  CZaftGatewayCoreWrapper engine({});
  DBConnectionSettings settings;
  settings.user = "operator";
  EXPECT_TRUE(engine.ReadCoreIni(settings));
  EXPECT_EQ(settings.database, "zaftdata");
  EXPECT_EQ(settings.password, "Secret-pw.913");
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_TRUE(settings.english);
  EXPECT_NE(ReadFile(m_dir / "qorcore.ini").find("defaultdb=zaftdata"), std::string::npos);
  // The file holds the password in plain text, so after the read it must be open to its owner
  // alone. The mask covers group and others, and any extra bit fails the comparison.
  EXPECT_EQ(fs::status(m_dir / "qorcore.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Empty password: the installation's password of the user.
  WriteIni("[core]\ndefaultdb=plant\nlang=zh\n");
  DBConnectionSettings defaults;
  defaults.user = "operator";
  engine.ReadCoreIni(defaults);
  EXPECT_EQ(defaults.database, "plant");
  EXPECT_EQ(defaults.password, settings::DefaultDatabasePassword("operator"));
  EXPECT_FALSE(defaults.english);

  // A start whose connection is refused shows host and user, never the password.
  CDatabaseSeesion::SetRetryPauseMsForTesting(1);
  WriteIni("[core]\ndefaultdb=plant\ndbpassword=Secret-pw.913\n");
  BuildProject({}, "1, 'p', 0, 0, 1, '', '127.0.0.1', 'pt', 'plant', 'operator', 0, 0, 0, 'x', 1");
  EXPECT_FALSE(engine.Init(m_project.wstring()));
  EXPECT_EQ(engine.GetDataAccess(), nullptr);
  for (const auto& entry : fs::directory_iterator(m_dir / "log")) {
    const std::string text = ReadFile(entry.path());
    // Only the start of the password is searched for, so a shortened or cut-off copy in any log
    // file is caught as well.
    EXPECT_EQ(text.find("Secret-pw"), std::string::npos) << entry.path();
    // Only the run log has to carry the connection line; other files in the folder are checked for
    // the password alone.
    if (entry.path().filename().string().rfind("logicengine_tests_err_", 0) == 0) {
      EXPECT_NE(text.find("Init Data Connection to 127.0.0.1, mysql user:operator"), std::string::npos) << text;
    }
  }
}

TEST_F(EngineWrapperTest, SiteModeRestartCountAndTheFiveMinuteLogLevelReread) {
  CZaftGatewayCoreWrapper engine({});
  EXPECT_FALSE(engine.ReadSiteMode());  // no data access: site mode

  // An empty stored value counts as 0. The counter stays within nine digits: after 999999999 it
  // starts again at 0 instead of growing a tenth.
  EXPECT_EQ(CZaftGatewayCoreWrapper::NextRestartCount(L""), L"1");
  EXPECT_EQ(CZaftGatewayCoreWrapper::NextRestartCount(L"41"), L"42");
  EXPECT_EQ(CZaftGatewayCoreWrapper::NextRestartCount(L"999999998"), L"999999999");
  EXPECT_EQ(CZaftGatewayCoreWrapper::NextRestartCount(L"999999999"), L"0");

  platform::time::FakeClock clock(MakeSystemTime(2031, 7, 1, 10, 4, 30));
  platform::time::SetClock(&clock);
  CZaftGatewayCoreWrapper loop({});
  using H = CZaftGatewayCoreWrapper::Housekeeping;
  EXPECT_EQ(loop.RunHousekeeping(), H::kDone);  // the first pass does it (minute 4: no re-read)
  clock.AdvanceMs(30000);                       // 10:05:00
  EXPECT_EQ(loop.RunHousekeeping(), H::kNotDue);
  // The interval runs from the last pass that did the work, not from the last call: 30 + 29.4 =
  // 59.4 s rounds to 59, below the 60 needed. Another 0.2 s gives 59.6, which rounds to 60. The
  // clock then shows 10:05:29.6, and minute 5 brings the re-read.
  clock.AdvanceMs(29400);                       // 59.4 s rounds down
  EXPECT_EQ(loop.RunHousekeeping(), H::kNotDue);
  clock.AdvanceMs(200);                         // 59.6 s rounds up, in minute 5
  EXPECT_EQ(loop.RunHousekeeping(), H::kDoneWithLogLevel);
  clock.AdvanceMs(60000);                       // minute 6
  EXPECT_EQ(loop.RunHousekeeping(), H::kDone);
}

TEST_F(EngineWrapperTest, TheStopWatchdogNamesTheCallThatHoldsTheMainThreadOnce) {
  const std::string folder = (m_dir / "log").string();
  fs::create_directories(folder);
  const std::wstring faultFile = platform::text::Utf8ToWide(folder + "/base_strategy_fault.log");
  CDLLObject old(nullptr);
  old.SetDllName(L"Old");
  old.SetDllPath(L"/lib/old");
  CDLLObject held(nullptr);
  held.SetDllName(L"Held");
  held.SetDllPath(L"/lib/held");

  // A call given up at an earlier stop of a logic thread goes on; its fault was recorded then.
  std::atomic<bool> release{false};
  // The thread keeps a CStrategyCall alive on old until release is set. It uses both by reference,
  // so it must be joined before they go out of scope.
  std::thread givenUp([&] {
    CStrategyCall call(old);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  while (!old.IsInCall()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This record is what makes the watchdog pass over Old, although Old is still in a call when the
  // stop comes.
  ASSERT_TRUE(RecordStrategyFault(faultFile, L"Old", L"/lib/old", L"did not stop"));

  platform::signals::CStopRequest request;
  // The callback stands in for ending the process. A promise takes one value only, so a second
  // exit call would throw.
  std::promise<int> exited;
  {
    CStopWatchdog watchdog(request, 200, CZaftGatewayCoreWrapper::kExitStrategyHung, folder, "base", faultFile,
                           [&](int status) { exited.set_value(status); });
    // The main thread is held in another strategy's call past the grace period.
    CStrategyCall call(held);
    // The grace period is 200 ms, and this thread stays inside the call on held while it waits.
    // The 20 seconds below are just an upper limit for a slow machine.
    request.Request(platform::signals::ConsoleEvent::kTerminate);
    std::future<int> status = exited.get_future();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(status.get(), CZaftGatewayCoreWrapper::kExitStrategyHung);
  }
  release = true;
  givenUp.join();

  std::string faults;
  ASSERT_TRUE(platform::files::ReadWholeFile(platform::text::WideToUtf8(faultFile), faults));
  EXPECT_EQ(faults, "Old\t/lib/old\tdid not stop\nHeld\t/lib/held\tdid not stop\n");
  std::string runLog;
  // The run log's name carries the real date, so it is found by its beginning.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("base_err_", 0) == 0) {
      std::string part;
      platform::files::ReadWholeFile(entry.path().string(), part);
      runLog += part;
    }
  }
  EXPECT_NE(runLog.find("    strategy Held (library /lib/held) did not stop\r\n"), std::string::npos) << runLog;
  EXPECT_EQ(runLog.find("strategy Old"), std::string::npos) << runLog;

  // One fault is one line, also when it is met again; once the file was taken it counts anew.
  ASSERT_TRUE(RecordStrategyFault(faultFile, L"Held", L"/lib/held", L"did not stop"));
  ForgetRecordedStrategyFaults();
  ASSERT_TRUE(RecordStrategyFault(faultFile, L"Old", L"/lib/old", L"did not stop"));
  ASSERT_TRUE(platform::files::ReadWholeFile(platform::text::WideToUtf8(faultFile), faults));
  EXPECT_EQ(faults, "Old\t/lib/old\tdid not stop\nHeld\t/lib/held\tdid not stop\nOld\t/lib/old\tdid not stop\n");
  // The remembered faults outlive this test, so they are cleared for the next one.
  ForgetRecordedStrategyFaults();
}

}  // namespace
}  // namespace qorlogic
