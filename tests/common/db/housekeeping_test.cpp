// The monthly warning archive and the repair of missing midnight history rows.
#include "common/db/housekeeping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/table_names.h"
#include "platform/console/console.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/common/db/warning_tables.h"

namespace {

std::vector<std::string>& Printed() {
  static std::vector<std::string> lines;
  return lines;
}
void Collect(std::string_view text) { Printed().emplace_back(text); }

using dbtest::kNull;
using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

constexpr char kAllColumns[] =
    "time, code, info, level, endtime, confirmed, confirmeduser, bindpointname, id, ruleId, OfPosition, ofSystem,"
    " ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02, unitproperty03, unitproperty04,"
    " unitproperty05, confirmRemark, confirmOpTime, ignoreStatus, ignoreUser, ignoreRemark, ignoreOpTime,"
    " ignoreToTime, closeStatus, closeUser, closeRemark, closeOpTime";

class LiveHousekeeping : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    platform::console::SetEnabled(false);
    platform::time::SetClock(&m_clock);
    for (const std::string& sql : dbtest::WarningTableStatements(kTestDb)) Admin(sql);
    ASSERT_TRUE(ConnectToTestDb(m_access));
  }
  void TearDown() override {
    platform::console::SetEnabled(true);
    dbtest::LiveDbTest::TearDown();
  }

  static std::string T(const std::string& table) { return std::string(kTestDb) + "." + table; }
  // A warning row with every column set, told apart by id and time.
  void InsertFullRow(int id, const std::string& time) {
    const std::string n = std::to_string(id);
    Admin("insert into " + T("warningrecord") + " (" + kAllColumns + ") values ('" + time + "', 5, 'info " + n +
          "', 2, '" + time + "', 1, 'op" + n + "', 'P" + n + "', " + n + ", 7" + n +
          ", 'pos', 'sys', 'dep', 'grp', 'tag', 'detail " + n +
          "', 'u1', 'u2', 'u3', 'u4', 'u5', 'seen', '2024-01-02 03:04:05', 1, 'ign', 'ign remark', "
          "'2024-01-03 00:00:00', '2024-01-04 00:00:00', 1, 'closer', 'fixed', '2024-01-05 06:07:08')");
  }
  // A row as the warning writer leaves it: the later columns NULL.
  void InsertSparseRow(int id, const std::string& time) {
    Admin("insert into " + T("warningrecord") + " (time, info, endtime, id, ruleId) values ('" + time +
          "', 'sparse', '" + time + "', " + std::to_string(id) + ", 1)");
  }
  std::vector<Row> RowsOf(const std::string& table) {
    return AdminRows(std::string("select ") + kAllColumns + " from " + T(table) + " order by id");
  }
  std::string Count(const std::string& table) { return AdminValue("select count(*) from " + T(table)); }

  FakeClock m_clock{MakeSystemTime(2024, 4, 10, 12, 0, 0)};
  CCommonDBAccess m_access;
};

TEST_F(LiveHousekeeping, PastMonthsMoveIntoTheirArchiveTablesWithEveryColumn) {
  InsertFullRow(1, "2024-03-05 08:00:00");
  InsertSparseRow(2, "2024-03-20 10:00:00");
  InsertFullRow(3, "2024-03-31 23:59:59");  // last second of the previous month
  InsertFullRow(4, "2024-02-29 12:00:00");
  InsertFullRow(5, "2023-03-10 12:00:00");  // same month number, other year
  InsertFullRow(6, "2024-04-01 00:00:00");  // current month: stays
  InsertFullRow(7, "2014-03-15 00:00:00");  // more than 3650 days back: stays
  const std::vector<Row> before = RowsOf("warningrecord");

  ASSERT_TRUE(Zaftdatalink::CheckAndSaveWarningRecord(m_access));
  EXPECT_EQ(RowsOf("warningrecord"), (std::vector<Row>{before[5], before[6]}));
  Row sparse = before[1];
  sparse[15] = "";  // infodetail refuses NULL in the archive: its default
  for (int i = 16; i <= 21; ++i) sparse[i] = "";
  for (int i : {10, 11, 12, 13, 14}) sparse[i] = "";
  EXPECT_EQ(RowsOf("warningrecord_2024_03"), (std::vector<Row>{before[0], sparse, before[2]}));
  EXPECT_EQ(sparse[22], kNull);  // a NULL operation time stays NULL
  EXPECT_EQ(RowsOf("warningrecord_2024_02"), (std::vector<Row>{before[3]}));
  EXPECT_EQ(RowsOf("warningrecord_2023_03"), (std::vector<Row>{before[4]}));

  // A second run finds nothing more to move.
  ASSERT_TRUE(Zaftdatalink::CheckAndSaveWarningRecord(m_access));
  EXPECT_EQ(Count("warningrecord_2024_03"), "3");
  EXPECT_EQ(Count("warningrecord"), "2");
}

