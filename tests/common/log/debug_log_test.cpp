#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/log/debug_log.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/common/db/schema_tables.h"

namespace {

using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

Row UnitRow(std::vector<std::string> leading) {
  leading.resize(15);
  return leading;
}

class LiveDebugLog : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    CDebugLog::ReleaseInstance();  // start from empty tables, whatever ran before
    ASSERT_TRUE(dbtest::CreateSchemaTables(m_admin, {"unit01", "unit08", "unit09"}));
    // The clock is in place before the log exists, so its writer thread measures on it too.
    platform::time::SetClock(&m_clock);
    CDebugLog::SetWriterPeriodMsForTesting(kNeverMs);
    ASSERT_TRUE(ConnectToTestDb(m_access));
    m_log = CDebugLog::GetInstance();
    m_log->SetCommonDBAccess(&m_access);
  }
  void TearDown() override {
    if (m_log) {
      m_log->SetCommonDBAccess(nullptr);
      CDebugLog::ReleaseInstance();
    }
    CDebugLog::SetWriterPeriodMsForTesting(0);
    dbtest::LiveDbTest::TearDown();
  }

  void Switch(const wchar_t* key, const wchar_t* value) { ASSERT_TRUE(m_access.WriteUnit01(key, value)); }
  void At(int hour, int minute, int second) { m_clock.Set(MakeSystemTime(2024, 3, 5, hour, minute, second)); }
  std::string LogFile(const char* name) const {
    std::string content;
    platform::files::ReadWholeFile(m_folder + "/log/" + name, content);
    return content;
  }
  std::vector<Row> Unit(const char* table) {
    return AdminRows(std::string("select * from ") + kTestDb + "." + table + " order by unitproperty01");
  }

  // A writer period the clock steps of a test never reach, so that only the test runs passes.
  static constexpr int64_t kNeverMs = int64_t{1000} * 86400 * 365 * 50;
  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 10, 0, 0)};
  CCommonDBAccess m_access;
  CDebugLog* m_log = nullptr;
};

TEST_F(LiveDebugLog, FiltersFollowTheBoard) {
  struct Case {
    const wchar_t* typeFilter;
    const wchar_t* levelFilter;
    int type;
    int level;
    bool shown;
    bool result;
  };
  const Case cases[] = {
      {L"0", L"0", 3, 2, true, true},   {L"0", L"0", 3, 1, false, false}, {L"1", L"0", 3, 1, false, false},
      {L"1", L"1", 9, 4, true, true},   {L"5", L"3", 5, 3, true, true},   {L"5", L"3", 5, 4, false, true},
      {L"5", L"3", 6, 3, false, true},  {L"5", L"3", 6, 2, true, true},   {L"1", L"3", 6, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << platform::text::WideToUtf8(c.typeFilter) << "/"
                                    << platform::text::WideToUtf8(c.levelFilter) << " type " << c.type << " level "
                                    << c.level);
    Switch(L"debugtype", c.typeFilter);
    Switch(L"debuglevel", c.levelFilter);
    ASSERT_TRUE(m_log->ReadDebugSettings());
    const std::wstring message = L"100% done %s %d\r\n";  // never used as a format
    testing::internal::CaptureStdout();
    const bool result = m_log->DebugLog(c.type, message, c.level);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, c.shown ? "100% done %s %d\r\n" : "");
  }
  EXPECT_EQ(LogFile("debug_2024_03_05.log"), "");  // debugout is off
  // Every switch is on the board, the missing ones with their defaults.
  std::wstring value;
  for (const wchar_t* key : {L"debugout", L"debug"}) {
    ASSERT_TRUE(m_access.ReadUnit01(key, value));
    EXPECT_EQ(value, L"0");
  }
}

TEST_F(LiveDebugLog, DebugFileLinesAreCp936WithCrLf) {
  Switch(L"debugtype", L"1");
  Switch(L"debuglevel", L"1");
  Switch(L"debugout", L"1");
  m_log->ReadDebugSettings();
  At(23, 59, 59);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m_log->DebugLog(4, L"\u6E29\u5EA6 ok\r\n", 1));
  m_log->WriteDebugFile(L"a\nb\n");
  m_clock.Set(MakeSystemTime(2024, 3, 6, 0, 0, 1));
  m_log->WriteDebugFile(L"next day\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LogFile("debug_2024_03_05.log"), "2024-03-05 23:59:59 - " + platform::text::WideToCp936(L"\u6E29\u5EA6") +
                                                 " ok\r\n2024-03-05 23:59:59 - a\r\nb\r\n");
  EXPECT_EQ(LogFile("debug_2024_03_06.log"), "2024-03-06 00:00:01 - next day\r\n");
}

TEST_F(LiveDebugLog, ErrorCodeLinesGoToTheFileOfTheirDay) {
  At(23, 59, 59);
  EXPECT_TRUE(m_log->SetErrCode(7, true));
  EXPECT_TRUE(m_log->SetErrCode(9, false));
  m_clock.AdvanceMs(1000);
  EXPECT_TRUE(m_log->SetErrCode(8, true));
  EXPECT_EQ(LogFile("core_err_2024_03_05.log"), "23:59:59 ErrCode::7.\r\n");
  EXPECT_EQ(LogFile("core_err_2024_03_06.log"), "00:00:00 ErrCode::8.\r\n");
}

