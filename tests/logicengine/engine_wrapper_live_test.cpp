// The engine object on the live MySQL server with the sample strategies: a fresh database, the run
// switches of site and simulation mode, the last-run report, an empty store, the change events and
// the reset signal, and the system strategies of qorpysite/syslogic.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/install_settings.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/plugin_policy.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/logicengine/logic_project_fixture.h"
#include "tests/logicengine/strategy_call_wait.h"
#include "tests/support/project_file_fixture.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// One strategy of the store: store name, logic thread, library file name, sample library.
struct StoredStrategy {
  std::string name;
  std::string thread;
  std::string fileName;
  std::string library;  // file name under the sample plug-in folder
  std::string input = "4";  // the constant bound to "in"
};

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += platform::text::Format("%02X", c);
  return hex;
}

std::string SampleBytes(const std::string& library) {
  std::string bytes;
  EXPECT_TRUE(platform::files::ReadWholeFile(std::string(QOR_TEST_PLUGIN_DIR) + "/" + library, bytes)) << library;
  return bytes;
}

class LiveEngineWrapperTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveEngineWrapperTest() { m_db = "qorlogic_test_engine"; }

  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    platform::console::SetEnabled(false);
    platform::files::InstanceLock::SetRunDirectoryForTesting(m_folder);
    CPluginPolicy::SetDefault(CPluginPolicy::ForProgramFolder(m_folder, {}));
    CreateTables({"unit01", "unit02", "filestorage", "sys_logic", "realtimedata_input", "realtimedata_output"});
    Admin("CREATE TABLE " + m_db +
          ".core_status (id int NOT NULL, timeFrom timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, "
          "timeTo timestamp NOT NULL, process varchar(255) NOT NULL DEFAULT '', status int NOT NULL DEFAULT 1)");
    WriteCoreIni("1");
    m_project = m_folder + "/qordb.s3db";
  }
  void TearDown() override {
    CPluginPolicy::SetDefault(CPluginPolicy::ForProgramFolder(platform::files::ProgramFolder(), {}));
    platform::files::InstanceLock::SetRunDirectoryForTesting("");
    Zaftdatalink::CCommonDBAccess::DestroyInstance();
    CLogicDllThread::SetSingleThreadMode(false);
    platform::console::SetEnabled(true);
    LiveLogicDbFixture::TearDown();
  }

  void WriteCoreIni(const std::string& siteMode) {
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream(m_folder + "/qorcore.ini", std::ios::trunc)
        << "[core]\nserver=" << s.mysqlHost << "\ndefaultdb=" << m_db << "\ndbpassword=" << s.adminPassword
        << "\nsitemode=" << siteMode << "\n";
  }

  // The project file: the test server's connection record, no points, the strategies of the store
  // with "in" bound to the constant 4 and "out" to a point nobody serves.
  void BuildProject(const std::vector<StoredStrategy>& strategies) {
    const testenv::ServerSettings& s = testenv::Servers();
    std::string script = testproject::ListPointSchemaSql() + "\n" + logictest::ProjectConfigSchemaSql() + "\n" +
                         "CREATE TABLE local_config (name TEXT, content TEXT);\n"
                         "CREATE TABLE list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, "
                         "periodicity REAL, dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 "
                         "TEXT, unitproperty03 TEXT, unitproperty04 TEXT, unitproperty05 TEXT);\n"
                         "CREATE TABLE list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, INorOut "
                         "INTEGER, DllName TEXT, permit TEXT);\n" +
                         platform::text::Format(
                             "INSERT INTO project_config VALUES (1, 'p', 0, 0, 1, '', '%s', 'rt', 'x', '%s', 0, 0, 0, "
                             "'', %d);\n",
                             s.mysqlHost.c_str(), s.adminUser.c_str(), s.mysqlPort);
    int id = 1;
    for (const StoredStrategy& st : strategies) {
      script += platform::text::Format(
          "INSERT INTO list_dllstore VALUES (%d, '%s', '', '', 1, X'%s', 1, '', '', '%s', '%s', '');\n", id++,
          st.name.c_str(), Hex(SampleBytes(st.library)).c_str(), st.fileName.c_str(), st.thread.c_str());
      script += "INSERT INTO list_paramterConfig VALUES ('in', '" + st.input + "', 'const', '', 0, '" + st.name + "', '');\n";
      script += "INSERT INTO list_paramterConfig VALUES ('out', 'nowhere', 'point', '', 1, '" + st.name + "', '');\n";
    }
    logictest::BuildFile(m_project, settings::Install().projectKey, script);
  }

  std::string Project(const std::string& sql) {
    const testcli::CliResult result = testcli::RunSqlcipher(m_project, settings::Install().projectKey, sql);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  std::string Unit01(const std::string& key) {
    const Rows rows = AdminRows("select unitproperty02 from " + m_db + ".unit01 where unitproperty01 = '" + key + "'");
    return rows.empty() ? "<none>" : rows[0][0];
  }
  void SetUnit01(const std::string& key, const std::string& value) {
    Admin("delete from " + m_db + ".unit01 where unitproperty01 = '" + key + "'");
    Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02) values ('" + key + "', '" + value + "')");
  }
  void AddEvent(const std::string& name, const std::string& kind, const std::string& p4, const std::string& p5 = "",
                const std::string& p6 = "", const std::string& p15 = "") {
    Admin("insert into " + m_db +
          ".unit02 (unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05, unitproperty06, "
          "unitproperty15) values ('e', '" + name + "', '" + kind + "', '" + p4 + "', '" + p5 + "', '" + p6 + "', '" +
          p15 + "')");
  }
  size_t Events() { return AdminRows("select unitproperty02 from " + m_db + ".unit02").size(); }
  std::string RunLog() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(m_folder + "/log")) {
      if (entry.path().filename().string().rfind("logicengine_tests_err_", 0) == 0) {
        std::string part;
        platform::files::ReadWholeFile(entry.path().string(), part);
        text += part;
      }
    }
    return text;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  CLogicDllThread* Thread(CZaftGatewayCoreWrapper& engine, const wchar_t* name) {
    return engine.GetLogicManager() ? engine.GetLogicManager()->FindThreadByName(name) : nullptr;
  }
  // Connections of the server to the test database.
  int Connections() {
    return std::stoi(AdminValue("select count(*) from information_schema.processlist where db = '" + m_db + "'"));
  }
  // The connection count once it has come down to at most the number (closed connections leave the
  // server's list a moment later), or the last count after 20 s.
  int ConnectionsSettledAt(int most) {
    int count = Connections();
    for (int step = 0; step < 200 && count > most; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      count = Connections();
    }
    return count;
  }
  // Waits up to 20 s for the condition.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int step = 0; step < 400; ++step) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }
  void Reset(CZaftGatewayCoreWrapper& engine) {
    SetUnit01("resetlogic", "1");
    engine.RunPass();
  }
  // A file whose existence holds the act of sample_hold_act (its input names the file).
  std::string HoldFile() {
    const std::string path = m_folder + "/hold";
    std::ofstream(path) << "hold";
    return path;
  }

  // The last-run report and the strategy faults told to the operator.
  std::string BadLogicInfo() {
    return AdminValue("select unitproperty03 from " + m_db +
                      ".unit01 where unitproperty01 = 'system_bad_logic_info' and unitproperty02 = ''");
  }
  // Stores the strategies (S1 first, one whose act does not return), switches T1 and T2 on and
  // starts engine with 300 ms to stop a strategy. S1 once it is in its act; null otherwise.
  CDLLObject* StartWithS1InItsAct(CZaftGatewayCoreWrapper& engine, const std::vector<StoredStrategy>& strategies) {
    BuildProject(strategies);
    SetUnit01("T1", "1");
    SetUnit01("T2", "1");
    CZaftGatewayCoreWrapper::Timing timing;
    timing.stopWaitMs = 300;
    engine.SetTimingForTesting(timing);
    if (!engine.Init(platform::text::Utf8ToWide(m_project))) {
      ADD_FAILURE() << "no start: " << RunLog();
      return nullptr;
    }
    CDLLObject* s1 = engine.GetLogicManager()->FindDllByName(L"S1");
    if (s1 == nullptr || !logictest::StaysInCall(*s1)) {
      ADD_FAILURE() << "S1 is not in its act: " << RunLog();
      return nullptr;
    }
    return s1;
  }

  std::string m_project;
};

