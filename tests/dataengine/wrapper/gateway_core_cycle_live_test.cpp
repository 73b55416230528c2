// The main loop of the engine wrapper against the live servers: value cycles in site and
// simulation mode, the restart signals, the virtual-point requests, the housekeeping period and
// the project-file transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/db/realtime_data_entry.h"
#include "common/point/data_point_manager.h"
#include "common/point/memory_link.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/ole_date_time.h"
#include "tests/dataengine/filetransfer/transfer_test_support.h"
#include "tests/dataengine/wrapper/wrapper_test_support.h"

namespace wrappertest {
namespace {

using platform::text::Utf8ToWide;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;

// Runs main-loop cycles until done() holds; false when it still does not after timeoutMs.
template <class Done>
bool CycleUntil(GatewayCoreWrapper& wrapper, Done done, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wrapper.RunCycle();
  }
  return true;
}

class LiveWrapperCycleTest : public LiveWrapperTest {
 protected:
  void SetUp() override {
    LiveWrapperTest::SetUp();
    if (HasFatalFailure()) return;
    BuildDatabase();
  }

  // Starts the engine with virtual points vp_a and vp_b, a 1 ms loop and no set-value delay.
  void Start(const IniContent& extra = {}) {
    IniContent ini{{L"core", {{L"interval", L"1"}}}, {L"zaftgateway", {{L"delaywhenstart", L"0"}}}};
    for (const auto& [section, keys] : extra) {
      for (const auto& [key, value] : keys) ini[section][key] = value;
    }
    WriteIni(ini);
    WriteProject({"vp_a", "vp_b"});
    NewWrapper();
    ASSERT_TRUE(InitWrapper());
  }