TEST_F(LiveDebugLog, ErrorCodeReportCoversTheWholeAgeOfTheEntry) {
  Switch(L"outputerrcode", L"1");
  Switch(L"outputerrminute", L"10");
  m_log->SetErrCode(7, false);
  At(10, 0, 30);
  m_log->SetErrCode(7, false);  // one entry, with the later time
  const std::vector<Row> listed = {UnitRow({"7", "2024-03-05 10:00:30"})};
  struct Step {
    int hour, minute, second;
    bool listed;
  };
  const Step steps[] = {
      {10, 0, 30, true},  {10, 11, 29, true},   // age 10:59 still counts as 10 minutes
      {10, 11, 30, false},                      // 11 minutes
      {11, 0, 30, false}, {11, 5, 30, false},   // an hour later the entry stays old
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.hour << ":" << step.minute << ":" << step.second);
    At(step.hour, step.minute, step.second);
    m_log->RunWriterPassForTesting();
    EXPECT_EQ(Unit("unit08"), step.listed ? listed : std::vector<Row>{});
  }

  // Only exactly "1" switches the report on: the table keeps what it had.
  m_log->SetErrCode(3, false);
  Switch(L"outputerrcode", L"1 ");
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(Unit("unit08"), std::vector<Row>{});
  Switch(L"outputerrcode", L"1");
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(Unit("unit08"), (std::vector<Row>{UnitRow({"3", "2024-03-05 11:05:30"})}));
}

TEST_F(LiveDebugLog, PointErrorReportListsRecentPointErrors) {
  Switch(L"outputerrpoint", L"1");
  Switch(L"outputerrminute", L"5");
  DataPointEntry ahu;
  ahu.name = L"AHU'1_\u6E29\u5EA6";
  ahu.sourceType = L"modbus";
  DataPointEntry fan;
  fan.name = L"fan";
  fan.sourceType = L"bacnet";
  m_log->SetPointError(21, ahu);
  At(10, 3, 0);
  m_log->SetPointsError(23, {fan, ahu});
  m_log->SetNamedPointError(L"old", POINTTYPE_VPOINT, 22);
  At(10, 8, 0);
  m_log->SetNamedPointError(L"vp", POINTTYPE_VPOINT, 24);
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(Unit("unit09"), (std::vector<Row>{UnitRow({platform::text::WideToUtf8(ahu.name), "2024-03-05 10:03:00", "23", "1"}),
                                              UnitRow({"fan", "2024-03-05 10:03:00", "23", "2"}),
                                              UnitRow({"old", "2024-03-05 10:03:00", "22", "3"}),
                                              UnitRow({"vp", "2024-03-05 10:08:00", "24", "3"})}));
  EXPECT_EQ(Unit("unit08"), std::vector<Row>{});  // outputerrcode is off: unit08 is not written

  At(10, 9, 0);
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(Unit("unit09"), (std::vector<Row>{UnitRow({"vp", "2024-03-05 10:08:00", "24", "3"})}));
}

TEST_F(LiveDebugLog, QueuedRecordsAreFiledOnlyWhileDebugIsOn) {
  m_log->AddDebugRecord(L"dropped");
  m_log->RunWriterPassForTesting();  // "debug" is created as "0"
  Switch(L"debug", L"1");
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(LogFile("debug_2024_03_05.log"), "");

  m_log->AddDebugRecord(L"first");
  At(10, 0, 5);
  m_log->AddDebugRecord(L"second\r\n");
  At(10, 1, 0);
  m_log->RunWriterPassForTesting();
  m_log->RunWriterPassForTesting();  // the queue is empty now
  EXPECT_EQ(LogFile("debug_2024_03_05.log"),
            "2024-03-05 10:00:00 - first\r\n2024-03-05 10:00:05 - second\r\n\r\n");

  // Without the database the records are dropped.
  m_log->SetCommonDBAccess(nullptr);
  m_log->AddDebugRecord(L"lost");
  m_log->RunWriterPassForTesting();
  m_log->SetCommonDBAccess(&m_access);
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(LogFile("debug_2024_03_05.log").find("lost"), std::string::npos);
}

TEST_F(LiveDebugLog, WriterThreadPassesEvery61SecondsAndOnRelease) {
  // The thread started with the instance; give it the real period back and let the clock run.
  CDebugLog::SetWriterPeriodMsForTesting(0);
  Switch(L"debug", L"1");
  Switch(L"outputerrcode", L"1");
  m_log->SetErrCode(5, false);
  m_log->AddDebugRecord(L"tick");
  // On a busy machine the thread may not have begun its first period yet: the clock moves once it has.
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_log->WriterWaitCountForTesting() == 0 && std::chrono::steady_clock::now() < started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(m_log->WriterWaitCountForTesting(), 0u);
  const uint64_t before = m_log->WriterPassCountForTesting();
  m_clock.AdvanceMs(61'000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_log->WriterPassCountForTesting() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(m_log->WriterPassCountForTesting(), before);
  EXPECT_EQ(LogFile("debug_2024_03_05.log"), "2024-03-05 10:00:00 - tick\r\n");
  EXPECT_EQ(Unit("unit08"), (std::vector<Row>{UnitRow({"5", "2024-03-05 10:00:00"})}));

  // Release runs one last pass before the instance goes.
  m_log->AddDebugRecord(L"last");
  CDebugLog::ReleaseInstance();
  m_log = nullptr;
  EXPECT_EQ(LogFile("debug_2024_03_05.log"), "2024-03-05 10:00:00 - tick\r\n2024-03-05 10:01:01 - last\r\n");

  // A new instance starts with empty tables.
  CDebugLog::SetWriterPeriodMsForTesting(kNeverMs);
  m_log = CDebugLog::GetInstance();
  m_log->SetCommonDBAccess(&m_access);
  m_log->RunWriterPassForTesting();
  EXPECT_EQ(Unit("unit08"), std::vector<Row>{});
}

}  // namespace
