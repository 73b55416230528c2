// History tables: names per period, creation, batch inserts, range reads and presence checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/table_names.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"

namespace {

using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;
using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::GetHistoryTableName;

TEST(HistoryTableNames, EveryPeriod) {
  const SystemTime march5 = MakeSystemTime(2024, 3, 5, 17, 45, 12);
  const struct {
    int period;
    const char* name;
  } cases[] = {
      {1, "historydata_5second_2024_03_05"},
      {2, "historydata_minute_2024_03_05"},
      {3, "historydata_minute_2024_03_05"},
      {5, "historydata_hour_2024_03"},
      {6, "historydata_day_2024"},
      {8, "historydata_month_2024"},  // one table per year
      {9, "historydata_year"},
      {0, ""},
      {4, ""},
      {7, ""},
      {10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    EXPECT_EQ(GetHistoryTableName(c.period, march5), c.name);
  }
  EXPECT_EQ(Zaftdatalink::GetWarningRecordTableName(platform::time::OleDateTime(2024, 3, 5, 0, 0, 0)),
            "warningrecord_2024_03");
  EXPECT_EQ(Zaftdatalink::GetWarningRecordBaseName(), "warningrecord");
}

class LiveHistoryTables : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    platform::time::SetClock(&m_clock);
    ASSERT_TRUE(ConnectToTestDb(m_access));
  }

  static std::string T(const std::string& table) { return std::string(kTestDb) + "." + table; }
  static CRealTimeDataEntry Entry(const SystemTime& time, const std::string& name, const std::wstring& value) {
    return CRealTimeDataEntry(time, name, value);
  }
  // Rows of a table as (time, pointname, value), in time and name order.
  std::vector<Row> Rows(const std::string& table) {
    return AdminRows("select time, pointname, value from " + T(table) + " order by time, pointname, value");
  }
  bool Exists(const std::string& table) {
    return !AdminRows(std::string("select 1 from information_schema.tables where table_schema = '") + kTestDb +
                      "' and table_name = '" + table + "'")
                .empty();
  }
  // A statement counter of the access object's own session.
  long SessionCount(const char* variable) {
    CQueryResult rows;
    EXPECT_TRUE(m_access.Query(std::string("show session status like '") + variable + "'", rows));
    return rows.Next() ? std::stol(rows.Text(1)) : -1;
  }
  void CreateMinuteRows(const SystemTime& day, const std::vector<Row>& rows) {
    ASSERT_TRUE(m_access.CreateHistoryTable(2, day));
    for (const Row& row : rows) {
      Admin("insert into " + T(GetHistoryTableName(2, day)) + " values ('" + row[0] + "', '" +
            m_admin.EscapeString(row[1]) + "', '" + m_admin.EscapeString(row[2]) + "')");
    }
  }
  std::wstring Read(const std::string& point, const SystemTime& start, const SystemTime& end, int period,
                    bool expected = true) {
    std::wstring text = L"<";
    EXPECT_EQ(m_access.ReadHistoryData(platform::text::Utf8ToWide(point), start, end, period, text), expected);
    return text;
  }

  FakeClock m_clock{MakeSystemTime(2024, 12, 31, 23, 59, 58)};
  CCommonDBAccess m_access;
};

