// The qorlogic program with a strategy that misbehaves: one whose act never returns does not keep
// SIGTERM from ending the process, and one whose act raises a fatal signal is named in the run log,
// the crash dump and the next start's last-run report, and is not run again until it changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "platform/text/text.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/logicengine/logic_project_fixture.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/project_file_fixture.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The same key goes into qorcore.ini and into the encryption of qordb.s3db; if the two differed,
// the program could not read its project file.
constexpr char kProjectKey[] = "logic-fault.key.32";
// Upper limit for reaching a message of the start. The crash test also uses it for the whole life
// of the first process, from start to fatal signal.
constexpr int kStartMs = 90000;
constexpr int kActMs = 20000;
// The stop waits 10 s for a logic thread; the process must be gone well within 15 s.
constexpr int kStopMs = 15000;
// Exit code expected when a stop had to give up a strategy that was still running; an orderly stop
// gives 0.
constexpr int kExitStrategyHung = 2;
// The shell convention of 128 plus the signal number: SIGSEGV is 11 on Linux, so the expected code
// is 139.
constexpr int kExitSegv = 128 + SIGSEGV;

// SetUp lays out a program folder and a database, BuildProject adds the project file with the
// misbehaving library, and Start runs the program there. The three child processes are successive
// starts in the same folder and database, so what one run leaves behind (logs, the block file,
// unit01 rows) is what the next one finds. A test must therefore end one child before it starts
// the next.
class LiveQorlogicFaultTest : public logictest::LiveLogicDbFixture {
 protected:
  // The name is set in the constructor because the base SetUp and the statements after it already
  // work with m_db.
  LiveQorlogicFaultTest() { m_db = "qorlogic_test_fault"; }

  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"unit01", "unit02", "filestorage", "sys_logic", "realtimedata_input", "realtimedata_output"});
    Admin("CREATE TABLE " + m_db +
          ".core_status (id int NOT NULL, timeFrom timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, "
          "timeTo timestamp NOT NULL, process varchar(255) NOT NULL DEFAULT '', status int NOT NULL DEFAULT 1)");
    m_dir = m_folder;
    fs::permissions(m_dir, fs::perms(0755));
    fs::create_directories(m_dir / "run");
    fs::create_directories(m_dir / "config");
    // The program is copied so that it runs beside its own ini files and project file, and writes
    // its logs and dumps where the tests look for them.
    fs::copy_file(QORLOGIC_BINARY, m_dir / "qorlogic", fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_dir / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndefaultdb=" << m_db << "\ndbpassword=" << s.adminPassword
        << "\nsitemode=1\n"
        << e2e::InstallSectionText(kProjectKey);
    // Closing flushes the text to disk before the permissions change and before a child process
    // can read it.
    ini.close();
    // The file holds the database password, so only its owner may read or write it.
    fs::permissions(m_dir / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    // The short periods of 200 ms keep the waits of the tests small, while housekeeping is set to
    // ten minutes. The unnamed stream closes at the end of the statement, which completes the
    // file.
    std::ofstream(m_dir / "qorlogic.ini", std::ios::trunc)
        << "[testperiods]\nloopms=200\nhousekeepingms=600000\ninstancepausems=200\ninitfailpausems=200\n"
        << "brokerpausems=200\n";
    // Both thread switches are on before the program starts, so a strategy begins to act without a
    // further step by the test.
    Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02) values ('T1', '1'), ('T2', '1')");
  }

  void TearDown() override {
    // A failed ASSERT leaves the test body with its child still running. It is killed here, before
    // the base class takes down what the child uses.
    for (e2e::CChildProcess* child : {&m_first, &m_second, &m_third}) {
      if (child->Running()) child->Kill();
    }
    if (HasFailure()) {
      std::cout << "---- first ----\n" << m_first.Output() << "\n---- second ----\n" << m_second.Output()
                << "\n---- third ----\n" << m_third.Output() << "\n---- end ----" << std::endl;
    }
    LiveLogicDbFixture::TearDown();
  }

  // The project file: the test server's connection record and strategy S1 of thread T1 made from
  // the sample library (and S2 of thread T2 made from sample_double when asked).
  void BuildProject(const std::string& library, bool withSecond = false) {
    const testenv::ServerSettings& s = testenv::Servers();
    const std::string bytes = testcli::FileBytes(std::string(QOR_TEST_PLUGIN_DIR) + "/" + library);
    // An empty read would store a strategy without a library, and the test would then fail much
    // later at a wait that says nothing about the cause.
    ASSERT_FALSE(bytes.empty()) << library;
    // The library travels inside the script as an SQLite blob literal, X'...' with two hex digits
    // for each byte. The strategy is tied to its thread by the T1 or T2 in unitproperty04 of its
    // list_dllstore row, and its input 'in' is the constant 4, so no point has to exist.
    const std::string script =
        testproject::ListPointSchemaSql() + "\n" + logictest::ProjectConfigSchemaSql() + "\n" +
        "CREATE TABLE local_config (name TEXT, content TEXT);\n"
        "CREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, periodicity REAL, "
        "dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, unitproperty03 TEXT, "
        "unitproperty04 TEXT, unitproperty05 TEXT);\n"
        "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, INorOut INTEGER, "
        "DllName TEXT, permit TEXT);\n" +
        platform::text::Format("INSERT INTO project_config VALUES (1, 'p', 0, 0, 1, '', '%s', 'rt', 'x', '%s', 0, 0, "
                               "0, '', %d);\n",
                               s.mysqlHost.c_str(), s.adminUser.c_str(), s.mysqlPort) +
        "INSERT INTO list_dllstore VALUES (1, 'S1', '', '', 1, X'" + testcli::Hex(bytes) +
        "', 1, '', '', 'sample', 'T1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('in', '4', 'const', '', 0, 'S1', '');\n" +
        (withSecond ? "INSERT INTO list_dllstore VALUES (2, 'S2', '', '', 1, X'" +
                          testcli::Hex(testcli::FileBytes(std::string(QOR_TEST_PLUGIN_DIR) + "/sample_double.so")) +
                          "', 1, '', '', 'double', 'T2', '');\n"
                    : std::string());
    logictest::BuildFile(m_dir / "qordb.s3db", kProjectKey, script);
  }

  // Each start names its own output file, so CountInOutput on a child counts the lines of that run
  // alone. The two environment variables keep the runtime and configuration folders inside the
  // test folder.
  bool Start(e2e::CChildProcess& child, const std::string& output) {
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", (m_dir / "run").string()},
                                                            {"XDG_CONFIG_HOME", (m_dir / "config").string()}};
    return child.Start((m_dir / "qorlogic").string(), {}, m_dir.string(), (m_dir / (output + ".out")).string(),
                       environment);
  }

  // Every run log of the program (qorlogic_err_Y_MM_DD.log).
  std::string RunLog() const {
    // The texts of all matching files are joined because the date is part of the name, so a run
    // over midnight writes two. The folder order is unspecified, so callers search for lines and
    // don't rely on the order of the files.
    std::string text;
    for (const auto& entry : fs::directory_iterator(m_dir / "log")) {
      // With start position 0, rfind can match only at the beginning of the name, which makes this
      // a plain prefix test.
      if (entry.path().filename().string().rfind("qorlogic_err_", 0) != 0) continue;
      text += e2e::ReadFileText(entry.path().string());
    }
    return text;
  }

  // The acts of the logic threads announce themselves on the console just before the call.
  static bool WaitForAct(e2e::CChildProcess& child) {
    // The steady clock is unaffected by changes of the system time, so the limit stays 20 s of
    // real waiting.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kActMs);
    while (SteadyClock::now() < deadline) {
      // Either message will do: the act announces itself whether or not Redis can be reached.
      if (child.CountInOutput("Redis Valid.") + child.CountInOutput("Redis Not Valid.") > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits for the unit01 key a pipeline writes before its first act of the run.
  bool WaitForUnit01(const std::string& key) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kActMs);
    while (SteadyClock::now() < deadline) {
      // The count comes back as text. The key is written by another process, so the query is
      // repeated every 100 ms until the count is no longer 0.
      if (AdminValue("select count(*) from " + m_db + ".unit01 where unitproperty01 = '" + key + "'") != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Rows of an earlier run would satisfy WaitForUnit01 at once. Deleting them before a start makes
  // a row found later proof of an act in the new run.
  void ForgetActs() { Admin("delete from " + m_db + ".unit01 where unitproperty01 like 'StartupTime%'"); }

  fs::path m_dir;
  e2e::CChildProcess m_first;
  e2e::CChildProcess m_second;
  e2e::CChildProcess m_third;
};

TEST_F(LiveQorlogicFaultTest, AStrategyThatNeverReturnsDoesNotHoldTheStopAndIsReportedAtTheNextStart) {
  BuildProject("sample_hang_act.so");
  ASSERT_TRUE(Start(m_first, "first"));
  ASSERT_TRUE(m_first.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start";
  // Once announced, the act goes into the strategy whatever comes: a stop is looked at between acts.
  ASSERT_TRUE(WaitForAct(m_first));

  // The signal is sent only after the act was announced, so the logic thread is held inside the
  // strategy when the stop begins.
  ASSERT_TRUE(m_first.Signal(SIGTERM));
  const auto start = SteadyClock::now();
  int exitCode = -1;
  ASSERT_TRUE(m_first.WaitForExit(kStopMs, exitCode)) << "qorlogic did not end within 15 s";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  std::cout << "qorlogic stopped in " << took.count() << " ms with a strategy that never returns" << std::endl;
  // The exit code tells a stop that gave up the strategy from an orderly one; ending in time alone
  // would not show which happened.
  EXPECT_EQ(exitCode, kExitStrategyHung);
  EXPECT_EQ(m_first.CountInOutput("strategy S1 did not stop"), 1);
  // The same words must also be in the log file, which outlasts the console output.
  EXPECT_NE(RunLog().find("strategy S1 did not stop"), std::string::npos);

  // The next start names it in its last-run report; its own stop gives it up again.
  ASSERT_TRUE(Start(m_second, "second"));
  ASSERT_TRUE(m_second.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start again";
  // This process has not hung yet, so the line can only come from what the first run left behind.
  EXPECT_EQ(m_second.CountInOutput("ERROR in Logic: S1, Info:did not stop (library "), 1);
  // The report goes to the database as well, as the unit01 row keyed system_bad_logic_info with an
  // empty second property.
  EXPECT_NE(AdminValue("select unitproperty03 from " + m_db +
                       ".unit01 where unitproperty01 = 'system_bad_logic_info' and unitproperty02 = ''")
                .find("ERROR in Logic: S1, Info:did not stop"),
            std::string::npos);
  // Without this wait the signal could arrive before the strategy is entered again, and the stop
  // would then end with a different exit code.
  ASSERT_TRUE(WaitForAct(m_second));
  ASSERT_TRUE(m_second.Signal(SIGTERM));
  EXPECT_TRUE(m_second.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, kExitStrategyHung);
}

TEST_F(LiveQorlogicFaultTest, AStrategyWhoseEntryPointNeverReturnsDoesNotHoldTheStopOfTheStart) {
  BuildProject("sample_hang_init.so");
  ASSERT_TRUE(Start(m_first, "first"));
  // The entry point hangs during loading, so the usual start message can't be awaited. This
  // earlier one marks the point where the strategy is about to be loaded.
  ASSERT_TRUE(m_first.WaitForOutput("Loading logic details.", kStartMs)) << "qorlogic did not reach the strategy";
  ASSERT_TRUE(m_first.Signal(SIGTERM));
  const auto start = SteadyClock::now();
  int exitCode = -1;
  ASSERT_TRUE(m_first.WaitForExit(kStopMs, exitCode)) << "qorlogic did not end within 15 s";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  std::cout << "qorlogic stopped in " << took.count() << " ms while a strategy's entry point hung" << std::endl;
  EXPECT_EQ(exitCode, kExitStrategyHung);
  EXPECT_EQ(m_first.CountInOutput("strategy S1 (library "), 1);
  const std::string log = RunLog();
  // The position found here is where the next search starts, so the library path and the reason
  // must come after the strategy's name.
  const size_t line = log.find("    strategy S1 (library ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("/importdll/S1) did not stop\r\n", line), std::string::npos) << log;
}

TEST_F(LiveQorlogicFaultTest, AStrategyThatEndsTheProcessIsNamedAndNotRunAgainUntilItsLibraryChanges) {
  // S2 on thread T2 is added so that the second start can show that leaving out S1 does not stop
  // the others.
  BuildProject("sample_crash_act.so", true);
  ASSERT_TRUE(Start(m_first, "first"));
  int exitCode = -1;
  // No signal is sent: the process has to end by itself through the act of S1.
  ASSERT_TRUE(m_first.WaitForExit(kStartMs, exitCode)) << "the strategy's act ends the process";
  EXPECT_EQ(exitCode, kExitSegv);
  // The start had been completed, so the fatal signal came from a running strategy and not from
  // loading it.
  EXPECT_NE(m_first.Output().find("engine started successfully!"), std::string::npos);

  const std::string log = RunLog();
  const size_t line = log.find("    strategy S1 (library ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("/importdll/S1) ended the process: signal 11 (SIGSEGV)\r\n", line), std::string::npos) << log;
  std::string dump;
  for (const auto& entry : fs::directory_iterator(m_dir)) {
    // The rest of the dump's file name isn't known to the test, so the file is found by its
    // prefix. Without a match dump stays empty and the two checks below fail.
    if (entry.path().filename().string().rfind("CrashDumpFile_", 0) == 0) dump = e2e::ReadFileText(entry.path().string());
  }
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("context: strategy S1 (library "), std::string::npos) << dump;
  // This file carries the mark from one start to the next. It must exist after the crash and be
  // gone once the changed library has run.
  const fs::path blockFile = m_dir / "log" / "qorlogic_strategy_blocked.txt";
  EXPECT_TRUE(fs::exists(blockFile));

  // The next start reports it and leaves it out: the process stays up and the other strategy acts.
  ForgetActs();
  ASSERT_TRUE(Start(m_second, "second"));
  ASSERT_TRUE(m_second.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start again";
  // Two separate lines are expected from this start: the report about the last run, and below it
  // the decision not to run S1 now.
  EXPECT_EQ(m_second.CountInOutput("ERROR in Logic: S1, Info:ended the process with signal 11 (SIGSEGV) (library "),
            1);
  EXPECT_EQ(m_second.CountInOutput("ERROR: strategy S1 is not run: it ended the process with signal 11 (SIGSEGV)"), 1);
  EXPECT_NE(AdminValue("select unitproperty03 from " + m_db +
                       ".unit01 where unitproperty01 = 'system_bad_logic_info' and unitproperty02 = ''")
                .find("ERROR in Logic: S1, Info:not run, it ended the process with signal 11 (SIGSEGV)"),
            std::string::npos);
  EXPECT_TRUE(WaitForUnit01("StartupTimeT2")) << "the other strategy acts";
  EXPECT_TRUE(m_second.Running());
  // This is checked after T2 has acted, when the threads are known to be running; a row for T1
  // would mean that S1 was run in spite of its mark.
  EXPECT_EQ(AdminValue("select count(*) from " + m_db + ".unit01 where unitproperty01 = 'StartupTimeT1'"), "0");
  ASSERT_TRUE(m_second.Signal(SIGTERM));
  ASSERT_TRUE(m_second.WaitForExit(kStopMs, exitCode));
  // With S1 left out no thread is stuck, so this stop is orderly and ends with 0.
  EXPECT_EQ(exitCode, 0);

  // A new library for it lifts the mark.
  const testcli::CliResult replaced = testcli::RunSqlcipher(
      (m_dir / "qordb.s3db").string(), kProjectKey,
      "UPDATE list_dllstore SET dllcontent = X'" +
          testcli::Hex(testcli::FileBytes(std::string(QOR_TEST_PLUGIN_DIR) + "/sample_double.so")) +
          "' WHERE DllName = 'S1';");
  // If the update failed, the old library would stay in place and the third start would rightly
  // skip S1 again.
  ASSERT_EQ(replaced.exitCode, 0) << replaced.output;
  ForgetActs();
  ASSERT_TRUE(Start(m_third, "third"));
  ASSERT_TRUE(m_third.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start again";
  EXPECT_EQ(m_third.CountInOutput("strategy S1 changed since it ended the process with signal 11 (SIGSEGV): it runs "
                                  "again."),
            1);
  // The T1 row was deleted before this start, so finding it shows that S1 acts again with its new
  // library.
  EXPECT_TRUE(WaitForUnit01("StartupTimeT1"));
  EXPECT_FALSE(fs::exists(blockFile));
  ASSERT_TRUE(m_third.Signal(SIGTERM));
  ASSERT_TRUE(m_third.WaitForExit(kStopMs, exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
