// The data-access object without a database: the log switch, its own error-log lines and a
// connect that fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/db/database_session.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::MakeSystemTime;

// Checks the data-access object through the text it writes to the day's error file and through its
// return values, with no database behind it. The fixture swaps process-wide settings for a scratch
// folder, a fake clock standing at 10:15:07 and a 10 ms retry pause, so whole log files can be
// compared exactly.
class ZaftDataAccessOffline : public testing::Test {
 protected:
  // The folder, clock and pause are set before the object is built, so its constructor already
  // runs under them.
  void SetUp() override {
    platform::console::SetEnabled(false);
    m_folder = testenv::ScratchDir("zaft_data_access_offline").string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::time::SetClock(&m_clock);
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    m_access = std::make_unique<CZAFTDataAccess>();
  }

  // The object goes first, while the fake clock and scratch folder still apply. The clock pointer
  // must be cleared here because m_clock dies with the fixture, and the static settings would
  // carry over into later tests.
  void TearDown() override {
    m_access.reset();
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  // The day's core error file, decoded from code page 936 ("" when missing).
  std::wstring DayLog() const {
    std::string bytes;
    // The result is ignored on purpose: a missing file leaves bytes empty. The name carries the
    // fake clock's date.
    platform::files::ReadWholeFile(m_folder + "/log/core_err_2031_05_06.log", bytes);
    return platform::text::Cp936ToWide(bytes);
  }

  platform::time::FakeClock m_clock{MakeSystemTime(2031, 5, 6, 10, 15, 7)};
  std::string m_folder;
  std::unique_ptr<CZAFTDataAccess> m_access;
};

TEST_F(ZaftDataAccessOffline, LogSwitchGatesWriteLog) {
  EXPECT_TRUE(m_access->IsLogEnabled(0, L""));
  EXPECT_TRUE(m_access->WriteLog(L"pump 泵 stopped\n"));
  const std::wstring written = DayLog();
  // The "\n" passed in is stored as "\r\n".
  EXPECT_EQ(written, L"10:15:07::pump 泵 stopped\r\n");

  EXPECT_FALSE(m_access->WriteLog(L"")) << "an empty text is not written";
  m_access->SetLogEnabled(false);
  EXPECT_FALSE(m_access->IsLogEnabled(3, L"any"));
  EXPECT_FALSE(m_access->WriteLog(L"suppressed"));
  EXPECT_EQ(DayLog(), written);

  m_access->SetLogEnabled(true);
  EXPECT_TRUE(m_access->WriteLog(L"again"));
  // No line end is added to a text without one. Comparing the whole file also shows that the
  // refused calls left nothing behind.
  EXPECT_EQ(DayLog(), written + L"10:15:07::again");
}

TEST_F(ZaftDataAccessOffline, WriteErrLogUsesTheGivenTimeAndEndsWithAPeriod) {
  m_access->WriteErrLog(platform::time::OleDateTime(2031, 5, 6, 23, 59, 58), L"first");
  // The date passed in picks the file, so two seconds past midnight starts a new one although the
  // clock still says 6 May.
  m_access->WriteErrLog(platform::time::OleDateTime(2031, 5, 7, 0, 0, 1), L"next day");
  EXPECT_EQ(DayLog(), L"23:59:58::first.\r\n");
  std::string bytes;
  ASSERT_TRUE(platform::files::ReadWholeFile(m_folder + "/log/core_err_2031_05_07.log", bytes));
  EXPECT_EQ(bytes, "00:00:01::next day.\r\n");
}

TEST_F(ZaftDataAccessOffline, FailedConnectReportsAndLeavesEverythingIdle) {
  DBConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;  // nothing listens there: the connect is refused at once
  m_access->SetConnectionSettings(settings);

  EXPECT_FALSE(m_access->ConnectDatabases());
  EXPECT_EQ(DayLog(),
            L"10:15:07::INFO: Connect MySQL RealTime DB ...！.\r\n"
            L"10:15:07::ERROR: Connect MySQL RealTime DB Failed！.\r\n");

  // No worker: nothing is cached, so every value operation answers false.
  m_clock.AdvanceMs(CZAFTDataAccess::kRefreshPeriodMs * 3);
  // Three refresh periods have passed on the fake clock, so a count of 0 shows that no refresh
  // ran.
  EXPECT_EQ(m_access->GetRefreshCount(), 0u);
  std::wstring text = L"untouched";
  EXPECT_FALSE(m_access->GetStringValue(L"AHU_1", text));
  EXPECT_EQ(text, L"untouched");
  EXPECT_FALSE(m_access->SetStringValue(L"AHU_1", L"1"));
  EXPECT_FALSE(m_access->IsPointExist(L"AHU_1"));
  // Stopping must also return when the connect has failed.
  m_access->StopWorkerThread();
}

}  // namespace
