// The qorlogic program end to end, in one folder with the real qorcore: the main process runs the
// doubling strategy S1 (thread T1) on qorcore's virtual points, a symbolic-link copy qorlogic01 runs
// S2 (thread T2, claimed in qorlogic.ini), a library event swaps in the tripling build, a reset
// restarts once, a second instance and the test-load mode quit with 0, and SIGTERM stops in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/text/text.h"
#include "tests/logicengine/program_folder_fixture.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/sqlcipher_cli.h"

namespace {

namespace fs = std::filesystem;
using logictest::Hex;
using logictest::kMissing;
using logictest::WaitUntil;

constexpr char kDatabase[] = "qorlogic_test_program";
constexpr char kProjectKey[] = "logic-program.key.32";
// These limits are upper bounds for polling: a wait returns as soon as its condition holds, so
// they cost time only when something fails.
constexpr int kStartMs = 90000;
constexpr int kValueMs = 20000;
constexpr int kStopMs = 30000;

// The library is binary, and std::string keeps its zero bytes because it stores a length. Callers
// turn the result into hex before it enters an SQL statement.
std::string Sample(const char* name) {
  return e2e::ReadFileText(std::string(QOR_TEST_PLUGIN_DIR) + "/" + name);
}

// The base class owns the folder, the database and the processes m_core and m_logic, and this
// class adds the copy qorlogic01. A test writes a point through qorcore, a strategy in qorlogic
// computes from it, and the result returns through qorcore to the input table, where Input reads
// it. Each check of a value therefore covers the whole round trip and has to be polled.
class LiveQorlogicProgramTest : public logictest::ProgramFolderTest {
 protected:
  LiveQorlogicProgramTest() : ProgramFolderTest(kDatabase, kProjectKey) {
    // The copy is entered in the base class's list of children under its name, at the second
    // place. The list must already hold an entry when this runs.
    m_children.insert(m_children.begin() + 1, {"qorlogic01", &m_copy});
  }
  void SetUp() override {
    // The download port has to be free before anything is started. A fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    // The last argument claims thread T2 for the copy, so the main process has to leave T2 alone
    // and run T1.
    SetUpFolder("qorlogic_program", "bindaddress=" + e2e::DownloadBindAddress() + "\nallowlist=127.0.0.1\n",
                "[Thread]\nThread01=T2\n");
    // An ASSERT inside SetUpFolder returns from that function only, so the failure is checked here
    // before its folder is used.
    if (HasFatalFailure()) return;
    // Both names lead to one program file. The name it is started under decides its identity, as
    // the separate version rows and thread lists in the test show.
    fs::create_symlink(m_folder / "qorlogic", m_folder / "qorlogic01");
    const fs::path syslogic = m_folder / "qorpysite" / "syslogic";
    fs::create_directories(syslogic);
    fs::permissions(m_folder / "qorpysite", fs::perms(0755));
    fs::permissions(syslogic, fs::perms(0755));
    // A library built for Linux is stored under a .dll name with a further dot in it. The test
    // later expects the name Pump.Control, so only the last extension may be dropped.
    fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_double.so", syslogic / "Pump.Control.dll");
    BuildProject();
  }

  void BuildProject() {
    const fs::path project = m_folder / "qordb.s3db";
    // The project file has to exist with its virtual points before the strategy tables are added
    // to it by the second step below.
    e2e::BuildProjectFile(project.string(), kProjectKey, kDatabase,
                          std::vector<e2e::VirtualPoint>{{"e2e_prog_a", "3", "VT_R4"},
                                                         {"e2e_prog_b", "0", "VT_R4"},
                                                         {"e2e_prog_c", "0", "VT_R4"}});
    // S1 and S2 are made from the same library bytes. They differ in thread and output: both read
    // e2e_prog_a, S1 writes e2e_prog_b and S2 writes e2e_prog_c.
    const std::string hex = Hex(Sample("sample_double.so"));
    const testcli::CliResult store = testcli::RunSqlcipher(
        project.string(), kProjectKey,
        std::string(logictest::kStrategyStoreTables) +
        "INSERT INTO list_dllstore VALUES (1, 'S1', '', '', 1, X'" + hex + "', 1, '', '', 'sample', 'T1', '');\n"
        "INSERT INTO list_dllstore VALUES (2, 'S2', '', '', 1, X'" + hex + "', 1, '', '', 'sample2', 'T2', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('in', 'e2e_prog_a', 'point', '', 0, 'S1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('out', 'e2e_prog_b', 'point', '', 1, 'S1', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('in', 'e2e_prog_a', 'point', '', 0, 'S2', '');\n"
        "INSERT INTO list_paramterConfig VALUES ('out', 'e2e_prog_c', 'point', '', 1, 'S2', '');\n");
    ASSERT_EQ(store.exitCode, 0) << store.output;
  }