// The writers create the table of "now" and insert with "now" as the row time; over the turn of the
// year every period lands in the table of its own side of the boundary.
TEST_F(LiveHistoryTables, WritersFillTheTablesOfTheirSideOfTheBoundary) {
  const struct {
    int period;
    const char* before;
    const char* after;
  } periods[] = {
      {1, "historydata_5second_2024_12_31", "historydata_5second_2025_01_01"},
      {2, "historydata_minute_2024_12_31", "historydata_minute_2025_01_01"},
      {5, "historydata_hour_2024_12", "historydata_hour_2025_01"},
      {6, "historydata_day_2024", "historydata_day_2025"},
      {8, "historydata_month_2024", "historydata_month_2025"},
  };
  for (const char* side : {"before", "after"}) {
    const SystemTime now = platform::time::LocalNow();
    const std::string text = platform::text::Format("%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay,
                                                    now.wHour, now.wMinute, now.wSecond);
    for (const auto& p : periods) {
      SCOPED_TRACE(std::string(side) + " " + std::to_string(p.period));
      const std::string expected = std::string(side) == "before" ? p.before : p.after;
      EXPECT_TRUE(m_access.CreateHistoryTable(p.period, now));
      EXPECT_FALSE(m_access.CreateHistoryTable(p.period, now));  // exists now
      ASSERT_TRUE(
          m_access.InsertHistoryData(p.period, now, {Entry({}, "AHU1_T", L"21.5"), Entry({}, "AHU1_P", L"1")}, 10000));
      EXPECT_EQ(Rows(expected), (std::vector<Row>{{text, "AHU1_P", "1"}, {text, "AHU1_T", "21.5"}}));
    }
    m_clock.AdvanceMs(2000);  // 2025-01-01 00:00:00
  }

  // The layout of a history table.
  EXPECT_EQ(AdminRows(std::string("select column_name, column_type, is_nullable from information_schema.columns"
                                  " where table_schema = '") +
                      kTestDb + "' and table_name = 'historydata_hour_2025_01' order by ordinal_position"),
            (std::vector<Row>{
                {"time", "timestamp", "NO"}, {"pointname", "varchar(255)", "NO"}, {"value", "varchar(20000)", "NO"}}));
  EXPECT_EQ(AdminRows(std::string("select column_name, non_unique from information_schema.statistics"
                                  " where table_schema = '") +
                      kTestDb + "' and table_name = 'historydata_hour_2025_01' order by seq_in_index"),
            (std::vector<Row>{{"time", "1"}, {"pointname", "1"}}));

  // Codes without a table create nothing and say why in the hourly error file.
  m_clock.Set(MakeSystemTime(2025, 1, 1, 9, 0, 0));
  EXPECT_FALSE(m_access.CreateHistoryTable(4, platform::time::LocalNow()));
  EXPECT_FALSE(m_access.CreateHistoryTable(7, platform::time::LocalNow()));
  EXPECT_NE(HourlyErrorFile(2025, 1, 1, 9).find("::create table err("), std::string::npos);
  EXPECT_FALSE(m_access.InsertHistoryData(4, platform::time::LocalNow(), {Entry({}, "A", L"1")}, 10));
}

TEST_F(LiveHistoryTables, BatchInsertsSendBoundedStatementsInOneTransaction) {
  const SystemTime day = MakeSystemTime(2024, 3, 5, 10, 0, 0);
  ASSERT_TRUE(m_access.CreateHistoryTable(1, day));
  const struct {
    int rows;
    int batch;
    long statements;
  } cases[] = {{25, 10, 3}, {20, 10, 2}, {7, 0, 1}, {7, -1, 1}, {0, 10, 0}};
  long stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.batch));
    std::vector<CRealTimeDataEntry> entries;
    for (int i = 0; i < c.rows; ++i) {
      entries.push_back(Entry(MakeSystemTime(2024, 3, 5, 10, 0, i % 60), platform::text::Format("P%03d", i), L"1"));
    }
    const long inserts = SessionCount("Com_insert");
    const long begins = SessionCount("Com_begin");
    EXPECT_TRUE(m_access.InsertHistoryData_By_PointTime(entries, 1, c.batch));
    EXPECT_EQ(SessionCount("Com_insert") - inserts, c.statements);
    EXPECT_EQ(SessionCount("Com_begin") - begins, c.rows == 0 ? 0 : 1);  // an empty list sends nothing
    stored += c.rows;
    EXPECT_EQ(AdminValue("select count(*) from " + T("historydata_5second_2024_03_05")), std::to_string(stored));
  }

  // Texts are stored exactly; each row keeps its own time.
  const std::wstring odd = L"it's \\ \u6E29\u5EA6 \"q\"";
  ASSERT_TRUE(
      m_access.InsertHistoryData_By_PointTime({Entry(MakeSystemTime(2024, 3, 5, 11, 0, 5), "O'Neil", odd)}, 1, 10));
  EXPECT_EQ(
      AdminRows("select time, value from " + T("historydata_5second_2024_03_05") + " where pointname = 'O''Neil'"),
      (std::vector<Row>{{"2024-03-05 11:00:05", platform::text::WideToUtf8(odd)}}));

  // A list that crosses midnight: each row goes into the table of its own day, which is created.
  ASSERT_FALSE(Exists("historydata_5second_2024_03_06"));
  ASSERT_TRUE(m_access.InsertHistoryData_By_PointTime(
      {Entry(MakeSystemTime(2024, 3, 5, 23, 59, 55), "B", L"0"), Entry(MakeSystemTime(2024, 3, 6, 0, 0, 5), "B", L"1")},
      1, 10));
  EXPECT_EQ(Rows("historydata_5second_2024_03_06"), (std::vector<Row>{{"2024-03-06 00:00:05", "B", "1"}}));
  EXPECT_EQ(AdminValue("select value from " + T("historydata_5second_2024_03_05") + " where pointname = 'B'"), "0");
}