TEST_F(LiveEngineWrapperTest, AFreshDatabaseGetsItsKeysAndTheSystemStrategiesAreDescribed) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  const fs::path syslogic = fs::path(m_folder) / "qorpysite" / "syslogic";
  fs::create_directories(syslogic);
  fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_double.so", syslogic / "Pump.Control.dll");
  fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_double.so", syslogic / ".dll");
  fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_double.so", syslogic / "Upper.DLL");
  fs::copy_file(fs::path(QOR_TEST_PLUGIN_DIR) / "sample_no_entry.so", syslogic / "Broken.dll");

  CZaftGatewayCoreWrapper::Timing timing;
  timing.loopMs = 1;
  {
    CZaftGatewayCoreWrapper engine({});
    engine.SetTimingForTesting(timing);
    engine.SetPassLimitForTesting(1);
    EXPECT_EQ(engine.Run(false), 0);
    EXPECT_EQ(engine.GetCore(), nullptr);  // unloaded after the loop
  }

  for (const char* key : {"resetlogic", "logic_thread_mode", "logic_batch_log_count"}) EXPECT_EQ(Unit01(key), "0") << key;
  EXPECT_EQ(Unit01("sitemode"), "1");
  EXPECT_EQ(Unit01("T1"), "");  // the new thread waits for its switch
  EXPECT_EQ(Unit01("runlogic"), "1");
  EXPECT_EQ(Unit01("logicversion"), "2.10.4");
  EXPECT_EQ(Unit01("logicstartcount"), "<none>");
  EXPECT_EQ(Unit01("logicrestartcount"), "1");
  EXPECT_EQ(Unit01("logicstarttime").size(), 19u);
  EXPECT_EQ(Unit01("logicservertime").size(), 19u);
  const Rows version =
      AdminRows("select unitproperty02, unitproperty03 from " + m_db + ".unit01 where unitproperty01 = 'version_logicengine_tests'");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0][0], "2.10.4");
  EXPECT_EQ(version[0][1], Unit01("logicservertime"));
  EXPECT_EQ(AdminValue("select count(*) from " + m_db + ".core_status where process = 'logicengine_tests'"), "1");
  EXPECT_NE(BadLogicInfo()
                .find("ERROR LAST RUN REPORT  END"),
            std::string::npos);

  // Only Pump.Control.dll is described: ".dll" alone and a capital extension are skipped, a library
  // without the entry point fails to load.
  EXPECT_EQ(AdminRows("select name, author, version, group_name, order_index, description, param_input, param_output "
                      "from " + m_db + ".sys_logic"),
            (Rows{{"Pump.Control", "sample author", "1.0.2", "", "0", "multiplies its input", "in/0/point/input/1",
                   "out/0/point/result/1$out2/0/point/copy/1"}}));
  std::string runLog;
  const SystemTime now = platform::time::LocalNow();
  platform::files::ReadWholeFile(
      m_folder + platform::text::Format("/log/qorlogic_err_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay), runLog);
  EXPECT_NE(runLog.find(" Start to update syslogic infomations\r\n"), std::string::npos) << runLog;
  // Named by the program file, here the test program.
  EXPECT_NE(runLog.find(" logicengine_tests start\r\n"), std::string::npos) << runLog;
  const std::string log = RunLog();
  EXPECT_NE(log.find("---- logicengine_tests 2.10.4 starting ----"), std::string::npos);
  EXPECT_NE(log.find("engine started successfully!"), std::string::npos);
  EXPECT_EQ(log.find(testenv::Servers().adminPassword), std::string::npos);

  // A second start counts its initialisation when the key exists, and its process start.
  SetUnit01("logicstartcount", "7");
  SetUnit01("logicrestartcount", "999999999");
  CZaftGatewayCoreWrapper again({});
  again.SetTimingForTesting(timing);
  again.SetPassLimitForTesting(1);
  EXPECT_EQ(again.Run(false), 0);
  EXPECT_EQ(Unit01("logicstartcount"), "8");
  EXPECT_EQ(Unit01("logicrestartcount"), "0");
}

TEST_F(LiveEngineWrapperTest, RunSwitchesFollowSiteAndSimulationMode) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}, {"S2", "T2", "sample2", "sample_double.so"}});
  SetUnit01("T1", "1");
  {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
    EXPECT_EQ(engine.GetCore()->m_siteMode, 1);
    EXPECT_TRUE(Thread(engine, L"T1")->GetRunFlag());
    EXPECT_FALSE(Thread(engine, L"T2")->GetRunFlag());
    EXPECT_EQ(Unit01("T2"), "");
    engine.Unload();
  }
  // The file alone does not choose simulation: unit01 sitemode is "1".
  WriteCoreIni("0");
  {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
    EXPECT_EQ(engine.GetCore()->m_siteMode, 1);
    engine.Unload();
  }
  SetUnit01("sitemode", "0");
  SetUnit01("T2", "0");
  {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
    EXPECT_EQ(engine.GetCore()->m_siteMode, 0);
    EXPECT_TRUE(Thread(engine, L"T1")->GetRunFlag());
    EXPECT_FALSE(Thread(engine, L"T2")->GetRunFlag());
    engine.Unload();
  }
  EXPECT_NE(RunLog().find("INFO : Init Engine(Simulation Mode)..."), std::string::npos);

  // A numbered copy runs only its own prefix.
  WriteCoreIni("1");
  CZaftGatewayCoreWrapper copy({L"T2"});
  copy.SetProgramFileNameForTesting(L"qorlogic01.exe");
  ASSERT_TRUE(copy.Init(platform::text::Utf8ToWide(m_project)));
  ASSERT_EQ(copy.GetLogicManager()->GetThreads().size(), 1u);
  EXPECT_EQ(copy.GetLogicManager()->GetThreads()[0]->GetName(), L"T2");
  EXPECT_EQ(Unit01("version_qorlogic01"), "2.10.4");
  copy.Unload();
}

