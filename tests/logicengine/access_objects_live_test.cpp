// The logic engine's access objects against the live MySQL server: real-time statements,
// warnings, operation records and online users.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logicengine/dataaccess/common_db_access.h"
#include "logicengine/dataaccess/realtime_db_access.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"

namespace {

using platform::time::MakeSystemTime;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using qorlogic::Zaftdatalink::CRealTimeDataEntry;
using qorlogic::Zaftdatalink::CRealTimeDBAccess;
using qorlogic::Zaftdatalink::CWarningRecordEntry;

// The admin statements put this name before each table, so they do not depend on which database
// that connection has selected.
const std::string kDb = logictest::kLiveDb;

// The time stays zero because the output table holds only a name and a value; tests that check
// times read them from input rows.
CRealTimeDataEntry Entry(const std::string& name, const std::wstring& value) {
  return CRealTimeDataEntry(SystemTime{}, name, value);
}

// Tests act through m_access but prepare and inspect the tables with the fixture's Admin helpers,
// so a result is never judged by the object that produced it.
class LiveLogicRealTimeTest : public logictest::LiveLogicDbFixture {
 protected:
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"realtimedata_input", "realtimedata_output"});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
    // unconnected object.
    ASSERT_TRUE(Connect(m_access));
  }
  // The name is escaped because tests look up points such as it's\odd, whose quote would otherwise
  // end the SQL text early.
  std::string Output(const std::string& name) {
    return AdminValue("select pointvalue from " + kDb + ".realtimedata_output where pointname = '" +
                      m_admin.EscapeString(name) + "'");
  }
  CRealTimeDBAccess m_access;
};

// Reading appends: entries already in the list stay in front, and an empty table gives false
// without touching them.
TEST_F(LiveLogicRealTimeTest, ReadsTheWholeInputTableBehindWhatTheListHolds) {
  std::vector<CRealTimeDataEntry> list = {Entry("kept", L"0")};
  EXPECT_FALSE(m_access.ReadRealTimeData_Input(list)) << "an empty table";
  EXPECT_EQ(list.size(), 1u);

  // Two layers of escaping apply: the four backslashes reach the server as two and are stored as
  // one, and a doubled quote is stored as one. The last name is therefore a\b'c, with an empty
  // value that must arrive as an empty text.
  Admin("insert into " + kDb +
        ".realtimedata_input values ('2025-04-05 06:07:08', 'temp', '21.5'), "
        "('2025-04-05 06:07:09', '温度', '高温 it''s'), ('2025-04-05 06:07:10', 'a\\\\b''c', '')");
  ASSERT_TRUE(m_access.ReadRealTimeData_Input(list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].GetPointName(), "kept");
  // Only the place of the earlier entry is fixed; the three rows are looked up by name, so their
  // order does not matter.
  std::map<std::string, CRealTimeDataEntry> byName;
  for (const CRealTimeDataEntry& e : list) byName[e.GetPointName()] = e;
  EXPECT_EQ(byName["temp"].GetValue(), L"21.5");
  EXPECT_EQ(byName["temp"].GetTime(), MakeSystemTime(2025, 4, 5, 6, 7, 8));
  EXPECT_EQ(byName[platform::text::WideToUtf8(L"温度")].GetValue(), L"高温 it's");
  EXPECT_EQ(byName["a\\b'c"].GetValue(), L"");
}