TEST_F(LiveHousekeeping, AFailedArchiveRunIsCompletedWithoutDuplicates) {
  InsertFullRow(1, "2023-03-10 12:00:00");
  InsertFullRow(2, "2024-02-29 12:00:00");
  InsertFullRow(3, "2024-03-05 08:00:00");
  // February's archive table exists with a layout the rows cannot go into.
  Admin("create table " + T("warningrecord_2024_02") + " (x int)");

  EXPECT_FALSE(Zaftdatalink::CheckAndSaveWarningRecord(m_access));
  EXPECT_EQ(Count("warningrecord_2023_03"), "1");  // moved before the failure
  EXPECT_EQ(Count("warningrecord_2024_02"), "0");
  EXPECT_EQ(AdminRows("select id from " + T("warningrecord") + " order by id"), (std::vector<Row>{{"2"}, {"3"}}));

  Admin("drop table " + T("warningrecord_2024_02"));
  ASSERT_TRUE(Zaftdatalink::CheckAndSaveWarningRecord(m_access));
  EXPECT_EQ(Count("warningrecord_2023_03"), "1");
  EXPECT_EQ(Count("warningrecord_2024_02"), "1");
  EXPECT_EQ(Count("warningrecord_2024_03"), "1");
  EXPECT_EQ(Count("warningrecord"), "0");
}

// The engine was down over midnight: the day and minute tables of today and the hour table of the
// month lack their rows; a repair writes them once and the next run finds everything in place.
TEST_F(LiveHousekeeping, MissingMidnightRowsAreWrittenOnce) {
  m_clock.Set(MakeSystemTime(2024, 3, 15, 1, 0, 0));
  auto minuteRows = [&](const SystemTime& day, const std::vector<Row>& rows) {
    ASSERT_TRUE(m_access.CreateHistoryTable(2, day));
    for (const Row& row : rows) {
      Admin("insert into " + T(Zaftdatalink::GetHistoryTableName(2, day)) + " values ('" + row[0] + "', '" + row[1] +
            "', '" + row[2] + "')");
    }
  };
  minuteRows(MakeSystemTime(2024, 3, 14),
             {{"2024-03-14 10:00:00", "A", "1"}, {"2024-03-14 23:00:00", "A", "2"}, {"2024-03-14 12:00:00", "B", "b"}});
  minuteRows(MakeSystemTime(2024, 2, 29), {{"2024-02-29 23:00:00", "A", "9"}});
  ASSERT_TRUE(m_access.CreateHistoryTable(6, MakeSystemTime(2024, 3, 14)));
  Admin("insert into " + T("historydata_day_2024") +
        " values ('2024-03-14 00:00:00', 'A', '0'), ('2024-03-13 00:00:00', 'A', '0')");

  EXPECT_TRUE(Zaftdatalink::CheckAndRepairHistoryDataTableHealthy(m_access));
  EXPECT_EQ(AdminRows("select time, pointname, value from " + T("historydata_day_2024") +
                      " where time = '2024-03-15 00:00:00' order by pointname"),
            (std::vector<Row>{{"2024-03-15 00:00:00", "A", "2"}, {"2024-03-15 00:00:00", "B", "b"}}));
  EXPECT_EQ(
      AdminRows("select time, pointname, value from " + T("historydata_minute_2024_03_15") + " order by pointname"),
      (std::vector<Row>{{"2024-03-15 00:00:00", "A", "2"}, {"2024-03-15 00:00:00", "B", "b"}}));
  EXPECT_EQ(AdminRows("select time, pointname, value from " + T("historydata_hour_2024_03")),
            (std::vector<Row>{{"2024-03-01 00:00:00", "A", "9"}}));
  // Yesterday's minute table has no midnight row either, but the day before it left no values.
  EXPECT_EQ(Count("historydata_minute_2024_03_14"), "3");

  m_clock.Set(MakeSystemTime(2024, 3, 15, 2, 0, 0));
  EXPECT_TRUE(Zaftdatalink::CheckAndRepairHistoryDataTableHealthy(m_access));
  EXPECT_EQ(Count("historydata_day_2024"), "4");
  EXPECT_EQ(Count("historydata_minute_2024_03_15"), "2");
  EXPECT_EQ(Count("historydata_hour_2024_03"), "1");
}

// Missing midnight rows are reported as lost only when the day before left values that were carried
// over; a new database, where nothing ran before, has nothing to report.
TEST_F(LiveHousekeeping, OnlyRowsThatWereReallyMissingAreReportedAsLost) {
  platform::console::SetSinkForTesting(&Collect);
  Printed().clear();
  m_clock.Set(MakeSystemTime(2024, 3, 15, 1, 0, 0));
  EXPECT_TRUE(Zaftdatalink::CheckAndRepairHistoryDataTableHealthy(m_access));
  EXPECT_EQ(Printed(), std::vector<std::string>{});

  ASSERT_TRUE(m_access.CreateHistoryTable(2, MakeSystemTime(2024, 3, 14)));
  Admin("insert into " + T(Zaftdatalink::GetHistoryTableName(2, MakeSystemTime(2024, 3, 14))) +
        " values ('2024-03-14 23:00:00', 'A', '2')");
  EXPECT_TRUE(Zaftdatalink::CheckAndRepairHistoryDataTableHealthy(m_access));
  platform::console::SetSinkForTesting(nullptr);
  EXPECT_EQ(Printed(), (std::vector<std::string>{"History data lost in d1 table today, patched.\r\n",
                                                 "History data lost in m1 today, patched.\r\n"}));
}

}  // namespace