TEST_F(LiveEngineWrapperTest, TheLastRunReportListsUnfinishedActsAndKeepsItsTail) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  SetUnit01("T1", "1");
  Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02, unitproperty03, unitproperty04) values "
        "('LogicStatusBegin', 'S1', '2031-07-01 10:00:00', '7')");
  Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02, unitproperty03) values "
        "('system_bad_logic_info', '', '" + std::string(20001 - 200, 'x') + "')");
  CZaftGatewayCoreWrapper engine({});
  ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
  engine.Unload();
  const std::string stored = BadLogicInfo();
  EXPECT_EQ(stored.size(), 15000u);
  EXPECT_NE(stored.find("ERROR in Logic: S1, Info:BeginId:7"), std::string::npos) << stored.substr(14000);
  EXPECT_NE(RunLog().find("ERROR in Logic: S1, Info:BeginId:7"), std::string::npos);
  // A copy writes no report.
  CZaftGatewayCoreWrapper copy({L"T1"});
  ASSERT_TRUE(copy.Init(platform::text::Utf8ToWide(m_project)));
  copy.Unload();
  EXPECT_EQ(BadLogicInfo(),
            stored);
}

TEST_F(LiveEngineWrapperTest, AnEmptyStoreKeepsTheEngineSupervising) {
  BuildProject({});
  CZaftGatewayCoreWrapper engine({});
  ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
  EXPECT_EQ(Unit01("runlogic"), "0");
  EXPECT_NE(RunLog().find("No logics loaded, will keep logic engine running."), std::string::npos);
  engine.RunPass();
  engine.Unload();
}