// A read is all or nothing: rows received before the server's error must not reach the caller's
// list, and the rest of the broken result must not disturb the next statement.
TEST_F(LiveLogicRealTimeTest, ARowRefusedAfterManyWereSentLeavesTheListUnchangedAndTheConnectionReady) {
  // The input "table" as a view whose row p1500 the server refuses ("Subquery returns more than 1
  // row") after sending 1,500 rows, more than one network buffer.
  const std::string table = kDb + ".input_rows";
  Admin("create table " + table + " like " + kDb + ".realtimedata_input");
  std::string rows;
  // The zero-padded numbers make text order equal number order, which both the view's sorting and
  // its pointname comparison rely on.
  for (int i = 0; i < 2000; ++i) {
    rows += platform::text::Format("%s('2025-04-05 06:07:08', 'p%04d', 'value of twenty bytes')", i ? "," : "", i);
  }
  Admin("insert into " + table + " values " + rows);
  // The table has to go first, since a view cannot take the name of an existing table.
  Admin("drop table " + kDb + ".realtimedata_input");
  // Empty for every row but p1500, for which it has 500 rows.
  const std::string refused =
      "(select x.pointvalue from " + table + " x where s.pointname = 'p1500' and x.pointname >= s.pointname)";
  // Where the subquery finds nothing, coalesce falls back to the row's own value. Sorted by name,
  // p0000 to p1499 come out well before p1500 matches the 500 names from p1500 to p1999 and fails.
  Admin("create view " + kDb + ".realtimedata_input as select s.time, s.pointname, coalesce(" + refused +
        ", s.pointvalue) as pointvalue from " + table + " s order by s.pointname");
  const unsigned long connection = m_access.GetConnectionId();
  std::vector<CRealTimeDataEntry> list = {Entry("kept", L"0")};
  EXPECT_FALSE(m_access.ReadRealTimeData_Input(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GetPointName(), "kept");

  // The next statements run on the same connection (not on one made again).
  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Entry("after", L"1")));
  EXPECT_EQ(Output("after"), "1");
  // An unchanged id shows that the object did not recover by quietly reconnecting, which would
  // have hidden a connection left out of step.
  EXPECT_EQ(m_access.GetConnectionId(), connection);
  // Without p1500 the subquery is empty for each remaining row, so the same view can now be read
  // to its end: 1,500 rows behind the kept entry make 1,501.
  Admin("delete from " + table + " where pointname >= 'p1500'");
  ASSERT_TRUE(m_access.ReadRealTimeData_Input(list));
  ASSERT_EQ(list.size(), 1501u);
  EXPECT_EQ(list[1].GetPointName(), "p0000");
  EXPECT_EQ(list.back().GetPointName(), "p1499");
  EXPECT_EQ(list.back().GetValue(), L"value of twenty bytes");
}

// The date of c equals that of a but follows a different one, and e follows a date that cannot be
// converted. A reader that carried a date, or a failure, over from the previous row would show up
// here.
TEST_F(LiveLogicRealTimeTest, ReadsEachRowsTimeWithItsOwnDate) {
  // Rows in key order: dates change, come back, fail (the zero date) and fall on a leap day.
  Admin("insert into " + kDb +
        ".realtimedata_input values ('2025-04-05 06:07:08', 'a', '1'), ('2025-04-06 23:59:59', 'b', '1'), "
        "('2025-04-05 00:00:00', 'c', '1'), ('0000-00-00 00:00:00', 'd', '1'), ('2024-02-29 12:00:00', 'e', '1')");
  std::vector<CRealTimeDataEntry> list;
  ASSERT_TRUE(m_access.ReadRealTimeData_Input(list));
  std::map<std::string, SystemTime> times;
  for (const CRealTimeDataEntry& e : list) times[e.GetPointName()] = e.GetTime();
  const std::map<std::string, SystemTime> expected = {
      {"a", MakeSystemTime(2025, 4, 5, 6, 7, 8)},  {"b", MakeSystemTime(2025, 4, 6, 23, 59, 59)},
      {"c", MakeSystemTime(2025, 4, 5, 0, 0, 0)},  {"d", SystemTime{}},
      {"e", MakeSystemTime(2024, 2, 29, 12, 0, 0)}};
  ASSERT_EQ(times.size(), expected.size());
  for (const auto& [name, time] : expected) {
    EXPECT_EQ(times[name], time) << name;
    // The rows hold no weekday, so the reader has to derive it from the date; 2025-04-05 is a
    // Saturday and the next day a Sunday.
    EXPECT_EQ(times[name].wDayOfWeek, time.wDayOfWeek) << name;
  }
}