  void Output(const std::string& name, const std::string& value) {
    Admin(std::string("replace into ") + kTestDb + ".realtimedata_output (pointname, pointvalue) values ('" + name +
          "', '" + value + "')");
  }
  std::string OutputCount() { return AdminValue(std::string("select count(*) from ") + kTestDb + ".realtimedata_output"); }
  void VPointRequest(const std::string& add, const std::string& remove) {
    Admin(std::string("delete from ") + kTestDb + ".unit01 where unitproperty01 = 'vpoint_add_del'");
    Admin(std::string("insert into ") + kTestDb +
          ".unit01 (unitproperty01, unitproperty02, unitproperty03) values ('vpoint_add_del', '" + add + "', '" +
          remove + "')");
  }
  void SetUnit01(const std::string& key, const std::string& value) {
    Admin(std::string("delete from ") + kTestDb + ".unit01 where unitproperty01 = '" + key + "'");
    Admin(std::string("insert into ") + kTestDb + ".unit01 (unitproperty01, unitproperty02) values ('" + key + "', '" +
          value + "')");
  }
  bool HasPoint(const std::wstring& name) {
    return !m_wrapper->GetCore()->GetPointManager()->GetEntry(name).GetPointName().empty();
  }
};

TEST_F(LiveWrapperCycleTest, FirstCycleDiscardsWaitingWritesAndLaterOnesReachThePoints) {
  Start();
  Output("vp_a", "5");
  m_wrapper->RunCycle();
  EXPECT_EQ(OutputCount(), "0");
  EXPECT_FALSE(Printed(L"Core will enable set value"));

  Output("vp_b", "7");
  ASSERT_TRUE(CycleUntil(*m_wrapper, [this] { return InputTable()["vp_b"] == "7"; }));
  EXPECT_NE(InputTable()["vp_a"], "5");
  EXPECT_EQ(m_wrapper->GetInputFailures(), 0);

  // With a set-value delay, requests are thrown away while it runs.
  Start({{L"zaftgateway", {{L"delaywhenstart", L"15"}}}});
  m_wrapper->RunCycle();
  Output("vp_a", "9");
  m_wrapper->RunCycle();
  EXPECT_EQ(OutputCount(), "0");
  EXPECT_EQ(Count(L"INFO : Core will enable set value after 15 seconds.\r\n") +
                Count(L"INFO : Core will enable set value after 14 seconds.\r\n"),
            2);
  EXPECT_NE(InputTable()["vp_a"], "9");
}

TEST_F(LiveWrapperCycleTest, RecordThreadRunsForADtuEngineInSiteModeOnly) {
  const struct {
    const char* dtuType;
    const wchar_t* siteMode;
    bool recordThread;
  } cases[] = {{"4", L"1", true}, {"3", L"1", false}, {"4", L"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "DTUType " << c.dtuType << " site " << c.siteMode);
    SetUnit01("DTUType", c.dtuType);
    SetUnit01("sitemode", platform::text::WideToUtf8(c.siteMode));
    Start({{L"core", {{L"sitemode", c.siteMode}}}});
    EXPECT_EQ(m_wrapper->GetCore()->GetDataLinkManager()->IsRecordThreadRunning(), c.recordThread);
  }
}

TEST_F(LiveWrapperCycleTest, SimulationTakesTheValuesFromTheInputTable) {
  SetUnit01("sitemode", "0");
  Start({{L"core", {{L"sitemode", L"0"}}}});
  ASSERT_EQ(m_wrapper->GetCore()->GetSiteMode(), 0);
  EXPECT_EQ(Count(L"INFO : Init Engine(Simulation Mode)...\r\n"), 1);

  Admin(std::string("update ") + kTestDb + ".realtimedata_input set pointvalue = '42' where pointname = 'vp_a'");
  const OleDateTime before = OleDateTime::GetCurrentTime();
  m_wrapper->RunCycle();
  CZAFTDataLinkManager::Entries latest;
  m_wrapper->GetCore()->GetDataLinkManager()->CopyLatestValues(latest);
  ASSERT_EQ(latest.size(), 2u);
  for (const auto& row : latest) {
    SCOPED_TRACE(row.m_name);
    const OleDateTimeSpan age = OleDateTime(row.m_time) - before;
    EXPECT_GE(age.GetTotalSeconds(), -1.0);
    EXPECT_LE(age.GetTotalSeconds(), 5.0);
    if (row.m_name == "vp_a") {
      EXPECT_EQ(row.m_value, L"42");
    }
  }
  EXPECT_EQ(InputTable()["vp_a"], "42");
  // The rows go to the point buffer: point_value_buffer keeps the value the other tool wrote.
  CZAFTDataLinkManager* manager = m_wrapper->GetCore()->GetDataLinkManager();
  const CZAFTDataLinkManager::Entries buffered = manager->CopyPointBufferEntries();
  EXPECT_TRUE(std::any_of(buffered.begin(), buffered.end(),
                          [](const auto& row) { return row.m_name == "vp_a" && row.m_value == L"42"; }));
  ASSERT_TRUE(manager->UpdatePointBuffer());
  EXPECT_EQ(AdminValue(std::string("select pointvalue from ") + kTestDb +
                       ".point_value_buffer where pointname = 'vp_a'"),
            "42");

  // A virtual point added in simulation gets its own input row at once.
  VPointRequest("vp_sim", "0");
  m_wrapper->CheckVPointCommands(OleDateTime::GetCurrentTime());
  EXPECT_EQ(InputTable()["vp_sim"], "0");
}

// The signal checks of one 30 s pass, one case after another on the same engine.
TEST_F(LiveWrapperCycleTest, SignalChecksRestartOnlyWhenAsked) {
  Start();
  struct Step {
    const char* name;
    const char* key;
    const char* value;
    const wchar_t* iniSiteMode;
    bool restarts;
    int siteModeAfter;
  };
  const Step steps[] = {
      {"reset 2", "reset", "2", L"1", false, 1},
      {"board simulation, ini site", "sitemode", "0", L"1", false, 1},
      {"reset 1", "reset", "1", L"1", true, 1},
      {"both simulation", "sitemode", "0", L"0", true, 0},
      {"board site again", "sitemode", "1", L"0", true, 1},
  };
  int restarts = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    WriteIni({{L"core", {{L"sitemode", step.iniSiteMode}}}});
    SetUnit01(step.key, step.value);
    m_lines.clear();
    m_wrapper->ExpireTimersForTesting();
    m_wrapper->RunCycle();
    if (step.restarts) ++restarts;
    EXPECT_EQ(Count(L"INFO : Core restarted, initializing...\r\n\r\n"), step.restarts ? 1 : 0);
    EXPECT_EQ(Count(L"engine started successfully!"), step.restarts ? 1 : 0);
    ASSERT_NE(m_wrapper->GetCore(), nullptr);
    EXPECT_EQ(m_wrapper->GetCore()->GetSiteMode(), step.siteModeAfter);
    EXPECT_EQ(Unit01("corestatus"), "free");
  }
  EXPECT_EQ(Unit01("reset"), "0");
  // The reset's request to the logic engine survives the engine's stop.
  EXPECT_EQ(Unit01("resetlogic"), "1");
  const std::string watch = ReadText("qorwatch.log");
  const std::string restart = platform::files::ProgramFileName() + " manual restart\n";
  EXPECT_NE(watch.find(restart), std::string::npos);
  EXPECT_EQ(watch.find(restart), watch.rfind(restart));
}

TEST_F(LiveWrapperCycleTest, ResetLinesComeInOrderAndAFailedRestartIsRetried) {
  Start({{L"testperiods", {{L"initretryms", L"1"}}}});
  // The restart finds a project file without points until the first retry puts the real one back.
  const std::string good = ReadText("qordb.s3db");
  WriteProject({}, "qordb.s3db");
  m_wrapper->SetConsoleObserverForTesting([this, good](const std::wstring& text) {
    m_lines.push_back(text);
    if (text.find(L"Try again after 30 seconds") != std::wstring::npos) {
      ASSERT_TRUE(platform::files::WriteWholeFile(Path("qordb.s3db"), good));
    }
  });
  SetUnit01("reset", "1");
  m_wrapper->ExpireTimersForTesting();
  m_wrapper->RunCycle();

  const int reset = IndexOf(L"INFO : Reset Signal Recved, Restarting...\r\n");
  const int unload = IndexOf(L"INFO : Start Unloading Logic Threads...\r\n", reset);
  const int exitCore = IndexOf(L"INFO : Exit DataEngineCore...\r\n", unload);
  const int disconnect = IndexOf(L"INFO : Disconnect Database for Logic...\r\n", exitCore);
  const int restarted = IndexOf(L"INFO : Core restarted, initializing...\r\n\r\n", disconnect);
  const int empty = IndexOf(L"ERROR: qordb.4db Points List Empty.\r\n", restarted);
  const int retry = IndexOf(L"ERROR: Init Loading qordb.4db Failed, Try again after 30 seconds automatic...\r\n", empty);
  const int started = IndexOf(L"engine started successfully!", retry);
  EXPECT_GE(reset, 0);
  EXPECT_GT(unload, reset);
  EXPECT_GT(exitCore, unload);
  EXPECT_GT(disconnect, exitCore);
  EXPECT_GT(restarted, disconnect);
  EXPECT_GT(empty, restarted);
  EXPECT_GT(retry, empty);
  EXPECT_GT(started, retry);
  EXPECT_EQ(Count(L"Try again after 30 seconds"), 1);
  ASSERT_NE(m_wrapper->GetCore(), nullptr);
  EXPECT_EQ(Unit01("pointcount"), "2");
  EXPECT_EQ(Unit01("corestatus"), "free");
  EXPECT_FALSE(m_wrapper->GetExitFlag());
}

TEST_F(LiveWrapperCycleTest, VirtualPointRequestsAddAndRemovePoints) {
  Start();
  // The 10 s task runs in the first cycle.
  VPointRequest("vp_new,vp_a", "0");
  m_wrapper->RunCycle();
  EXPECT_EQ(Count(L"Point VPoint Add Command Recved, Start Add\r\n"), 1);
  EXPECT_EQ(Count(L"Adding VPoint: vp_new\r\n"), 1);
  EXPECT_FALSE(Printed(L"Adding VPoint: vp_a"));
  EXPECT_EQ(Unit01("vpoint_add_del"), "<missing>");
  EXPECT_TRUE(HasPoint(L"vp_new"));
  std::wstring value;
  EXPECT_TRUE(m_wrapper->GetCore()->GetDataLinkManager()->GetMemoryLink()->GetValueText(L"vp_new", value));
  EXPECT_EQ(AdminValue(std::string("select pointvalue from ") + kTestDb +
                       ".point_value_buffer where pointname = 'vp_new'"),
            "0");
  // In site mode the engine brings the new point into the input table.
  EXPECT_TRUE(CycleUntil(*m_wrapper, [this] { return InputTable().count("vp_new") == 1; }));

  struct Case {
    const char* add;
    const char* remove;
    const wchar_t* printed;  // nullptr: nothing at all
    bool rowStays;
    bool vpNewAfter;
  };
  const Case cases[] = {
      {"0", "0", nullptr, true, true},
      {"", "", nullptr, true, true},
      {"0", "absent", L"Point VPoint Remove Command Recved", false, true},
      {"0", "vp_new", L"Removing VPoint: vp_new\r\n", false, false},
      {"vp_new", "", L"Adding VPoint: vp_new\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "add '" << c.add << "' remove '" << c.remove << "'");
    VPointRequest(c.add, c.remove);
    m_lines.clear();
    m_wrapper->CheckVPointCommands(OleDateTime::GetCurrentTime());
    if (c.printed == nullptr) {
      EXPECT_TRUE(m_lines.empty());
    } else {
      EXPECT_EQ(Count(c.printed), 1);
    }
    EXPECT_EQ(Unit01("vpoint_add_del") != "<missing>", c.rowStays);
    EXPECT_EQ(HasPoint(L"vp_new"), c.vpNewAfter);
  }
  EXPECT_FALSE(Printed(L"Removing VPoint: absent"));
}

TEST_F(LiveWrapperCycleTest, HousekeepingRunsAtStartAndAgainAfterItsPeriod) {
  Start({{L"testperiods", {{L"housekeepingms", L"3000"}}}});
  const auto record = [this](const std::string& name, int hoursAgo) {
    const OleDateTime time = OleDateTime::GetCurrentTime() - OleDateTimeSpan(0, hoursAgo, 0, 0);
    Admin(std::string("insert into ") + kTestDb + ".logic_output_point_record (logicname, pointtime, pointname) values "
          "('logic', '" + platform::text::WideToUtf8(DateTimeToWideText(time)) + "', '" + name + "')");
  };
  const auto names = [this] {
    std::string all;
    for (const auto& row : AdminRows(std::string("select pointname from ") + kTestDb +
                                     ".logic_output_point_record order by pointname")) {
      all += row[0] + " ";
    }
    return all;
  };
  record("old1", 5);
  record("new1", 1);
  m_wrapper->RunCycle();
  EXPECT_EQ(Count(L"Check And Save WarningRecord Start\r\n"), 1);
  EXPECT_EQ(Count(L"Check And Save WarningRecord Finish\r\n"), 1);
  EXPECT_EQ(names(), "new1 ");

  record("old2", 6);
  m_wrapper->RunCycle();
  EXPECT_EQ(names(), "new1 old2 ");
  ASSERT_TRUE(CycleUntil(*m_wrapper, [&] { return Count(L"Check And Save WarningRecord Start\r\n") == 2; }));
  EXPECT_EQ(names(), "new1 ");
}

TEST_F(LiveWrapperCycleTest, ReceivedProjectFileIsInstalledAndLoaded) {
  Start();
  const std::string oldBytes = ReadText("qordb.s3db");
  CCoreFileTransfer* listener = m_wrapper->GetDownloadTransfer();
  ASSERT_NE(listener, nullptr);
  CCoreFileTransfer::Timing timing;
  timing.successPauseMs = 0;
  listener->SetTiming(timing);
  ASSERT_TRUE(listener->WaitUntilListening(1, 30000));

  std::filesystem::create_directories(Path("sender"));
  WriteProject({"vp_x", "vp_y", "vp_z"}, "sender/new.s3db");
  const std::string newBytes = ReadText("sender/new.s3db");
  ASSERT_TRUE(transfertest::SendToLoopback(listener->GetListenPort(), newBytes));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listener->IsReceived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listener->IsReceived());

  m_wrapper->ExpireTimersForTesting();
  m_wrapper->RunCycle();
  EXPECT_EQ(Count(L"INFO : DB File Changed, core is restarting...\r\n"), 1);
  EXPECT_EQ(Count(L"INFO : Core restarted, initializing...\r\n"), 1);
  EXPECT_EQ(Unit01("filerecved"), "finish");
  EXPECT_EQ(Unit01("pointcount"), "3");
  EXPECT_EQ(ReadText("qordb.s3db"), newBytes);
  EXPECT_EQ(ReadText("DBFileVersion/qordb.s3db"), oldBytes);
  EXPECT_EQ(m_wrapper->GetProjectFilePath(), Utf8ToWide(Path("qordb.s3db")));
  EXPECT_EQ(m_wrapper->GetProjectFileKind(), 1);
  ASSERT_NE(m_wrapper->GetDownloadTransfer(), nullptr);
  EXPECT_FALSE(m_wrapper->GetDownloadTransfer()->IsReceived());
  EXPECT_TRUE(m_wrapper->GetDownloadTransfer()->WaitUntilListening(1, 30000));
  EXPECT_TRUE(HasPoint(L"vp_y"));
}

TEST_F(LiveWrapperCycleTest, UploadRequestSendsTheProjectFileOnce) {
  transfertest::OneShotReceiver receiver;
  WriteIni({{L"core", {{L"interval", L"1"}}}});
  WriteProject({"vp_a"});
  NewWrapper();
  m_wrapper->SetTransferPortsForTesting(0, 0, receiver.Port());
  ASSERT_TRUE(InitWrapper());

  SetUnit01("uploadip", "127.0.0.1");
  m_wrapper->CheckUploadRequest();
  std::string bytes;
  ASSERT_TRUE(receiver.Receive(10000, bytes));
  EXPECT_EQ(bytes, ReadText("qordb.s3db"));
  EXPECT_EQ(Unit01("uploadip"), "");
  EXPECT_FALSE(Printed(L"restarting"));
}

}  // namespace
}  // namespace wrappertest