TEST_F(LiveEngineWrapperTest, ThreadSwitchesAndChangeEvents) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  AddEvent("S1", "0", "in", "9", "const", "1");  // from before the start: cleared
  CZaftGatewayCoreWrapper engine({});
  ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
  EXPECT_EQ(Events(), 0u);
  CLogicDllThread* t1 = Thread(engine, L"T1");
  ASSERT_NE(t1, nullptr);
  EXPECT_FALSE(t1->GetRunFlag());

  // Thread switches: "1" loads, "2" and "" change nothing, "0" unloads.
  SetUnit01("T1", "1");
  engine.ProcessEvents();
  EXPECT_TRUE(t1->GetRunFlag());
  EXPECT_TRUE(t1->GetRestartFlag());
  for (const char* value : {"2", ""}) {
    SetUnit01("T1", value);
    engine.ProcessEvents();
    EXPECT_TRUE(t1->GetRunFlag()) << value;
  }
  SetUnit01("T1", "0");
  engine.ProcessEvents();
  EXPECT_FALSE(t1->GetRunFlag());
  const std::string switches = RunLog();
  EXPECT_EQ(Count(switches, "T1 Logic Thread Loaded."), 1u);
  EXPECT_EQ(Count(switches, "T1 Logic Thread UnLoaded."), 1u);

  CDLLObject* s1 = engine.GetLogicManager()->FindDllByName(L"S1");
  ASSERT_NE(s1, nullptr);
  const auto inputValue = [&] { return s1->GetInputParameters().at(0)->GetValueText(); };
  const auto storedInput = [&] { return Project("select pname || '|' || ptype from list_paramterConfig where vname = 'in';"); };

  // Input with property15 "1": running strategy and project file; with "0": the strategy only.
  AddEvent("S1", "0", "in", "5", "const", "1");
  engine.ProcessEvents();
  EXPECT_EQ(inputValue(), L"5");
  EXPECT_EQ(storedInput(), "5|const\n");
  AddEvent("S1", "0", "in", "6", "const", "0");
  engine.ProcessEvents();
  EXPECT_EQ(inputValue(), L"6");
  EXPECT_EQ(storedInput(), "5|const\n");
  EXPECT_EQ(Events(), 0u);

  // Output bindings alike.
  const auto storedOutput = [&] { return Project("select pname from list_paramterConfig where vname = 'out';"); };
  AddEvent("S1", "1", "out", "elsewhere", "point", "1");
  engine.ProcessEvents();
  EXPECT_EQ(s1->GetOutputParameters().at(0)->GetValueText(), L"elsewhere");
  EXPECT_EQ(storedOutput(), "elsewhere\n");
  AddEvent("S1", "1", "out", "third", "point", "0");
  engine.ProcessEvents();
  EXPECT_EQ(s1->GetOutputParameters().at(0)->GetValueText(), L"third");
  EXPECT_EQ(storedOutput(), "elsewhere\n");

  // A negative period is stored as it is and runs the strategy every 20 s.
  AddEvent("S1", "2", "-5");
  engine.ProcessEvents();
  EXPECT_EQ(Project("select periodicity from list_dllstore where DllName = 'S1';"), "-5.0\n");
  ASSERT_EQ(t1->GetPipelines().size(), 1u);
  EXPECT_EQ(t1->GetPipelines()[0]->GetPeriod(), 20.0);

  // Library files: an empty id and a path are dropped, a missing file is reported; the stored file
  // of the strategy's library replaces it (kept in the project file with property15 "1").
  AddEvent("S1", "3", "");
  engine.ProcessEvents();
  AddEvent("S1", "3", "../escape");
  Admin("insert into " + m_db + ".filestorage (fileid, filename, fileblob) values ('../escape', 'x', 'bytes')");
  engine.ProcessEvents();
  EXPECT_FALSE(fs::exists(fs::path(m_folder) / "escape"));
  AddEvent("S1", "3", "sample.dll");
  engine.ProcessEvents();
  EXPECT_EQ(Events(), 0u);
  const std::string events = RunLog();
  EXPECT_NE(events.find("(file id:../escape)"), std::string::npos) << events;
  EXPECT_NE(events.find("ERROR: Logic File Download Failed(file id:sample.dll)."), std::string::npos) << events;
  EXPECT_EQ(Count(events, "Logic File Changed, Updating..."), 3u);

  const std::string triple = SampleBytes("sample_triple.so");
  Admin("insert into " + m_db + ".filestorage (fileid, filename, fileblob) values ('sample.dll', 'sample', X'" +
        Hex(triple) + "')");
  AddEvent("S1", "3", "sample.dll", "", "", "1");
  engine.ProcessEvents();
  EXPECT_NE(RunLog().find("Logic File Download and Update Successfully."), std::string::npos);
  EXPECT_EQ(AdminValue("select count(*) from " + m_db + ".filestorage where fileid = 'sample.dll'"), "0");
  EXPECT_EQ(s1->m_version, L"1.0.3");
  EXPECT_EQ(Project("select hex(dllcontent) = '" + Hex(triple) + "' from list_dllstore where DllName = 'S1';"), "1\n");

  // Reload from the project file by library name.
  AddEvent("", "7", "sample.dll");
  engine.ProcessEvents();
  EXPECT_NE(RunLog().find("Reload dll(orginal name:sample.dll) from 4db, Updating..."), std::string::npos);
  EXPECT_EQ(Events(), 0u);

  // An event for no loaded strategy stays, and holds back the rows after it.
  AddEvent("Nobody", "0", "in", "1", "const", "1");
  AddEvent("S1", "0", "in", "8", "const", "0");
  engine.ProcessEvents();
  engine.ProcessEvents();
  EXPECT_EQ(Events(), 2u);
  EXPECT_EQ(inputValue(), L"6");
  engine.Unload();
}