TEST_F(LiveHistoryTables, FailedInsertsAreLoggedAndTheRestIsKept) {
  m_clock.Set(MakeSystemTime(2024, 3, 5, 14, 0, 0));
  const SystemTime day = MakeSystemTime(2024, 3, 5, 10, 0, 0);
  // The table of the common time is missing: both statements fail; the tail is logged with its text.
  std::vector<CRealTimeDataEntry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(Entry({}, platform::text::Format("P%d", i), L"1"));
  EXPECT_FALSE(m_access.InsertHistoryData(2, day, entries, 2));
  const std::string log = HourlyErrorFile(2024, 3, 5, 14);
  EXPECT_NE(log.find("::insert history err(Table '"), std::string::npos);
  EXPECT_NE(log.find("::insert history err data(insert into "), std::string::npos);

  // A value too long for the column fails its own statement only.
  ASSERT_TRUE(m_access.CreateHistoryTable(2, day));
  std::vector<CRealTimeDataEntry> mixed{Entry({}, "A", L"1"), Entry({}, "B", std::wstring(20001, L'x')),
                                        Entry({}, "C", L"3")};
  EXPECT_FALSE(m_access.InsertHistoryData(2, day, mixed, 1));
  EXPECT_EQ(Rows("historydata_minute_2024_03_05"),
            (std::vector<Row>{{"2024-03-05 10:00:00", "A", "1"}, {"2024-03-05 10:00:00", "C", "3"}}));
}

TEST_F(LiveHistoryTables, RangeReadsFillStepsAcrossTables) {
  const SystemTime d5 = MakeSystemTime(2024, 3, 5);
  const SystemTime d6 = MakeSystemTime(2024, 3, 6);
  CreateMinuteRows(d5, {{"2024-03-05 09:00:00", "P", "7"},
                        {"2024-03-05 10:00:00", "A", "1"},
                        {"2024-03-05 10:03:00", "A", "4"},
                        {"2024-03-05 23:58:00", "X", "1"},
                        {"2024-03-05 10:00:00", "T", "5"}});
  CreateMinuteRows(d6, {{"2024-03-06 00:01:00", "X", "2"}});
  auto at = [](int day, int hour, int minute, int second = 0, int ms = 0) {
    return MakeSystemTime(2024, 3, day, hour, minute, second, ms);
  };
  // Stored values repeat until the next row and after the last one up to the end.
  EXPECT_EQ(Read("A", at(5, 10, 0), at(5, 10, 5), 2), L"<1,1,1,4,4,4,");
  EXPECT_EQ(Read("A", at(5, 10, 0), at(5, 10, 5), 3), L"<1,1,1,4,4,4,");
  // The value in force at the start comes from the last row before it.
  EXPECT_EQ(Read("P", at(5, 10, 0), at(5, 10, 2), 2), L"<7,7,7,");
  // Across midnight: the second day's table is read too, not filled with the first day's value.
  EXPECT_EQ(Read("X", at(5, 23, 58), at(6, 0, 2), 2), L"<1,1,1,2,2,");
  // Half a second of tolerance at the start.
  EXPECT_EQ(Read("T", at(5, 10, 0, 0, 400), at(5, 10, 2), 2), L"<5,5,5,");
  EXPECT_EQ(Read("T", at(5, 10, 0, 0, 600), at(5, 10, 2), 2), L"<5,5,");
  // A far end is filled step by step and nothing more: one day of minutes after a single row.
  const std::wstring day = Read("T", at(5, 10, 0), at(6, 10, 0), 2);
  EXPECT_EQ(std::count(day.begin(), day.end(), L','), 1441);
  // Ranges that cannot give values leave the text untouched.
  EXPECT_EQ(Read("T", at(5, 10, 0), at(5, 9, 0), 2, false), L"<");                  // end before start
  EXPECT_EQ(Read("NONE", at(5, 10, 0), at(5, 10, 5), 2, false), L"<");              // no rows
  EXPECT_EQ(Read("A", at(5, 10, 0), at(5, 10, 5), 4, false), L"<");                 // no table family
  EXPECT_EQ(Read("A", MakeSystemTime(2024, 3, 7, 10), MakeSystemTime(2024, 3, 7, 11), 2, false), L"<");  // no table

  std::wstring value = L"<";
  EXPECT_TRUE(m_access.ReadHistoryDataLastBefore(L"A", at(5, 10, 2, 59), 2, value));
  EXPECT_EQ(value, L"1");
  EXPECT_TRUE(m_access.ReadHistoryDataLastBefore(L"A", at(5, 10, 3), 2, value));
  EXPECT_EQ(value, L"4");
  value = L"<";
  EXPECT_FALSE(m_access.ReadHistoryDataLastBefore(L"A", at(5, 9, 59, 59), 2, value));
  EXPECT_EQ(value, L"<");
}