// The caller's map survives a call that finds nothing, whether no names were given or none
// matched. A successful call replaces it whole, so the old key disappears and absent names get no
// entry.
TEST_F(LiveLogicRealTimeTest, ReadByNamesReplacesTheMapOnlyWhenSomethingWasFound) {
  Admin("insert into " + kDb + ".realtimedata_input (pointname, pointvalue) values ('p1', '1'), ('it''s', 'q')");
  std::map<std::string, std::string> values = {{"old", "x"}};
  EXPECT_FALSE(m_access.ReadRealTimeData_InputByNames({}, values));
  // Pasted unescaped into a quoted list, the second name would close the list and make the
  // condition true for every row. Finding nothing shows that it is compared as plain text.
  EXPECT_FALSE(m_access.ReadRealTimeData_InputByNames({"nope", "') or ('1'='1"}, values));
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"old", "x"}}));
  ASSERT_TRUE(m_access.ReadRealTimeData_InputByNames({"p1", "it's", "absent"}, values));
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"p1", "1"}, {"it's", "q"}}));

  // The same statement on the common object's connection.
  CCommonDBAccess common;
  ASSERT_TRUE(Connect(common));
  std::map<std::string, std::string> viaCommon;
  ASSERT_TRUE(common.ReadRealTimeData_InputByNames({"p1"}, viaCommon));
  EXPECT_EQ(viaCommon["p1"], "1");
}

// The second write meets the row of the first. That duplicate is the normal way to an update, so
// it must leave one row and no error line.
TEST_F(LiveLogicRealTimeTest, AnOutputIsInsertedThenUpdatedWithoutAnErrorLine) {
  ASSERT_TRUE(m_access.WriteRealTimeData_Output(Entry("it's\\odd", L"温度 'a'\\b")));
  EXPECT_EQ(Output("it's\\odd"), platform::text::WideToUtf8(L"温度 'a'\\b"));
  ASSERT_TRUE(m_access.WriteRealTimeData_Output(Entry("it's\\odd", L"2")));
  EXPECT_EQ(Output("it's\\odd"), "2");
  EXPECT_EQ(AdminValue("select count(*) from " + kDb + ".realtimedata_output"), "1");
  // A missing log folder stands for no error line having been written.
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
}

// One refused record makes the call return false, yet the others are stored, so false does not
// mean that nothing was written.
TEST_F(LiveLogicRealTimeTest, ABatchKeepsTheGoodRecordsAndReportsTheRefusedOne) {
  Admin("insert into " + kDb + ".realtimedata_output values ('p2', 'old')");
  // The trigger fires on updates only, so p2 needs its existing row to be refused, while p1 and p3
  // go in as inserts.
  Admin("create trigger " + kDb + ".refuse_p2 before update on " + kDb +
        ".realtimedata_output for each row begin if new.pointname = 'p2' then "
        "signal sqlstate '45000' set message_text = 'p2 is locked'; end if; end");
  // A fixed clock sets both the day by which the log is looked up and the time on each line, so
  // the whole text can be compared.
  platform::time::FakeClock clock(MakeSystemTime(2025, 4, 5, 12, 0, 0));
  platform::time::SetClock(&clock);

  EXPECT_FALSE(m_access.WriteRealTimeDatas_Output({Entry("p1", L"1"), Entry("p2", L"2"), Entry("p3", L"3")}));
  EXPECT_EQ(Output("p1"), "1");
  EXPECT_EQ(Output("p2"), "old");
  EXPECT_EQ(Output("p3"), "3");
  // The batch statement is refused as a whole, then the records go one by one.
  const std::string log = ErrorLog(2025, 4, 5);
  // The duplicate met by p2's own insert is not logged; only its refused update is. The closing
  // line names the records that were lost.
  EXPECT_EQ(log, "2025-04-05 12:00:00::insert realtimedata_output batch err(p2 is locked)...\r\n"
                 "2025-04-05 12:00:00::update realtimedata_output err(p2 is locked)...\r\n"
                 "2025-04-05 12:00:00::realtimedata_output refused(p2)...\r\n");

  // The object stays usable after a refusal, and one batch can mix an update (p1) with an insert
  // (p4). An empty batch, checked last, counts as a failure.
  EXPECT_TRUE(m_access.WriteRealTimeDatas_Output({Entry("p1", L"10"), Entry("p4", L"4")}));
  EXPECT_EQ(Output("p1"), "10");
  EXPECT_FALSE(m_access.WriteRealTimeDatas_Output({}));
}