TEST_F(LiveEngineWrapperTest, EachResetSignalRestartsTheMainProcessOnce) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  CZaftGatewayCoreWrapper engine({});
  ASSERT_TRUE(engine.Init(platform::text::Utf8ToWide(m_project)));
  engine.RunPass();
  EXPECT_EQ(Unit01("resetlogic"), "0");
  SetUnit01("resetlogic", "1");
  engine.RunPass();
  engine.RunPass();
  EXPECT_EQ(Unit01("resetlogic"), "0");
  const std::string log = RunLog();
  EXPECT_EQ(Count(log, "Reset Signal Recved, Restarting..."), 1u);
  EXPECT_EQ(Count(log, "engine started successfully!"), 2u);
  ASSERT_NE(engine.GetLogicManager(), nullptr);
  EXPECT_NE(engine.GetLogicManager()->FindDllByName(L"S1"), nullptr);

  // A copy does not look at the signal.
  CZaftGatewayCoreWrapper copy({L"T1"});
  ASSERT_TRUE(copy.Init(platform::text::Utf8ToWide(m_project)));
  SetUnit01("resetlogic", "1");
  copy.RunPass();
  EXPECT_EQ(Unit01("resetlogic"), "1");
  copy.Unload();
  engine.Unload();
}

TEST_F(LiveEngineWrapperTest, APointTableThatCannotBeReadFailsTheStart) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  Project("DROP TABLE list_point;");
  CZaftGatewayCoreWrapper engine({});
  EXPECT_FALSE(engine.Init(platform::text::Utf8ToWide(m_project)));
  EXPECT_EQ(Count(RunLog(), "ERROR: Init Point Table Failed, Please Check the DB File."), 1u);
  EXPECT_EQ(engine.GetLogicManager(), nullptr) << "no strategy runs on a table that was not read";
  engine.Release();
}