TEST_F(LiveHistoryTables, LongRangesAreReadAndOnlyAbsurdOnesRefused) {
  m_clock.Set(MakeSystemTime(2024, 3, 5, 14, 0, 0));
  const SystemTime d5 = MakeSystemTime(2024, 3, 5);
  CreateMinuteRows(d5, {{"2024-03-05 10:00:00", "T", "21.5"}});
  ASSERT_TRUE(m_access.CreateHistoryTable(1, d5));
  Admin("insert into " + T(GetHistoryTableName(1, d5)) + " values ('2024-03-05 10:00:00', 'T', '21.5')");
  const SystemTime from = MakeSystemTime(2024, 3, 5, 10, 0, 0);
  const struct {
    const char* name;
    int period;
    SystemTime end;
    long long values;  // 0: refused
  } cases[] = {
      {"a year of minutes", 2, MakeSystemTime(2025, 3, 5, 10, 0, 0), 365LL * 1440 + 1},
      {"a month of 5-second steps", 1, MakeSystemTime(2024, 4, 5, 10, 0, 0), 31LL * 17280 + 1},
      {"three years of 5-second steps", 1, MakeSystemTime(2027, 3, 5, 10, 0, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring text = Read("T", from, c.end, c.period, c.values > 0);
    if (c.values == 0) {
      EXPECT_EQ(text, L"<");
      continue;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), L','), c.values);
    EXPECT_EQ(text.substr(0, 11), L"<21.5,21.5,");
  }
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 14).find("::ReadHistoryData refused("), std::string::npos);
}

TEST_F(LiveHistoryTables, DayReadAndPresenceChecks) {
  const SystemTime d5 = MakeSystemTime(2024, 3, 5);
  CreateMinuteRows(d5, {{"2024-03-05 00:00:01", "B", "1"},
                        {"2024-03-05 10:00:00", "A", "1"},
                        {"2024-03-05 12:00:00", "A", "2"},
                        {"2024-03-05 11:00:00", "B", "x'y"}});
  std::vector<CRealTimeDataEntry> entries{Entry({}, "stale", L"0")};
  ASSERT_TRUE(m_access.ReadHistoryTable(MakeSystemTime(2024, 3, 5, 17, 0, 0), entries));
  ASSERT_EQ(entries.size(), 2u);  // one per point, by name, with its latest value
  EXPECT_EQ(entries[0].m_name, "A");
  EXPECT_EQ(entries[0].m_value, L"2");
  EXPECT_EQ(entries[1].m_name, "B");
  EXPECT_EQ(entries[1].m_value, L"x'y");
  EXPECT_FALSE(m_access.ReadHistoryTable(MakeSystemTime(2024, 3, 4), entries));
  EXPECT_TRUE(entries.empty());

  // The minute table's first row is a second after midnight: not a midnight row.
  EXPECT_FALSE(m_access.CountHistoryRowsBeforeDay(MakeSystemTime(2024, 3, 5, 8, 0, 0)));
  Admin("insert into " + T("historydata_minute_2024_03_05") + " values ('2024-03-05 00:00:00', 'A', '0')");
  EXPECT_TRUE(m_access.CountHistoryRowsBeforeDay(MakeSystemTime(2024, 3, 5, 8, 0, 0)));
  EXPECT_FALSE(m_access.CountHistoryRowsBeforeDay(MakeSystemTime(2024, 3, 6, 8, 0, 0)));  // no table

  ASSERT_TRUE(m_access.CreateHistoryTable(6, d5));
  Admin("insert into " + T("historydata_day_2024") + " values ('2024-03-04 00:00:00', 'A', '0')");
  EXPECT_TRUE(m_access.CountHistoryRowsAtTime(MakeSystemTime(2024, 3, 4, 23, 0, 0)));
  EXPECT_FALSE(m_access.CountHistoryRowsAtTime(MakeSystemTime(2024, 3, 5, 1, 0, 0)));

  ASSERT_TRUE(m_access.CreateHistoryTable(5, d5));
  Admin("insert into " + T("historydata_hour_2024_03") + " values ('2024-03-02 00:00:00', 'A', '0')");
  EXPECT_FALSE(m_access.CountHistoryRowsBeforeMonth(MakeSystemTime(2024, 3, 20)));
  Admin("insert into " + T("historydata_hour_2024_03") + " values ('2024-03-01 00:00:00', 'A', '0')");
  EXPECT_TRUE(m_access.CountHistoryRowsBeforeMonth(MakeSystemTime(2024, 3, 20)));
}

}  // namespace