TEST_F(LiveLogicRealTimeTest, AnInsertRefusedForAnyOtherReasonThanADuplicateIsAFailure) {
  // A point with no row whose insert the server refuses: an update would match nothing.
  Admin("create trigger " + kDb + ".refuse_p5 before insert on " + kDb +
        ".realtimedata_output for each row begin if new.pointname = 'p5' then "
        "signal sqlstate '45000' set message_text = 'p5 is refused'; end if; end");
  platform::time::FakeClock clock(MakeSystemTime(2025, 4, 5, 12, 0, 0));
  platform::time::SetClock(&clock);

  // Falling through to an update here would change no row without any error, and the lost value
  // would pass for a success.
  EXPECT_FALSE(m_access.WriteRealTimeData_Output(Entry("p5", L"5")));
  EXPECT_EQ(AdminValue("select count(*) from " + kDb + ".realtimedata_output"), "0");
  EXPECT_FALSE(m_access.WriteRealTimeDatas_Output({Entry("p1", L"1"), Entry("p5", L"5")}));
  EXPECT_EQ(Output("p1"), "1");
  // The first line comes from the single write. The other three are the batch: the joint
  // statement, the retry of p5 alone and the summary. No update line appears, as only a duplicate
  // leads to an update.
  EXPECT_EQ(ErrorLog(2025, 4, 5), "2025-04-05 12:00:00::insert realtimedata_output err(p5 is refused)...\r\n"
                                  "2025-04-05 12:00:00::insert realtimedata_output batch err(p5 is refused)...\r\n"
                                  "2025-04-05 12:00:00::insert realtimedata_output err(p5 is refused)...\r\n"
                                  "2025-04-05 12:00:00::realtimedata_output refused(p5)...\r\n");
}

// The whole table is compared with the expected map, so a record lost, repeated or damaged at a
// split between statements is noticed.
TEST_F(LiveLogicRealTimeTest, ABatchSplitAtTheStatementLimitWritesEveryRecordAndTheLaterValueWins) {
  Admin("insert into " + kDb + ".realtimedata_output values ('p3', 'old')");
  std::vector<CRealTimeDataEntry> records;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Every seventh name (0, 7, 14 and so on to 35) carries a quote and a backslash, so escaped
    // names are spread over the split statements.
    const std::string name = i % 7 == 0 ? "it's\\" + std::to_string(i) : "p" + std::to_string(i);
    const std::wstring value = std::to_wstring(i) + L" 温度 'x'";
    records.push_back(Entry(name, value));
    expected[name] = platform::text::WideToUtf8(value);
  }
  records.push_back(Entry("p5", L"later"));  // a second record of p5, in another statement
  // The later value can only win if the statements are sent in the order of the records.
  expected["p5"] = "later";
  // The cap is set low enough that the 41 records cannot share one statement.
  m_access.SetStatementCapForTesting(400);
  ASSERT_TRUE(m_access.WriteRealTimeDatas_Output(records));
  const auto rows = AdminRows("select pointname, pointvalue from " + kDb + ".realtimedata_output");
  std::map<std::string, std::string> stored;
  for (const auto& row : rows) stored[row[0]] = row[1];
  EXPECT_EQ(stored, expected);
  // Single writes after a refused batch would store the same rows but log a batch error first, so
  // no log means the split statements themselves succeeded.
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
}

TEST_F(LiveLogicRealTimeTest, AValueTooLongForItsColumnIsRefusedAloneAsARowByRowWriteRefusesIt) {
  // In a strict mode a single-row write refuses the value; a multi-row one must not clip it.
  if (AdminValue("select @@global.sql_mode").find("STRICT_") == std::string::npos) {
    // Outside strict mode the server shortens the value with a warning instead of refusing it, and
    // the expectations below would not hold.
    GTEST_SKIP() << "the server's mode is not strict";
  }
  platform::time::FakeClock clock(MakeSystemTime(2025, 4, 5, 12, 0, 0));
  platform::time::SetClock(&clock);
  const std::wstring tooLong(20001, L'x');
  EXPECT_FALSE(m_access.WriteRealTimeData_Output(Entry("single", tooLong)));
  EXPECT_FALSE(
      m_access.WriteRealTimeDatas_Output({Entry("p1", L"1"), Entry("p2", tooLong), Entry("p3", L"3"), Entry("p4", tooLong)}));
  EXPECT_EQ(Output("p1"), "1");
  EXPECT_EQ(Output("p3"), "3");
  // Only p1 and p3 are stored: neither the single write nor the batch left a clipped row behind.
  EXPECT_EQ(AdminValue("select count(*) from " + kDb + ".realtimedata_output"), "2");
  // Both refused names share one summary line. Only that part is compared, since the server's own
  // error texts come before it.
  EXPECT_NE(ErrorLog(2025, 4, 5).find("::realtimedata_output refused(p2, p4)...\r\n"), std::string::npos)
      << ErrorLog(2025, 4, 5);
}