TEST_F(LiveEngineWrapperTest, AResetWhoseStartFailedEarlyIsTriedAgainAtTheNextSignal) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}});
  const std::wstring project = platform::text::Utf8ToWide(m_project);
  CZaftGatewayCoreWrapper engine({});
  ASSERT_TRUE(engine.Init(project));
  // The project file is away while the reset starts again: no connection record, no data access.
  fs::rename(m_project, m_project + ".away");
  SetUnit01("resetlogic", "1");
  engine.RunPass();
  EXPECT_EQ(engine.GetDataAccess(), nullptr);
  EXPECT_EQ(Unit01("resetlogic"), "0");
  fs::rename(m_project + ".away", m_project);
  engine.RunPass();
  EXPECT_EQ(engine.GetDataAccess(), nullptr) << "no signal, no start";

  SetUnit01("resetlogic", "1");
  engine.RunPass();
  ASSERT_NE(engine.GetDataAccess(), nullptr);
  EXPECT_EQ(Unit01("resetlogic"), "0");
  const std::string log = RunLog();
  EXPECT_EQ(Count(log, "Reset Signal Recved, Restarting..."), 2u);
  EXPECT_EQ(Count(log, "engine started successfully!"), 2u);
  ASSERT_NE(engine.GetLogicManager(), nullptr);
  EXPECT_NE(engine.GetLogicManager()->FindDllByName(L"S1"), nullptr);
  engine.Unload();
}

