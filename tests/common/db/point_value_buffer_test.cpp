/*
 * Checks the reads, inserts, updates and deletes of point_value_buffer against a live server. Two
 * sessions under test work on a table made anew for each test, while the fixture's administrator
 * session prepares data and looks at the outcome independently. A fake clock supplies the row time
 * of updates and the name of the hourly error file. Some tests add a primary key or a slow trigger
 * to provoke refused rows and lost connections. The thread that kills a connection borrows the
 * administrator session, so it has to be joined before the test uses that session again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/realtime_db_access.h"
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
using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;

const std::wstring kChineseValue = L"\u6E29\u5EA6 25.5\u00B0C";

class LivePointValueBuffer : public dbtest::LiveDbTest {
 protected:
  // The base set-up comes first because it provides the database and the administrator session
  // that creates the table. The clock is fixed before the sessions under test connect.
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    ASSERT_TRUE(dbtest::CreateSchemaTables(m_admin, {"point_value_buffer"}));
    platform::time::SetClock(&m_clock);
    ASSERT_TRUE(ConnectToTestDb(m_common));
    ASSERT_TRUE(ConnectToTestDb(m_realtime));
  }
  static std::string Table() { return std::string(kTestDb) + ".point_value_buffer"; }
  std::vector<Row> AllRows() { return AdminRows("select * from " + Table() + " order by pointname, time"); }

  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 10, 0, 0)};
  CCommonDBAccess m_common;
  CRealTimeDBAccess m_realtime;
};

TEST_F(LivePointValueBuffer, UpdateInsertsNewPointsAndChangesOnlyTheValueOfKnownOnes) {
  // The quote and the backslash in the name would break the statement or miss the row if they
  // weren't escaped in both the insert and the later update.
  ASSERT_TRUE(m_realtime.UpdatePointValueBuffer(CRealTimeDataEntry({}, "o'neil\\pump", L"1")));
  m_clock.Set(MakeSystemTime(2024, 3, 5, 11, 30, 0));
  ASSERT_TRUE(m_realtime.UpdatePointValueBuffer(CRealTimeDataEntry({}, "o'neil\\pump", kChineseValue)));
  ASSERT_TRUE(m_realtime.UpdatePointValueBuffer(CRealTimeDataEntry({}, "fan", L"0")));
  // The pump row keeps its insert time of 10:00 although its value changed at 11:30; the fan row,
  // new at 11:30, carries that time. Rows come sorted by name, so fan is first.
  EXPECT_EQ(AllRows(), (std::vector<Row>{{"2024-03-05 11:30:00", "fan", "0"},
                                         {"2024-03-05 10:00:00", "o'neil\\pump",
                                          platform::text::WideToUtf8(kChineseValue)}}));

  Admin("drop table " + Table());
  EXPECT_FALSE(m_realtime.UpdatePointValueBuffer(CRealTimeDataEntry({}, "fan", L"1")));
}

TEST_F(LivePointValueBuffer, InsertedRowsReadBackByName) {
  // An empty list counts as a failure here, unlike in the delete, where it is a success.
  EXPECT_FALSE(m_common.InsertPointValueBuffer({}));
  const std::vector<CRealTimeDataEntry> entries = {
      {MakeSystemTime(2024, 1, 2, 3, 4, 5), "AHU'1", kChineseValue},
      {MakeSystemTime(2024, 1, 2, 3, 4, 6), "AHU2", L"5.0"},
      {MakeSystemTime(2024, 1, 2, 3, 4, 7), "AHU2", L"6"},  // a later row of the same name wins
  };
  ASSERT_TRUE(m_common.InsertPointValueBuffer(entries));
  // The table has no key at this point, so both AHU2 rows are stored; they merge only when read
  // into the map.
  EXPECT_EQ(AllRows().size(), 3u);

  std::map<std::string, CRealTimeDataEntry> values;
  // An entry whose name isn't in the table shows that reading merges into the map instead of
  // clearing it first.
  values["kept"] = CRealTimeDataEntry(MakeSystemTime(2020, 1, 1), "kept", L"x");
  ASSERT_TRUE(m_common.ReadPointValueBuffer(values));
  // Three rows give two names, AHU'1 and AHU2, which together with the kept entry make three.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values["AHU'1"].GetValue(), kChineseValue);
  EXPECT_EQ(values["AHU'1"].GetPointName(), "AHU'1");
  EXPECT_EQ(values["AHU'1"].GetTime(), MakeSystemTime(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(values["AHU2"].GetValue(), L"6");
  EXPECT_EQ(values["kept"].GetValue(), L"x");

  // An empty table reads as success and leaves the map alone.
  Admin("delete from " + Table());
  ASSERT_TRUE(m_common.ReadPointValueBuffer(values));
  EXPECT_EQ(values.size(), 3u);

  Admin("drop table " + Table());
  // A missing table is a failure, whereas the empty table just above was a success.
  EXPECT_FALSE(m_common.ReadPointValueBuffer(values));
}

TEST_F(LivePointValueBuffer, FailuresAreReportedAsFailures) {
  // A row that cannot be written is logged; the others are committed.
  Admin("alter table " + Table() + " add primary key (pointname)");
  // The second "twice" breaks the key. The call still returns true and goes on to "once", so a
  // refused row shows up in the error log and not in the result.
  EXPECT_TRUE(m_common.InsertPointValueBuffer({{MakeSystemTime(2024, 1, 1), "twice", L"1"},
                                               {MakeSystemTime(2024, 1, 1), "twice", L"2"},
                                               {MakeSystemTime(2024, 1, 1), "once", L"3"}}));
  EXPECT_EQ(AllRows(), (std::vector<Row>{{"2024-01-01 00:00:00", "once", "3"}, {"2024-01-01 00:00:00", "twice", "1"}}));
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 10).find("::insert point_value_buffer err("), std::string::npos);

  // Without a connection neither the transaction nor its commit can succeed.
  CCommonDBAccess unconnected;
  EXPECT_FALSE(unconnected.InsertPointValueBuffer({{MakeSystemTime(2024, 1, 1), "p", L"1"}}));
}

// Kills the connection as soon as it sleeps inside the test's slow trigger (within 20 s).
class CConnectionKiller {
 public:
  // The administrator session is captured by reference and used from the thread, so it must
  // outlive this object and stay unused by the test meanwhile. The id is copied, since the caller
  // passes a temporary.
  CConnectionKiller(CDatabaseSeesion& admin, const std::string& connectionId)
      : m_thread([&admin, connectionId] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (std::chrono::steady_clock::now() < deadline) {
            CQueryResult rows;
            // The server shows the state 'User sleep' while a statement is inside sleep(), so the
            // kill lands in the middle of the insert and not before or after it.
            if (admin.Query("select 1 from information_schema.processlist where id = " + connectionId +
                                " and state = 'User sleep'",
                            rows) &&
                rows.RowCount() > 0) {
              // The result is let go before the same session sends its next statement.
              rows.Reset();
              admin.Execute("kill connection " + connectionId);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  // Waits until the kill was sent or the 20 seconds ran out. The enclosing blocks in the test end
  // here, which frees the administrator session for the checks after them.
  ~CConnectionKiller() { m_thread.join(); }

 private:
  std::thread m_thread;
};

TEST_F(LivePointValueBuffer, ConnectionLostInsideTheTransactionIsAFailure) {
  // The sleep of 30 seconds outlasts the killer's 20, so a slow row can't finish while the killer
  // is still looking. Names that don't start with "slow" insert without delay.
  Admin("create trigger " + std::string(kTestDb) + ".qt_slow before insert on " + Table() +
        " for each row begin if new.pointname like 'slow%' then do sleep(30); end if; end");
  // Asked anew before each round, because a reconnected session has another connection id and the
  // old one would never be found sleeping.
  auto connectionId = [this] {
    CQueryResult rows;
    EXPECT_TRUE(m_common.Query("select connection_id()", rows) && rows.Next());
    return rows.Text(0);
  };
  {
    // The commit itself meets the lost connection.
    CConnectionKiller killer(m_admin, connectionId());
    // The slow row is the last one, so no further insert comes between the kill and the commit.
    // Row "a" had already been accepted and must vanish with the rollback.
    EXPECT_FALSE(m_common.InsertPointValueBuffer({{MakeSystemTime(2024, 1, 1), "a", L"1"},
                                                  {MakeSystemTime(2024, 1, 1), "slow1", L"2"}}));
  }
  EXPECT_EQ(AllRows(), std::vector<Row>{});  // the server rolled the transaction back
  {
    // The client library reconnects before the commit: later rows went in on their own, the
    // transaction did not commit.
    CConnectionKiller killer(m_admin, connectionId());
    // The slow row is the first one here, so b, c and d are still to be sent after the kill. The
    // result must be false even if those rows reached the table.
    EXPECT_FALSE(m_common.InsertPointValueBuffer({{MakeSystemTime(2024, 1, 1), "slow2", L"1"},
                                                  {MakeSystemTime(2024, 1, 1), "b", L"2"},
                                                  {MakeSystemTime(2024, 1, 1), "c", L"3"},
                                                  {MakeSystemTime(2024, 1, 1), "d", L"4"}}));
  }
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 10).find("::commit point_value_buffer err("), std::string::npos);
}

TEST_F(LivePointValueBuffer, DeleteSendsGroupsOfFiveHundredNames) {
  std::vector<CRealTimeDataEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) {
    // The quote in each name checks that the delete escapes its list of names too.
    names.push_back(platform::text::Format("p'%04d", i));
    entries.emplace_back(MakeSystemTime(2024, 1, 1), names.back(), L"1");
  }
  // This name isn't in the delete list, so it shows that the groups remove just the names they
  // were given.
  entries.emplace_back(MakeSystemTime(2024, 1, 1), "survivor", L"1");
  ASSERT_TRUE(m_common.InsertPointValueBuffer(entries));

  testing::internal::CaptureStdout();
  const bool deleted = m_common.DeletePointValueBuffer(names);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(deleted);
  // 1200 names make groups of 500, 500 and 200, and one line is printed for each.
  EXPECT_EQ(printed, "Delete Batch Group 1 \r\nDelete Batch Group 2 \r\nDelete Batch Group 3 \r\n");
  EXPECT_EQ(AllRows(), (std::vector<Row>{{"2024-01-01 00:00:00", "survivor", "1"}}));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(m_common.DeletePointValueBuffer({}));
  // Without names no group is formed, so nothing is printed and the call succeeds.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Admin("drop table " + Table());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(m_common.DeletePointValueBuffer(names));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Delete Batch Group 1 \r\n");  // stops at the first failure
}

// A large fill goes in multi-row statements and holds exactly the rows that single-row inserts
// give: texts that need escaping, a name twice and, under a key, a refused row whose statement
// goes again row by row (the refused row logged, the others in).
TEST_F(LivePointValueBuffer, LargeFillsHoldWhatSingleRowsWouldGive) {
  Admin("alter table " + Table() + " add primary key (pointname)");
  std::vector<CRealTimeDataEntry> entries;
  std::vector<Row> expected;
  for (int i = 0; i < 2500; ++i) {
    // Each name holds a quote and ends in a backslash, as in p'0007\. Unescaped, that backslash
    // would swallow the closing quote of the SQL text and spoil the other rows of the same
    // statement. The zero padding makes name order equal to insertion order, which the comparison
    // relies on.
    const std::string name = platform::text::Format("p'%04d\\", i);
    const std::wstring value = i % 7 == 0 ? kChineseValue : std::to_wstring(i);
    entries.emplace_back(MakeSystemTime(2024, 1, 1, 0, 0, i % 60), name, value);
    expected.push_back({platform::text::Format("2024-01-01 00:00:%02d", i % 60), name, platform::text::WideToUtf8(value)});
    // The repeated name directly follows its first row, so the first is stored and this one
    // refused. It isn't added to the expected rows.
    if (i == 1500) entries.emplace_back(MakeSystemTime(2024, 1, 1), name, L"refused");  // the key refuses it
  }
  ASSERT_TRUE(m_common.InsertPointValueBuffer(entries));
  std::vector<Row> rows = AdminRows("select date_format(time, '%Y-%m-%d %H:%i:%s'), pointname, pointvalue from " +
                                    Table() + " order by pointname");
  EXPECT_EQ(rows, expected);
  // The refused row leaves its trace in the hourly file although the fill returned true.
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 10).find("::insert point_value_buffer err("), std::string::npos);
}

// A stop asked for during a fill ends it between two statements; what was sent is committed.
TEST_F(LivePointValueBuffer, AFillStopsWhenAskedTo) {
  std::vector<CRealTimeDataEntry> entries;
  for (int i = 0; i < 5000; ++i) entries.emplace_back(MakeSystemTime(2024, 1, 1), platform::text::Format("s%05d", i), L"0");
  int asked = 0;
  // The first question is answered no and the second yes, so at least one statement goes out
  // before the stop. The count of two also shows that nobody asks again after a yes.
  EXPECT_FALSE(m_common.InsertPointValueBuffer(entries, [&] { return ++asked > 1; }));
  EXPECT_EQ(asked, 2);
  const std::vector<Row> count = AdminRows("select count(*) from " + Table());
  ASSERT_EQ(count.size(), 1u);
  // Only the bounds are checked, so the number of rows in one statement may change without
  // breaking the test. More than 0 proves that the part already sent was committed.
  EXPECT_GT(std::stoi(count[0][0]), 0);
  EXPECT_LT(std::stoi(count[0][0]), 5000);
  // Not asked to stop: all of them.
  Admin("delete from " + Table());
  EXPECT_TRUE(m_common.InsertPointValueBuffer(entries, [] { return false; }));
  EXPECT_EQ(AdminRows("select count(*) from " + Table())[0][0], "5000");
}

}  // namespace