// A connection carries one statement at a time, so calls from several threads must be serialised
// inside the object; interleaved ones would fail, lose rows or log errors.
TEST_F(LiveLogicRealTimeTest, ThreadsSharingOneObjectTakeTurnsOnItsConnection) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i % 10);
        // Every fourth write is a batch, at i = 3, 7, 11 and so on. Modulo ten these give only the
        // endings 1, 3, 5, 7 and 9, hence five extra names with an x beside the ten plain ones: 15
        // rows per thread, 60 in all.
        EXPECT_TRUE(i % 4 == 3 ? m_access.WriteRealTimeDatas_Output({Entry(name, L"b"), Entry(name + "x", L"b")})
                               : m_access.WriteRealTimeData_Output(Entry(name, std::to_wstring(i))));
        std::vector<CRealTimeDataEntry> list;
        // The input table is empty, so this returns false and is not checked; it puts a statement
        // that fetches a result between the writes of other threads.
        m_access.ReadRealTimeData_Input(list);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Ten names and five batch names per thread.
  EXPECT_EQ(AdminValue("select count(*) from " + kDb + ".realtimedata_output"), std::to_string(kThreads * 15));
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
}

// Both reads fail without a log line, while the failed write leaves one; callers of the reads have
// only the return value to go by.
TEST_F(LiveLogicRealTimeTest, AnObjectNeverConnectedFailsAndLogsOnlyWhatItsStatementLogs) {
  CRealTimeDBAccess idle;
  std::vector<CRealTimeDataEntry> list;
  std::map<std::string, std::string> values;
  EXPECT_FALSE(idle.ReadRealTimeData_Input(list));
  EXPECT_FALSE(idle.ReadRealTimeData_InputByNames({"p"}, values));
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
  EXPECT_FALSE(idle.WriteRealTimeData_Output(Entry("p", L"1")));
  // No fake clock is set here, so the log is looked up under today's date.
  const SystemTime now = platform::time::LocalNow();
  EXPECT_NE(ErrorLog(now.wYear, now.wMonth, now.wDay).find("insert realtimedata_output err"), std::string::npos);
}

// The same arrangement for the common access object, with the tables for warnings, operations and
// online users.
class LiveLogicRecordsTest : public logictest::LiveLogicDbFixture {
 protected:
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"warningrecord", "operation_record", "userlist_online"});
    ASSERT_TRUE(Connect(m_common));
  }
  // Start and end are the same moment, so an end time later than the start in a stored row shows
  // that a further raise extended it.
  bool Raise(const std::wstring& info, const SystemTime& at, int level = 2) {
    CWarningRecordEntry record;
    record.time = at;
    record.endTime = at;
    record.info = info;
    record.level = level;
    record.bindPointName = L"pump_1";
    return m_common.AddWarningRecord(record);
  }
  // Sorting by start time lets tests address rows by age; columns 0, 1 and 2 are start, end and
  // text.
  std::vector<std::vector<std::string>> Warnings() {
    return AdminRows("select time, endtime, info, level, confirmed, bindpointname from " + kDb +
                     ".warningrecord order by time");
  }
  CCommonDBAccess m_common;
};

// The raise at 08:05 comes five minutes after the open warning's end and only moves that end. The
// one at 08:20 is fifteen minutes past it and opens a second row.
TEST_F(LiveLogicRecordsTest, ARaiseWithinTenMinutesExtendsTheOpenWarningLaterOnesStartNewRows) {
  ASSERT_TRUE(Raise(L"Pump 1 fault", MakeSystemTime(2025, 5, 1, 8, 0, 0)));
  ASSERT_TRUE(Raise(L"Pump 1 fault", MakeSystemTime(2025, 5, 1, 8, 5, 0)));
  EXPECT_EQ(Warnings(), (std::vector<std::vector<std::string>>{
                            {"2025-05-01 08:00:00", "2025-05-01 08:05:00", "Pump 1 fault", "2", "0", "pump_1"}}));
  ASSERT_TRUE(Raise(L"Pump 1 fault", MakeSystemTime(2025, 5, 1, 8, 20, 0)));
  ASSERT_EQ(Warnings().size(), 2u);
  EXPECT_EQ(Warnings()[1][0], "2025-05-01 08:20:00");
  EXPECT_EQ(Warnings()[1][1], "2025-05-01 08:20:00");

  // Nine minutes and 59.6 seconds round to ten: a new row.
  Admin("update " + kDb + ".warningrecord set endtime = '2025-05-01 08:30:00' where time = '2025-05-01 08:20:00'");
  // Rounded to whole seconds the raise is at 08:40:00, exactly ten minutes after the end set
  // above, so the limit itself no longer extends a warning.
  ASSERT_TRUE(Raise(L"Pump 1 fault", MakeSystemTime(2025, 5, 1, 8, 39, 59, 600)));
  EXPECT_EQ(Warnings().size(), 3u);
}

