/*
 * Runs the report table calls of CCommonDBAccess against a live MySQL test database and reads the
 * outcome back over the separate admin connection. The fixture creates the needed tables, fixes
 * the clock and connects m_access before a test body starts. Rewrites of unit08 and unit09 are
 * static calls that reach the database through a registered object, so those tests register one
 * first. Failure paths are provoked with an unconnected object, a duplicate key, a dropped table
 * or a malformed time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/point/data_point_manager.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/common/db/schema_tables.h"

namespace {

using dbtest::kNull;
using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

// A unit table row: the given leading columns, then "" up to unitproperty15.
Row UnitRow(std::vector<std::string> leading) {
  // Tests compare these rows with "select *", so the length must equal the table's 15 columns; a
  // longer list would be cut.
  leading.resize(15);
  return leading;
}

class LiveReportTables : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    ASSERT_TRUE(dbtest::CreateSchemaTables(
        m_admin, {"unit04", "unit05", "unit08", "unit09", "logic_output_point_record", "dtu_send_buffer"}));
    // With the time fixed at 10:00:30, the error file to look in is that of hour 10.
    platform::time::SetClock(&m_clock);
    ASSERT_TRUE(ConnectToTestDb(m_access));
  }
  void TearDown() override {
    // The registration is static and outlives the test, while m_access dies with the fixture;
    // without this reset the pointer would dangle.
    CCommonDBAccess::RegisterReportAccess(nullptr);
    dbtest::LiveDbTest::TearDown();
  }
  static std::string T(const char* table) { return std::string(kTestDb) + "." + table; }

  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 10, 0, 30)};
  CCommonDBAccess m_access;
};

TEST_F(LiveReportTables, PointListBoardIsRewrittenFromThePointTable) {
  struct PointCase {
    const wchar_t* name;
    const wchar_t* sourceType;
    VARENUM valueType;
    int readWrite;
    int extValue;
    POINT_STORE_CYCLE cycle;
    const char* cycleText;
  };
  const PointCase cases[] = {
      {L"AHU'1_\u6E29\u5EA6", L"modbus", VT_R8, 1, 42, STORE_CYCLE_NONE, "null"},
      {L"p5s", L"vpoint", VT_BOOL, 0, -3, STORE_CYCLE_5S, "s5"},
      {L"p1m", L"bacnet", VT_I4, 2, 0, STORE_CYCLE_1MIN_B, "m1"},
      {L"p30m", L"OPC", VT_BSTR, 0, 0, STORE_CYCLE_30MIN, "m30"},
      {L"pmonth", L"vpoint", VT_R4, 0, 0, STORE_CYCLE_1MONTH, "Month1"},
      {L"pyear", L"vpoint", VT_R4, 0, 0, STORE_CYCLE_1YEAR, "Year1"},
  };
  // The expected rows leave this one out, so a rewrite that only added rows would fail the
  // comparison.
  Admin("insert into " + T("unit04") + " (unitproperty01) values ('stale')");
  CDataPointManager table;
  std::vector<Row> expected;
  int id = 1;
  for (const PointCase& pc : cases) {
    DataPointEntry point;
    point.id = id;
    point.name = pc.name;
    point.sourceType = pc.sourceType;
    point.valueType = pc.valueType;
    // Quotes in the description, like the one in the first point's name, must arrive as plain
    // text.
    point.description = L"desc 'of' " + std::wstring(pc.name);
    point.readWrite = pc.readWrite;
    point.extValue = pc.extValue;
    point.storeCycle = pc.cycle;
    table.AddEntry(point);
    // Only a readWrite of 1 gives "W"; p1m has 2 and is expected as "R", the same as 0.
    Row row = UnitRow({std::to_string(id), platform::text::WideToUtf8(pc.name),
                       platform::text::WideToUtf8(pc.sourceType), point.GetValueTypeName(),
                       platform::text::WideToUtf8(point.description), pc.readWrite == 1 ? "W" : "R"});
    // Indexes count from 0, so 13 is unitproperty14 and 14 is unitproperty15; p5s gets "-3" and
    // "s5" there.
    row[13] = std::to_string(pc.extValue);
    row[14] = pc.cycleText;
    expected.push_back(row);
    ++id;
  }
  ASSERT_TRUE(m_access.ReplaceUnit04PointList(table));
  EXPECT_EQ(AdminRows("select * from " + T("unit04") + " order by unitproperty01 + 0"), expected);
  // The expected type names come from GetValueTypeName itself, so one literal pins the actual
  // text.
  EXPECT_EQ(expected[0][3], "VT_R8");

  // An empty list is a valid request: it clears the table and succeeds.
  ASSERT_TRUE(m_access.ReplaceUnit04PointList(std::vector<DataPointEntry>{}));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit04")), "0");

  // A failing insert makes the result false; the other rows are still committed.
  Admin("alter table " + T("unit04") + " modify unitproperty01 varchar(255) not null, add primary key (unitproperty01(64))");
  DataPointEntry twice;
  twice.id = 7;
  twice.name = L"twice";
  // Both entries carry id 7, so the new primary key takes one and refuses the other, which leaves
  // a count of 1.
  EXPECT_FALSE(m_access.ReplaceUnit04PointList(std::vector<DataPointEntry>{twice, twice}));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit04")), "1");
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 10).find("::insert unit04 err("), std::string::npos);

  CCommonDBAccess unconnected;
  // The same empty list succeeded above, so the missing connection alone makes this false.
  EXPECT_FALSE(unconnected.ReplaceUnit04PointList(std::vector<DataPointEntry>{}));
}

// A large point list goes in many rows per statement; a stop asked for between two statements
// rolls the rewrite back, so that unit04 keeps the list it had.
TEST_F(LiveReportTables, Unit04OfALargeListAndAStopInTheMiddle) {
  CDataPointManager table;
  for (int id = 1; id <= 2500; ++id) {
    DataPointEntry point;
    point.id = id;
    point.name = L"p'" + std::to_wstring(id);
    point.sourceType = L"vpoint";
    table.AddEntry(point);
  }
  ASSERT_TRUE(m_access.ReplaceUnit04PointList(table));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit04")), "2500");
  // Checks one row deep in the list, to show that id and name stay paired across statements and
  // that the quote survives.
  EXPECT_EQ(AdminValue("select unitproperty02 from " + T("unit04") + " where unitproperty01 = '2345'"), "p'2345");

  CDataPointManager other;
  DataPointEntry point;
  point.id = 1;
  point.name = L"other";
  other.AddEntry(point);
  int asked = 0;
  // The callback says stop on its very first call, since asked is then already 1. A count of 2500
  // afterwards, not 0 or 1, shows the old list came back.
  EXPECT_FALSE(m_access.ReplaceUnit04PointList(other, [&] { return ++asked > 0; }));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit04")), "2500");
}

TEST_F(LiveReportTables, Unit05RowsSinceTheTimeNewestFirst) {
  const SystemTime since = MakeSystemTime(2024, 3, 5, 9, 59, 30);
  std::vector<Unit05Row> rows;
  // Starts as true so that the false below proves the call wrote the flag. The return value alone
  // can't tell an empty result from an error.
  bool failed = true;
  EXPECT_FALSE(m_access.ReadUnit05Since(since, rows, &failed));
  EXPECT_FALSE(failed);  // an empty result is no failure
  // The last two times are inserted out of order, so the expected order must come from sorting.
  // 09:59:29 lies one second before the limit and drops out, leaving four rows with the one added
  // below.
  for (const char* time : {"2024-03-05 09:59:29", "2024-03-05 09:59:30", "2024-03-05 10:00:20", "2024-03-05 10:00:10"}) {
    Admin("insert into " + T("unit05") + " (unitproperty01, unitproperty02, unitproperty03, unitproperty04," +
          " unitproperty05) values ('" + time + "', 'two', '\xE6\xB8\xA9', 'four', 'five')");
  }
  Admin("insert into " + T("unit05") + " (unitproperty01) values ('2024-03-05 10:00:25')");
  ASSERT_TRUE(m_access.ReadUnit05Since(since, rows));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].unitproperty01, L"2024-03-05 10:00:25");
  EXPECT_EQ(rows[0].unitproperty02, L"");  // NULL
  EXPECT_EQ(rows[1].unitproperty01, L"2024-03-05 10:00:20");
  EXPECT_EQ(rows[2].unitproperty01, L"2024-03-05 10:00:10");
  EXPECT_EQ(rows[3].unitproperty01, L"2024-03-05 09:59:30");  // the time itself still counts
  EXPECT_EQ(rows[3].unitproperty02, L"two");
  EXPECT_EQ(rows[3].unitproperty03, L"\u6E29");
  EXPECT_EQ(rows[3].unitproperty04, L"four");
  EXPECT_EQ(rows[3].unitproperty05, L"five");
}

TEST_F(LiveReportTables, ErrorReportsRewriteTheirTablesOnTheRegisteredObject) {
  Admin("insert into " + T("unit08") + " (unitproperty01) values ('old')");
  const std::vector<ErrCodeTimeRow> codes = {{7, OleDateTime(2024, 3, 5, 9, 58, 1)}, {12, OleDateTime(2024, 3, 5, 10, 0, 0)}};
  // Nothing registered: nothing touched.
  EXPECT_FALSE(CCommonDBAccess::ReplaceUnit08(codes));
  // The old row survives, so the call gave up before clearing the table.
  EXPECT_EQ(AdminRows("select unitproperty01 from " + T("unit08")), (std::vector<Row>{{"old"}}));

  CCommonDBAccess::RegisterReportAccess(&m_access);
  ASSERT_TRUE(CCommonDBAccess::ReplaceUnit08(codes));
  // Adding 0 sorts by number; as text, "12" would come before "7".
  EXPECT_EQ(AdminRows("select * from " + T("unit08") + " order by unitproperty01 + 0"),
            (std::vector<Row>{UnitRow({"7", "2024-03-05 09:58:01"}), UnitRow({"12", "2024-03-05 10:00:00"})}));

  // Quote and backslash both have a meaning inside a MySQL string literal, so the name returns
  // unchanged only if both are escaped.
  const std::string name = "FCU'3\\\xE6\xB8\xA9";
  // Here the time comes before the code, unlike in unit08, and POINTTYPE_MODBUS is stored as "1".
  ASSERT_TRUE(CCommonDBAccess::ReplaceUnit09({{name, POINTTYPE_MODBUS, 7, OleDateTime(2024, 3, 5, 9, 58, 1)}}));
  EXPECT_EQ(AdminRows("select * from " + T("unit09")),
            (std::vector<Row>{UnitRow({name, "2024-03-05 09:58:01", "7", "1"})}));

  ASSERT_TRUE(CCommonDBAccess::ReplaceUnit08({}));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit08")), "0");

  CCommonDBAccess unconnected;
  // Registering again replaces m_access. The call then fails, and the unit09 row written earlier
  // stays.
  CCommonDBAccess::RegisterReportAccess(&unconnected);
  EXPECT_FALSE(CCommonDBAccess::ReplaceUnit09({}));
  EXPECT_EQ(AdminValue("select count(*) from " + T("unit09")), "1");
}

TEST_F(LiveReportTables, LogicRecordsArePurgedUpToTheTime) {
  for (const char* time : {"2024-03-01 00:00:00", "2024-03-05 10:00:00", "2024-03-05 10:00:01"}) {
    Admin("insert into " + T("logic_output_point_record") + " (logicname, pointtime, pointname, pointvalue) values" +
          " ('l', '" + time + "', 'p', '1')");
  }
  // The limit is inclusive: the row at exactly 10:00:00 goes, the one a second later stays.
  ASSERT_TRUE(m_access.DeleteLogicOutputPointRecord(L"2024-03-05 10:00:00"));
  EXPECT_EQ(AdminRows("select pointtime from " + T("logic_output_point_record")),
            (std::vector<Row>{{"2024-03-05 10:00:01"}}));
  // A quote in the text is a value, not a statement.
  EXPECT_TRUE(m_access.DeleteLogicOutputPointRecord(L"' or '1'='1"));
  // Pasted in unescaped, the text would have made the condition true for the remaining row and
  // left 0.
  EXPECT_EQ(AdminValue("select count(*) from " + T("logic_output_point_record")), "1");
  // Makes the next delete fail on the server; the call above matched no row and still returned
  // true. It comes last because the checks before it need the table.
  Admin("drop table " + T("logic_output_point_record"));
  EXPECT_FALSE(m_access.DeleteLogicOutputPointRecord(L"2024-03-05 10:00:00"));
}

TEST_F(LiveReportTables, DtuSendBufferReplacesTheFileOfSubtypeZero) {
  // Only the first row shares both file name and subtype 0 with the item below; the others differ
  // in one of the two and must stay.
  Admin("insert into " + T("dtu_send_buffer") + " (time, filename, subtype, content) values" +
        " ('2024-03-05 09:00:00', 'f''1', 0, 'old'), ('2024-03-05 09:00:00', 'f''1', 5, 'other subtype')," +
        " ('2024-03-05 09:00:00', 'f2', 0, 'other file')");
  SaveRecordItem item;
  item.time = "2024-03-05 10:00:00";
  item.filename = "f'1";
  item.trycount = 2;
  // The content goes in as code page 936 bytes and is expected back as UTF-8, so the call has to
  // convert it.
  item.content = platform::text::WideToCp936(L"\u62A5\u8B66 'a'");
  ASSERT_TRUE(m_access.ReplaceDTUSendBuffer(item));
  EXPECT_EQ(AdminRows("select time, filename, subtype, trycount, content from " + T("dtu_send_buffer") + " order by id"),
            (std::vector<Row>{{"2024-03-05 09:00:00", "f'1", "5", "0", "other subtype"},
                              {"2024-03-05 09:00:00", "f2", "0", "0", "other file"},
                              {"2024-03-05 10:00:00", "f'1", "0", "2", "\xE6\x8A\xA5\xE8\xAD\xA6 'a'"}}));
  item.time = "not a time";
  EXPECT_FALSE(m_access.ReplaceDTUSendBuffer(item));
}

TEST_F(LiveReportTables, MaxIdAndServerVariables) {
  EXPECT_EQ(m_access.GetMaxId("dtu_send_buffer"), 0);
  // The larger id goes in first, so 41 is the maximum and not merely the latest row.
  Admin("insert into " + T("dtu_send_buffer") + " (id, time) values (41, now()), (7, now())");
  EXPECT_EQ(m_access.GetMaxId("dtu_send_buffer"), 41);
  // A failed lookup gives 1, whereas an empty table gives 0.
  EXPECT_EQ(m_access.GetMaxId("no_such_table"), 1);
  CCommonDBAccess unconnected;
  EXPECT_EQ(unconnected.GetMaxId("dtu_send_buffer"), 1);

  std::wstring value = L"unset";
  ASSERT_TRUE(m_access.ReadMySQLVariable(L"max_connections", value));
  EXPECT_EQ(value, platform::text::Utf8ToWide(AdminValue("select @@max_connections")));
  // The underscore stands for any one character, so this matches character_set_client.
  EXPECT_TRUE(m_access.ReadMySQLVariable(L"character_set_clien_", value));  // the server's pattern syntax
  EXPECT_FALSE(value.empty());
  // With no match the call also clears the text left by the previous read.
  EXPECT_FALSE(m_access.ReadMySQLVariable(L"qor_no_such_variable", value));
  EXPECT_EQ(value, L"");
  // Filled again because the last call emptied it; otherwise the final check would prove nothing.
  value = L"unset";
  EXPECT_FALSE(unconnected.ReadMySQLVariable(L"max_connections", value));
  EXPECT_EQ(value, L"");
}

}  // namespace