TEST_F(LiveEngineWrapperTest, AStrategyThatNeverReturnsHoldsNeitherEventsNorTheResetAndTheNewStartReportsIt) {
  CZaftGatewayCoreWrapper engine({});
  CDLLObject* stuck = StartWithS1InItsAct(
      engine, {{"S1", "T1", "hang", "sample_hang_act.so"}, {"S2", "T2", "sample", "sample_double.so"}});
  ASSERT_NE(stuck, nullptr);

  // A change of its binding waits a moment for the strategy, then stays for a later pass.
  AddEvent("S1", "0", "in", "5", "const");
  const auto eventStart = std::chrono::steady_clock::now();
  engine.RunPass();
  EXPECT_LT(std::chrono::steady_clock::now() - eventStart, std::chrono::seconds(5));
  EXPECT_EQ(Events(), 1u);
  EXPECT_EQ(Count(RunLog(), "strategy S1 is busy, change event kept for a later pass."), 1u);

  SetUnit01("resetlogic", "1");
  const auto start = std::chrono::steady_clock::now();
  engine.RunPass();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(engine.HasAbandonedThreads());
  const std::string log = RunLog();
  EXPECT_EQ(Count(log, "strategy S1 did not stop"), 1u);
  EXPECT_EQ(Count(log, "Unloading Threads:T2 Success."), 1u) << "the other thread stopped as ever";
  EXPECT_EQ(Count(log, "engine started successfully!"), 2u) << "the engine went on";
  EXPECT_NE(log.find("ERROR in Logic: S1, Info:did not stop (library "), std::string::npos);
  EXPECT_NE(BadLogicInfo()
                .find("ERROR in Logic: S1, Info:did not stop"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(m_folder + "/log/logicengine_tests_strategy_fault.log")) << "taken by the report";
  // The new S1 hangs as well: the unload gives it up too and goes on.
  ASSERT_NE(engine.GetLogicManager(), nullptr);
  CDLLObject* again = engine.GetLogicManager()->FindDllByName(L"S1");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(logictest::StaysInCall(*again));
  EXPECT_FALSE(engine.Unload());
}

TEST_F(LiveEngineWrapperTest, ResetsAfterAHungStrategyKeepOnlyTheDataAccessItCanReach) {
  const std::string hold = HoldFile();
  CZaftGatewayCoreWrapper engine({});
  CDLLObject* stuck = StartWithS1InItsAct(
      engine, {{"S1", "T1", "hold", "sample_hold_act.so", hold}, {"S2", "T2", "sample", "sample_double.so"}});
  ASSERT_NE(stuck, nullptr);
  const int running = Connections();

  // The first reset gives S1 up: the data access it calls stays with its three connections. The
  // engines after it leave S1 switched off.
  SetUnit01("T1", "0");
  Reset(engine);
  ASSERT_TRUE(engine.HasAbandonedThreads());
  const int kept = running + 3;
  EXPECT_EQ(ConnectionsSettledAt(kept), kept);
  for (int reset = 2; reset <= 5; ++reset) {
    Reset(engine);
    ASSERT_NE(engine.GetDataAccess(), nullptr) << reset;
    EXPECT_EQ(ConnectionsSettledAt(kept), kept) << "after reset " << reset;
  }
  EXPECT_EQ(Count(RunLog(), "engine started successfully!"), 6u);
  EXPECT_EQ(Count(RunLog(), "strategy S1 did not stop"), 1u);

  EXPECT_TRUE(engine.Unload());
  // Let the given-up act return; what it still uses was kept.
  std::filesystem::remove(hold);
  EXPECT_TRUE(Eventually([&] { return !stuck->IsInCall(); }));
}

TEST_F(LiveEngineWrapperTest, InSingleThreadModeStrategiesActAfterAResetThatGaveUpAHungOne) {
  const std::string hold = HoldFile();
  CLogicDllThread::SetSingleThreadMode(true);
  CZaftGatewayCoreWrapper engine({});
  CDLLObject* stuck = StartWithS1InItsAct(
      engine, {{"S1", "T1", "hold", "sample_hold_act.so", hold}, {"S2", "T2", "sample", "sample_double.so"}});
  ASSERT_NE(stuck, nullptr);

  SetUnit01("T1", "0");
  Reset(engine);
  ASSERT_TRUE(engine.HasAbandonedThreads());
  const std::string log = RunLog();
  EXPECT_EQ(Count(log, "strategy S1 did not stop"), 1u);
  EXPECT_EQ(Count(log, "Unloading Threads:T2 Success."), 1u) << "waiting for its turn, T2 still stops";
  CLogicDllThread* t2 = Thread(engine, L"T2");
  ASSERT_NE(t2, nullptr);
  EXPECT_TRUE(Eventually([&] { return t2->GetActCount() > 0; })) << "the new engine's strategies act";

  EXPECT_TRUE(engine.Unload());
  std::filesystem::remove(hold);
  EXPECT_TRUE(Eventually([&] { return !stuck->IsInCall(); }));
  CLogicDllThread::SetSingleThreadMode(false);
}

TEST_F(LiveEngineWrapperTest, AHungStrategyHoldsBackNoOtherChangeEventAndIsNamedOnceUntilItReturns) {
  const std::string hold = HoldFile();
  CZaftGatewayCoreWrapper engine({});
  CDLLObject* stuck = StartWithS1InItsAct(
      engine, {{"S1", "T1", "hold", "sample_hold_act.so", hold}, {"S2", "T2", "sample", "sample_double.so"}});
  ASSERT_NE(stuck, nullptr);
  CDLLObject* s2 = engine.GetLogicManager()->FindDllByName(L"S2");
  ASSERT_NE(s2, nullptr);
  const auto s2Input = [&] { return s2->GetInputParameters().at(0)->GetValueText(); };

  // S1's event comes first; S2's behind it are taken, one per pass, and S1's stays.
  AddEvent("S1", "0", "in", "5", "const");
  AddEvent("S2", "0", "in", "7", "const");
  engine.RunPass();
  EXPECT_EQ(s2Input(), L"7");
  AddEvent("S2", "0", "in", "8", "const");
  engine.RunPass();
  engine.RunPass();
  EXPECT_EQ(s2Input(), L"8");
  EXPECT_EQ(Events(), 1u);
  std::string log = RunLog();
  EXPECT_EQ(Count(log, "strategy S1 is busy, change event kept for a later pass."), 1u) << "not at every pass";

  // The act that does not return is named once, in the run log and for the operator. (Calls given up
  // by other tests of this process go on and are named too, under their own libraries.)
  const std::string strategy = "strategy S1 (library " + m_folder + "/importdll/S1)";
  EXPECT_EQ(Count(log, "ERROR: " + strategy + " has not returned for "), 1u) << log;
  EXPECT_NE(BadLogicInfo().find("ERROR in Logic: S1, Info:has not returned for "), std::string::npos);

  // Once it returns it is named again, and its event is taken.
  std::filesystem::remove(hold);
  ASSERT_TRUE(Eventually([&] { return !stuck->IsInCall(); }));
  engine.RunPass();
  log = RunLog();
  EXPECT_EQ(Count(log, strategy + " returned after about "), 1u) << log;
  EXPECT_NE(BadLogicInfo().find("ERROR in Logic: S1, Info:returned after about "), std::string::npos);
  EXPECT_EQ(Events(), 0u);
  EXPECT_EQ(stuck->GetInputParameters().at(0)->GetValueText(), L"5");
  engine.RunPass();
  EXPECT_EQ(Count(RunLog(), strategy + " has not returned for "), 1u);
  EXPECT_TRUE(engine.Unload());
}

TEST_F(LiveEngineWrapperTest, AStrategyThatEndedTheProcessIsNotRunUntilItsLibraryOrParametersChange) {
  BuildProject({{"S1", "T1", "sample", "sample_double.so"}, {"S2", "T2", "sample2", "sample_double.so"}});
  SetUnit01("T1", "1");
  SetUnit01("T2", "1");
  const std::wstring project = platform::text::Utf8ToWide(m_project);
  std::string fingerprint;
  std::string blockPath;
  {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(project));
    fingerprint = engine.GetLogicManager()->FindDllByName(L"S1")->GetFingerprint();
    EXPECT_EQ(fingerprint.size(), 16u);
    blockPath = platform::text::WideToUtf8(engine.StrategyBlockPath());
    engine.Unload();
  }
  // The mark the fatal-signal filter leaves.
  const auto mark = [&](const std::string& print) {
    std::ofstream(blockPath, std::ios::app) << "S1\t" << print << "\tended the process with signal 11 (SIGSEGV)\n";
  };
  // Starts an engine; whether S1 was left out and S2 acts.
  const auto start = [&](bool& s1Blocked) {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(project));
    CDLLObject* s1 = engine.GetLogicManager()->FindDllByName(L"S1");
    ASSERT_NE(s1, nullptr);
    s1Blocked = s1->IsBlocked();
    EXPECT_EQ(s1->GetLogic() == nullptr, s1Blocked) << "a blocked strategy's library is not even loaded";
    CLogicDllThread* t2 = Thread(engine, L"T2");
    EXPECT_TRUE(Eventually([&] { return t2->GetActCount() > 0; })) << "every other strategy runs";
    if (!s1Blocked) {
      EXPECT_TRUE(Eventually([&] { return Thread(engine, L"T1")->GetActCount() > 0; }));
    }
    engine.Unload();
  };

  mark(fingerprint);
  bool blocked = false;
  start(blocked);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(Count(RunLog(), "ERROR: strategy S1 is not run: it ended the process with signal 11 (SIGSEGV)"), 1u);
  EXPECT_NE(BadLogicInfo().find("ERROR in Logic: S1, Info:not run, it ended the process with signal 11 (SIGSEGV)"),
            std::string::npos);
  start(blocked);
  EXPECT_TRUE(blocked) << "the mark stays while nothing changed";

  // A changed parameter lifts the mark.
  Project("UPDATE list_paramterConfig SET pname = '5' WHERE DllName = 'S1' AND vname = 'in';");
  start(blocked);
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(fs::exists(blockPath));
  EXPECT_EQ(Count(RunLog(), "strategy S1 changed since it ended the process with signal 11 (SIGSEGV): it runs again."),
            1u);

  // The operator removes the mark.
  mark(fingerprint);
  start(blocked);
  EXPECT_FALSE(blocked) << "a mark of the old parameters";
  std::string current;
  {
    CZaftGatewayCoreWrapper engine({});
    ASSERT_TRUE(engine.Init(project));
    current = engine.GetLogicManager()->FindDllByName(L"S1")->GetFingerprint();
    engine.Unload();
  }
  mark(current);
  start(blocked);
  EXPECT_TRUE(blocked);
  fs::remove(blockPath);
  start(blocked);
  EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace qorlogic