TEST_F(LiveLogicRecordsTest, AConfirmedWarningStartsANewRowAndQuotedTextsMatch) {
  const std::wstring info = L"温度 it's \\ high";
  ASSERT_TRUE(Raise(info, MakeSystemTime(2025, 5, 1, 9, 0, 0)));
  Admin("update " + kDb + ".warningrecord set confirmed = 1");
  // One minute is well within the limit, so only the confirmation can be the cause of the new row.
  ASSERT_TRUE(Raise(info, MakeSystemTime(2025, 5, 1, 9, 1, 0)));
  // This raise has to find the unconfirmed row by its text. If the quote or backslash were escaped
  // wrongly in that search, a third row would appear.
  ASSERT_TRUE(Raise(info, MakeSystemTime(2025, 5, 1, 9, 2, 0)));
  const auto rows = Warnings();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "2025-05-01 09:01:00");
  EXPECT_EQ(rows[1][1], "2025-05-01 09:02:00");
  EXPECT_EQ(rows[1][2], platform::text::WideToUtf8(info));
}

// Adding a warning first looks for an open one and then writes. The two halves break one step
// each, because only the failed write is logged.
TEST_F(LiveLogicRecordsTest, AFailedWarningStatementIsReported) {
  Admin("drop table " + kDb + ".warningrecord");
  EXPECT_FALSE(Raise(L"x", MakeSystemTime(2025, 5, 1, 9, 0, 0))) << "the select fails: nothing written, nothing logged";
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));

  CreateTables({"warningrecord"});
  // The new table is empty, so the search succeeds without a match and the insert is reached and
  // refused.
  Admin("create trigger " + kDb + ".refuse_insert before insert on " + kDb +
        ".warningrecord for each row signal sqlstate '45000' set message_text = 'no new warnings'");
  platform::time::FakeClock clock(MakeSystemTime(2025, 5, 2, 7, 0, 0));
  platform::time::SetClock(&clock);
  EXPECT_FALSE(Raise(L"x", MakeSystemTime(2025, 5, 1, 9, 0, 0)));
  // The log entry carries the clock's date, 2 May, not the warning's own date of 1 May.
  EXPECT_EQ(ErrorLog(2025, 5, 2), "2025-05-02 07:00:00::insert warningrecord err(no new warnings)...\r\n");
}

TEST_F(LiveLogicRecordsTest, OperationRecordsAndOnlineUsers) {
  ASSERT_TRUE(m_common.InsertOperationRecord(MakeSystemTime(2025, 5, 3, 4, 5, 6), L"logic", L"设定 it's"));
  EXPECT_EQ(AdminRows("select RecordTime, user, OptRemark from " + kDb + ".operation_record"),
            (std::vector<std::vector<std::string>>{
                {"2025-05-03 04:05:06", "logic", platform::text::WideToUtf8(L"设定 it's")}}));

  Admin("insert into " + kDb +
        ".userlist_online (username, userhost, priority, usertype) values "
        "('root', 'h', 1, 'dataengine'), ('root', 'h', 1, 'web'), ('other', 'h', 1, 'dataengine')");
  // Name and type must both match: root's web entry and the other user's dataengine entry stay,
  // leaving two of the three rows.
  ASSERT_TRUE(m_common.DeleteUserOnline(L"root", L"dataengine"));
  EXPECT_EQ(AdminValue("select count(*) from " + kDb + ".userlist_online"), "2");
  EXPECT_TRUE(m_common.DeleteUserOnline(L"root", L"dataengine")) << "nothing left to delete still succeeds";
}

}  // namespace