  // Writes the point through qorcore's output table and waits until B follows it times factor.
  bool BFollowsA(double a, double factor) {
    // The %g format writes a whole number without a decimal point, so 5.0 goes out as "5".
    Write("e2e_prog_a", platform::text::Format("%g", a));
    // A must have arrived as well as B, so that a B left from an earlier value isn't taken for the
    // answer. For a = 5 and factor 2 the wait ends when A reads 5 and B reads 10.
    return WaitUntil([&] { return Input("e2e_prog_a") == a && Input("e2e_prog_b") == a * factor; }, kValueMs);
  }

  e2e::CChildProcess m_copy;
};

TEST_F(LiveQorlogicProgramTest, MainProcessCopyEventsResetAndStop) {
  // The test-load mode loads the library and quits at once, without the broker check.
  {
    e2e::CChildProcess load;
    // A library path as the argument selects the test-load mode. It runs before qorcore and the
    // main process are started, so it has to work without them.
    ASSERT_TRUE(Start(load, "qorlogic", {(m_folder / "qorpysite" / "syslogic" / "Pump.Control.dll").string()},
                      "testload"));
    int exitCode = -1;
    EXPECT_TRUE(load.WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
    // The broker's name must not appear at all, which shows that the check of it was skipped.
    EXPECT_EQ(load.CountInOutput("RabbitMQ"), 0) << load.Output();
  }

  ASSERT_TRUE(Start(m_core, "qorcore"));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "qorcore did not start";
  for (const char* point : {"e2e_prog_a", "e2e_prog_b", "e2e_prog_c"}) {
    // The logic process is started only when all three points have an input value, so its
    // strategies find their points in place.
    ASSERT_TRUE(WaitUntil([&] { return Input(point) != kMissing; }, kValueMs)) << point;
  }

  ASSERT_TRUE(Start(m_logic, "qorlogic"));
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start";
  EXPECT_EQ(m_logic.CountInOutput("INFO: Message Queue Exist, so use to send command."), 1);
  // A process started under the plain name has an empty prefix list, and argc is 1 because no
  // argument was passed.
  EXPECT_EQ(m_logic.CountInOutput("ProcessInfo: Init ProcessName:qorlogic, PrefixList size:0. argc:1"), 1);
  EXPECT_EQ(m_logic.CountInOutput("---- qorlogic 2.10.4 starting ----"), 1);
  EXPECT_EQ(m_logic.CountInOutput("Thread Name: T1"), 1);
  // T2 is claimed by the copy in the ini file, so the main process must not list it although S2 is
  // in the project file they share.
  EXPECT_EQ(m_logic.CountInOutput("Thread Name: T2"), 0);
  EXPECT_EQ(Unit01("logicversion"), "2.10.4");
  EXPECT_EQ(Unit01("version_qorlogic"), "2.10.4");
  EXPECT_EQ(Unit01("runlogic"), "1");
  // Query returns an optional, and an empty one is unequal to "1", so a query without a result is
  // simply tried again until the time is up.
  EXPECT_TRUE(WaitUntil([&] { return Query(std::string("SELECT count(*) FROM ") + kDatabase +
                                           ".sys_logic WHERE name = 'Pump.Control'") == std::optional<std::string>("1"); },
                        kValueMs));
  EXPECT_TRUE(WaitUntil([&] { return Query(std::string("SELECT count(*) FROM ") + kDatabase +
                                           ".core_status WHERE process = 'qorlogic'") == std::optional<std::string>("1"); },
                        kValueMs));

  // The copy, a symbolic link, runs only T2.
  ASSERT_TRUE(Start(m_copy, "qorlogic01"));
  // The copy comes up while the main process is running. Being started under another name, it is
  // not refused as a second instance.
  ASSERT_TRUE(m_copy.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic01 did not start";
  EXPECT_EQ(m_copy.CountInOutput("Thread Name: T2"), 1);
  EXPECT_EQ(m_copy.CountInOutput("Thread Name: T1"), 0);
  EXPECT_EQ(Unit01("version_qorlogic01"), "2.10.4");

  // A second main process quits.
  {
    e2e::CChildProcess second;
    // This start uses the same name as the running main process, which is what makes it quit. Its
    // output goes to a file of its own.
    ASSERT_TRUE(Start(second, "qorlogic", {}, "second"));
    int exitCode = -1;
    EXPECT_TRUE(second.WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(second.CountInOutput("Another qorlogic is running, Start failed."), 1) << second.Output();
  }

  // The switch of T1 starts the doubling strategy: B follows A through qorcore.
  SetUnit01("T1", "1");
  // The strategy runs only once its thread has been loaded, so the first value is written after
  // this message.
  ASSERT_TRUE(m_logic.WaitForOutput("T1 Logic Thread Loaded.", kValueMs));
  EXPECT_TRUE(BFollowsA(5, 2)) << "b = " << Input("e2e_prog_b");

  // A library event swaps in the tripling build and keeps it in the project file.
  m_db.Execute(std::string("INSERT INTO ") + kDatabase +
               ".filestorage (fileid, filename, fileblob) VALUES ('sample.dll', 'sample', X'" +
               Hex(Sample("sample_triple.so")) + "')");
  // The event row is written after the file row, so the library is already stored when the program
  // reacts to the event naming sample.dll.
  m_db.Execute(std::string("INSERT INTO ") + kDatabase +
               ".unit02 (unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05, "
               "unitproperty06, unitproperty15) VALUES ('e', 'S1', '3', 'sample.dll', '', '', '1')");
  ASSERT_TRUE(m_logic.WaitForOutput("Logic File Download and Update Successfully.", kValueMs));
  // The factor tells the builds apart: for A = 6 the tripling build gives 18, while the doubling
  // one would give 12.
  EXPECT_TRUE(BFollowsA(6, 3)) << "b = " << Input("e2e_prog_b");

  // One reset signal, one restart; the strategies keep following (now by the output table).
  SetUnit01("resetlogic", "1");
  // The output still holds the message of the first start, so the wait is for its second
  // occurrence.
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs, 2));
  EXPECT_EQ(m_logic.CountInOutput("Reset Signal Recved, Restarting..."), 1);
  // The program puts the switch back to 0 itself. Left at 1 it would ask for another restart.
  EXPECT_EQ(Unit01("resetlogic"), "0");
  // A = 7 must give 21 after the restart, which shows that the tripling build was read back from
  // the project file and not the doubling one stored at first.
  EXPECT_TRUE(BFollowsA(7, 3)) << "b = " << Input("e2e_prog_b");
  // The reset applies to the main process alone; the copy keeps running through it.
  EXPECT_EQ(m_copy.CountInOutput("Reset Signal Recved"), 0);

  // SIGTERM: the stop is recorded, the loop wakes and unloads in order.
  for (e2e::CChildProcess* child : {&m_logic, &m_copy}) {
    ASSERT_TRUE(child->Signal(SIGTERM));
    int exitCode = -1;
    EXPECT_TRUE(child->WaitForExit(kStopMs, exitCode));
    EXPECT_EQ(exitCode, 0);
  }
  const std::string out = m_logic.Output();
  const size_t event = out.find("ctrl-shutdown event");
  // Each search starts at the shutdown event because the reset has already unloaded the threads
  // once, and its earlier lines would otherwise be found.
  const size_t threads = out.find("Unloading Threads:T1 Success.", event);
  const size_t core = out.find("Exit DataEngineCore...", event);
  const size_t access = out.find("Disconnect Database for Logic...Successfully", event);
  ASSERT_NE(event, std::string::npos);
  EXPECT_NE(threads, std::string::npos);
  // A text that isn't found gives npos, the largest value, so this comparison would also pass with
  // a missing core line. The separate check of core closes that gap.
  EXPECT_LT(threads, core);
  EXPECT_NE(core, std::string::npos);
  EXPECT_LT(core, access);
  EXPECT_NE(access, std::string::npos);

  // qorcore is stopped last, after both logic processes that exchange points with it have ended.
  ASSERT_TRUE(m_core.Signal(SIGTERM));
  int exitCode = -1;
  EXPECT_TRUE(m_core.WaitForExit(kStopMs, exitCode));
}

// The example strategy of examples/strategy, stored and switched on as the README describes: the
// heating output follows the temperature across the set-point with its hysteresis.
TEST_F(LiveQorlogicProgramTest, ExampleThermostatSwitchesItsOutputAcrossTheSetPoint) {
  const fs::path project = m_folder / "qordb.s3db";
  // SetUp has already built a project with other points and strategies. It is removed so that the
  // thermostat's project starts from an empty place.
  fs::remove(project);
  e2e::BuildProjectFile(project.string(), kProjectKey, kDatabase,
                        std::vector<e2e::VirtualPoint>{{"e2e_thermo_temperature", "21", "VT_R4"},
                                                       {"e2e_thermo_setpoint", "21.5", "VT_R4"},
                                                       {"e2e_thermo_heating", "0", "VT_R4"}});
  const testcli::CliResult store = testcli::RunSqlcipher(
      project.string(), kProjectKey,
      std::string(logictest::kStrategyStoreTables) +
      "INSERT INTO list_dllstore VALUES (1, 'Thermostat', '', '', 1, X'" +
          Hex(e2e::ReadFileText(QOR_EXAMPLE_STRATEGY)) + "', 1, '', '', 'thermostat', 'T1', '');\n"
      "INSERT INTO list_paramterConfig VALUES ('temperature', 'e2e_thermo_temperature', 'point', '', 0, "
      "'Thermostat', '');\n"
      "INSERT INTO list_paramterConfig VALUES ('setpoint', 'e2e_thermo_setpoint', 'point', '', 0, 'Thermostat', '');\n"
      "INSERT INTO list_paramterConfig VALUES ('heating', 'e2e_thermo_heating', 'point', '', 1, 'Thermostat', '');\n");
  ASSERT_EQ(store.exitCode, 0) << store.output;

  ASSERT_TRUE(Start(m_core, "qorcore"));
  ASSERT_TRUE(m_core.WaitForOutput("engine started successfully!", kStartMs)) << "qorcore did not start";
  // The output point has a value before the logic process starts, so the later checks compare
  // against a real reading and not the missing marker.
  ASSERT_TRUE(WaitUntil([&] { return Input("e2e_thermo_heating") != kMissing; }, kValueMs));
  ASSERT_TRUE(Start(m_logic, "qorlogic"));
  ASSERT_TRUE(m_logic.WaitForOutput("engine started successfully!", kStartMs)) << "qorlogic did not start";
  SetUnit01("T1", "1");
  ASSERT_TRUE(m_logic.WaitForOutput("T1 Logic Thread Loaded.", kValueMs));

  auto set = [&](const std::string& point, const std::string& value) { Write(point, value); };
  auto setTemperature = [&](const char* value) { set("e2e_thermo_temperature", value); };
  set("e2e_thermo_setpoint", "21.5");
  // The set-point must have arrived before the temperature moves, because the switching limits of
  // 21.0 and 22.0 are derived from it.
  ASSERT_TRUE(WaitUntil([&] { return Input("e2e_thermo_setpoint") == 21.5; }, kValueMs));
  auto heatingIs = [&](double expected) {
    return WaitUntil([&] { return Input("e2e_thermo_heating") == expected; }, kValueMs);
  };
  // 20.5 lies under the lower limit of 21.0, so the output has to go from 0 to 1.
  setTemperature("20.5");  // below 21.5 - 0.5
  EXPECT_TRUE(heatingIs(1)) << "heating = " << Input("e2e_thermo_heating");
  setTemperature("21.8");  // inside the band: heating stays on
  // Heating is already 1 from the step before, so the check below would pass at once. Waiting for
  // 21.8 first makes sure that it is made with the new temperature in the input table.
  ASSERT_TRUE(WaitUntil([&] { return Input("e2e_thermo_temperature") == 21.8; }, kValueMs));
  EXPECT_TRUE(heatingIs(1));
  // 22.5 lies over the upper limit of 22.0, so the output has to return to 0.
  setTemperature("22.5");  // above 21.5 + 0.5
  EXPECT_TRUE(heatingIs(0)) << "heating = " << Input("e2e_thermo_heating");

  // The logic process ends first, while the qorcore it exchanges points with is still running.
  for (e2e::CChildProcess* child : {&m_logic, &m_core}) {
    ASSERT_TRUE(child->Signal(SIGTERM));
    int exitCode = -1;
    EXPECT_TRUE(child->WaitForExit(kStopMs, exitCode));
  }
}

}  // namespace
