/*
 * Exercises the core error log with the program folder redirected to a scratch directory and a
 * fake clock in place of the real one. Each write takes its file name and time prefix from that
 * clock, so moving it across midnight shows the switch to a new file. The folder is set before the
 * clock in set-up, and both are put back afterwards because they are process-wide.
 */
#include "common/db/log_db_access.h"

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

class LogDBAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the folder name, so the tests don't read each other's log
    // files.
    m_folder = testenv::ScratchDir(std::string("log_db_access_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name())
                   .string();
    platform::files::SetProgramFolderForTesting(m_folder);
    platform::time::SetClock(&m_clock);
  }
  void TearDown() override {
    platform::time::SetClock(nullptr);
    platform::files::SetProgramFolderForTesting("");
  }
  std::string Read(const std::string& name) {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/log/" + name, content);
    return content;
  }
  std::string m_folder;
  // Two seconds before midnight: one second later is still March 5, and the jump to 00:00:01 falls
  // on March 6.
  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 23, 59, 58)};
};

TEST_F(LogDBAccess, AppendsToTheFileOfTheDay) {
  Zaftdatalink::CLogDBAccess log;  // never connected: the file needs no connection
  ASSERT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
  EXPECT_TRUE(log.WriteCoreErrLog(L"first"));
  m_clock.AdvanceMs(1000);
  EXPECT_TRUE(log.WriteCoreErrLog(L"second \u6E29\u5EA6\n"));
  EXPECT_TRUE(log.WriteCoreErrLog(L"INFO : done...\r\n"));
  m_clock.Set(MakeSystemTime(2024, 3, 6, 0, 0, 1));
  EXPECT_TRUE(log.WriteCoreErrLog(L"next day"));

  // No line break is added after a text, so "first" runs straight into the next time stamp. A lone
  // \n becomes \r\n, an existing \r\n stays as it is, and the Chinese text is stored in code page
  // 936.
  EXPECT_EQ(Read("core_err_2024_03_05.log"), "23:59:58::first23:59:59::second " +
                                                 platform::text::WideToCp936(L"\u6E29\u5EA6") +
                                                 "\r\n23:59:59::INFO : done...\r\n");
  EXPECT_EQ(Read("core_err_2024_03_06.log"), "00:00:01::next day");
}

TEST_F(LogDBAccess, UnwritableFolderDropsTheText) {
  platform::files::SetProgramFolderForTesting(m_folder + "/missing/deeper");
  Zaftdatalink::CLogDBAccess log;
  // The result is true although the text is lost, so callers can't use it to detect a failed
  // write.
  EXPECT_TRUE(log.WriteCoreErrLog(L"lost"));
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/missing"));
}

}  // namespace
