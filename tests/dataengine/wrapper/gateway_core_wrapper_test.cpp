// The engine wrapper without servers: log buffer and watch log, the test periods, the single
// instance and the start-up retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/wrapper/wrapper_test_support.h"

namespace wrappertest {
namespace {

TEST_F(WrapperTest, LogBufferAppendsSavedLinesToTheDaysFileAndWatchLogLines) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9));
  platform::time::SetClock(&clock);

  m_wrapper->PrintLog(L"INFO : saved line\r\n", true);
  m_wrapper->PrintLog(L"INFO : console only\r\n", false);
  clock.AdvanceMs(2000);
  m_wrapper->PrintLog(L"ERROR: second\r\n", true);
  EXPECT_EQ(Count(L"INFO : saved line"), 1);
  EXPECT_EQ(Count(L"INFO : console only"), 1);
  EXPECT_EQ(ReadText("log/core_err_2024_03_05.log"),
            "2024-03-05 07:08:09    INFO : saved line\r\n2024-03-05 07:08:11    ERROR: second\r\n");

  EXPECT_TRUE(m_wrapper->AppendWatchLog(L"qorcore.exe start"));
  EXPECT_TRUE(m_wrapper->AppendWatchLog(L"qorcore.exe manual restart"));
  EXPECT_EQ(ReadText("qorwatch.log"),
            "2024-03-05 07:08:11 qorcore.exe start\n2024-03-05 07:08:11 qorcore.exe manual restart\n");
}

TEST_F(WrapperTest, TestPeriodsComeFromTheirOwnSectionAndKeepDefaultsOtherwise) {
  const GatewayCoreWrapper::Timing defaults;
  GatewayCoreWrapper::Timing read = GatewayCoreWrapper::ReadTiming(IniPath());
  EXPECT_EQ(read.signalCheckMs, 30000);
  EXPECT_EQ(read.vpointCheckMs, 10000);
  EXPECT_EQ(read.housekeepingMs, 3600000);
  EXPECT_EQ(read.initRetryMs, 30000);

  WriteIni({{L"testperiods",
             {{L"signalcheckms", L"25"}, {L"vpointcheckms", L"0"}, {L"housekeepingms", L"-5"}, {L"initretryms", L"7"}}},
            {L"core", {{L"housekeepingms", L"1"}}}});
  read = GatewayCoreWrapper::ReadTiming(IniPath());
  EXPECT_EQ(read.signalCheckMs, 25);
  EXPECT_EQ(read.vpointCheckMs, defaults.vpointCheckMs);
  EXPECT_EQ(read.housekeepingMs, defaults.housekeepingMs);
  EXPECT_EQ(read.initRetryMs, 7);
  EXPECT_EQ(read.instancePauseMs, defaults.instancePauseMs);
}

TEST_F(WrapperTest, SecondInstanceIsRefusedBeforeAnythingElse) {
  WriteIni({{L"testperiods", {{L"instancepausems", L"1"}}}});
  platform::files::InstanceLock running;
  ASSERT_TRUE(running.TryAcquire("qorcore"));

  EXPECT_FALSE(m_wrapper->Run(false));
  EXPECT_EQ(m_wrapper->ExitStatus(), GatewayCoreWrapper::kExitFailure);
  EXPECT_EQ(Count(L"ERROR: Another qorcore is running, Start failed.\r\n"), 1);
  EXPECT_FALSE(Printed(L"starting"));
  EXPECT_FALSE(std::filesystem::exists(Path("DBFileVersion")));
  // The error-report switch is set before the instance test.
  EXPECT_EQ(platform::registry::ReadString("Software\\Microsoft\\Windows\\Windows Error Reporting", "DontshowUI"),
            std::optional<std::string>("1"));
}

TEST_F(WrapperTest, StartUpWithoutProjectFileRetriesUntilAStopRequest) {
  WriteIni({{L"core", {{L"dbbuild", L"1"}}}, {L"testperiods", {{L"initretryms", L"1"}}}});
  m_wrapper->SetConsoleObserverForTesting([this](const std::wstring& text) {
    m_lines.push_back(text);
    if (Count(L"Try again after 30 seconds") == 3) {
      m_wrapper->StopRequest().Request(platform::signals::ConsoleEvent::kTerminate);
    }
  });

  EXPECT_FALSE(m_wrapper->Run(false));
  EXPECT_TRUE(m_wrapper->GetExitFlag());
  EXPECT_EQ(m_wrapper->ExitStatus(), 0) << "a stop request is an orderly end";
  EXPECT_EQ(Count(L"---- qorcore(2.11.5) starting ----\r\n"), 1);
  EXPECT_EQ(Count(L"INFO: Message Queue Not Exist, so use output table to send command.\r\n"), 1);
  EXPECT_EQ(Count(L"ERROR: Init Loading qordb.4db Failed, Please check file exist or valid.\r\n"), 3);
  EXPECT_EQ(Count(L"ERROR: Init Loading qordb.4db Failed, Try again after 30 seconds automatic...\r\n"), 3);
  EXPECT_TRUE(m_wrapper->GetProjectFilePath().empty());
  EXPECT_EQ(m_wrapper->GetProjectFileKind(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(Path("DBFileVersion")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Temp")));
  EXPECT_FALSE(std::filesystem::exists(Path("qorwatch.log")));
}

}  // namespace
}  // namespace wrappertest
