/*
 * Runs the record calls of the shared database access class against a live MySQL server: operation
 * records, core status rows and the list of online users. The fixture creates the tables and
 * connects m_access; the tests then act through that object and check the stored rows through the
 * separate admin helpers, so a fault in the class's own reading can't hide one in its writing.
 * Where the current time matters, a fake clock is installed before the call that depends on it.
 */
#include <gtest/gtest.h>

#include "common/db/common_db_access.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"

namespace {

using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

class LiveCommonRecords : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    // The layout after the schema update, which appends columns behind the first three.
    Admin(Db() +
          ".operation_record (RecordTime timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " user varchar(128) NOT NULL DEFAULT '', OptRemark varchar(256) NOT NULL DEFAULT '',"
          " OptRemarkEn TEXT, res01 varchar(255), res02 varchar(255), res03 varchar(255),"
          " res04 varchar(255), res05 varchar(255)) ENGINE=InnoDB DEFAULT CHARSET=utf8");
    // The key spans name and type, so one user may be listed once per type; the delete test relies
    // on that.
    Admin(Db() +
          ".userlist_online (username varchar(64) NOT NULL DEFAULT '', userhost varchar(64) NOT NULL,"
          " priority int(10) unsigned NOT NULL, usertype varchar(64) NOT NULL,"
          " time timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,"
          " PRIMARY KEY (username, usertype)) ENGINE=MEMORY DEFAULT CHARSET=utf8");
    // A fatal failure in SetUp keeps the test body from running, so no test starts without a
    // connection.
    ASSERT_TRUE(ConnectToTestDb(m_access));
  }
  // Returns the start of a create statement, not just the database name; the caller appends
  // ".table (…)". T() gives the plain qualified name for other statements.
  static std::string Db() { return std::string("create table ") + kTestDb; }
  static std::string T(const char* table) { return std::string(kTestDb) + "." + table; }
  CCommonDBAccess m_access;
};

TEST_F(LiveCommonRecords, OperationRecordsRoundTrip) {
  // Quotes, a backslash and a non-ASCII character come back intact only if the insert escapes the
  // text and the connection keeps its encoding.
  const std::wstring remark = L"set 'AHU1' to \u5F00 \\ on";
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 10, 0, 0), L"first", L"op"));
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 10, 0, 5), remark, L"o'brien"));
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 10, 0, 10), L"third", L"op"));
  EXPECT_EQ(
      AdminRows("select user, OptRemark from " + T("operation_record") + " where RecordTime = '2024-03-05 10:00:05'"),
      (std::vector<Row>{{"o'brien", platform::text::WideToUtf8(remark)}}));

  std::vector<COperationRecord> since;
  ASSERT_TRUE(m_access.ReadOperationRecordsSince(since, L"2024-03-05 10:00:00"));
  ASSERT_EQ(since.size(), 2u);  // later than the time, newest first
  EXPECT_EQ(since[0].recordTime, L"2024-03-05 10:00:10");
  EXPECT_EQ(since[1].recordTime, L"2024-03-05 10:00:05");
  EXPECT_EQ(since[1].remark, remark);
  EXPECT_EQ(since[1].user, L"o'brien");
  // Nothing is later than the newest record, so the call returns false and the vector keeps the
  // two rows of the read before.
  EXPECT_FALSE(m_access.ReadOperationRecordsSince(since, L"2024-03-05 10:00:10"));
  EXPECT_EQ(since.size(), 2u);

  std::vector<COperationRecordText> texts;
  EXPECT_TRUE(
      m_access.ReadOperationRecords(OleDateTime(2024, 3, 5, 10, 0, 0), OleDateTime(2024, 3, 5, 10, 0, 10), texts));
  EXPECT_EQ(texts.size(), 3u);  // both bounds included
  // Emptied first, so that the count below holds whether the call replaces the rows or appends to
  // them.
  texts.clear();
  EXPECT_TRUE(
      m_access.ReadOperationRecords(OleDateTime(2024, 3, 5, 10, 0, 1), OleDateTime(2024, 3, 5, 10, 0, 9), texts));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].recordTime, "2024-03-05 10:00:05");
  EXPECT_EQ(texts[0].user, "o'brien");
  EXPECT_EQ(texts[0].remark, platform::text::WideToUtf8(remark));
}

TEST_F(LiveCommonRecords, FailedOperationRecordIsLogged) {
  // The error file is named by the hour of this clock (16), not by the time of the record (10:00).
  FakeClock clock(MakeSystemTime(2024, 3, 5, 16, 0, 0));
  platform::time::SetClock(&clock);
  Admin("drop table " + T("operation_record"));
  EXPECT_FALSE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 10, 0, 0), L"r", L"u"));
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 16).find("::insert operationrecord err(Table '"), std::string::npos);
  std::vector<COperationRecordText> texts;
  // Reading the missing table still returns true with no rows, so the return value doesn't tell an
  // error from an empty period.
  EXPECT_TRUE(m_access.ReadOperationRecords(OleDateTime(2024, 1, 1, 0, 0, 0), OleDateTime(2025, 1, 1, 0, 0, 0), texts));
  EXPECT_TRUE(texts.empty());
}

TEST_F(LiveCommonRecords, RecentOperationRecordsAsValueTuples) {
  CCommonDBAccess* shared = CCommonDBAccess::GetInstance();
  EXPECT_EQ(shared, CCommonDBAccess::GetInstance());
  // The shared instance lives on between tests, so it is closed here to get a known state and
  // again at the end.
  shared->Close();
  std::string text = "x";
  EXPECT_FALSE(BuildOperationRecordValues(text));
  EXPECT_EQ(text, "x");

  FakeClock clock(MakeSystemTime(2024, 3, 5, 10, 0, 0));
  platform::time::SetClock(&clock);
  ASSERT_TRUE(ConnectToTestDb(*shared));
  // The clock stands at 10:00:00. This record is 160 s old and is left out, while the next one at
  // 140 s is included, so the limit lies between the two.
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 9, 57, 20), L"too old", L"op"));
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 9, 57, 40), L"it's", L"op"));
  ASSERT_TRUE(m_access.InsertOperationRecord(MakeSystemTime(2024, 3, 5, 10, 0, 0), L"now", L"o\\p"));
  EXPECT_TRUE(BuildOperationRecordValues(text));
  // The tuples are appended behind the "x" already there, oldest first, each closed by ';', with
  // quotes and backslashes escaped for use in SQL.
  EXPECT_EQ(text, "x('2024-03-05 09:57:40','op','it\\'s');('2024-03-05 10:00:00','o\\\\p','now');");

  // A day later no record is recent enough; that still counts as success and adds no text.
  clock.Set(MakeSystemTime(2024, 3, 6, 10, 0, 0));
  std::string none;
  EXPECT_TRUE(BuildOperationRecordValues(none));
  EXPECT_EQ(none, "");
  shared->Close();
}

TEST_F(LiveCommonRecords, CoreStatusRows) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 12, 0, 0));
  platform::time::SetClock(&clock);
  EXPECT_TRUE(m_access.CreateCoreStatusTable());
  EXPECT_EQ(AdminValue("select count(*) from information_schema.columns where table_schema = '" + std::string(kTestDb) +
                       "' and table_name = 'core_status'"),
            "20");
  EXPECT_TRUE(m_access.CreateCoreStatusTable());  // present: nothing to do

  const std::string rows = "select id, timeFrom, timeTo, process, status from " + T("core_status") + " order by id";
  EXPECT_TRUE(m_access.UpdateCoreStatus());  // empty table: the first run gets id 1
  EXPECT_EQ(AdminRows(rows), (std::vector<Row>{{"1", "2024-03-05 12:00:00", "2024-03-05 12:00:00", "qorcore", "1"}}));
  clock.Set(MakeSystemTime(2024, 3, 5, 12, 5, 0));
  // A further update moves only timeTo; timeFrom keeps the start of the run.
  EXPECT_TRUE(m_access.UpdateCoreStatus());
  EXPECT_EQ(AdminRows(rows), (std::vector<Row>{{"1", "2024-03-05 12:00:00", "2024-03-05 12:05:00", "qorcore", "1"}}));
  EXPECT_FALSE(m_access.InsertCoreStatus());  // a single run is kept
  EXPECT_EQ(AdminRows(rows).size(), 1u);

  Admin("insert into " + T("core_status") +
        " (id, timeFrom, timeTo, process) values (2, now(), now(), 'qorcore'), (7, now(), now(), 'qorlogic'),"
        " (9, now(), now(), 'qorcore')");
  clock.Set(MakeSystemTime(2024, 3, 5, 13, 0, 0));
  // With several qorcore rows (1, 2 and 9) the insert removes them all before it picks the new id.
  // What is left is qorlogic's 7, so the new row gets 8 and not 10.
  EXPECT_TRUE(m_access.InsertCoreStatus());
  EXPECT_EQ(AdminRows("select id, timeFrom, timeTo from " + T("core_status") + " where process = 'qorcore'"),
            (std::vector<Row>{{"8", "2024-03-05 13:00:00", "2024-03-05 13:00:00"}}));  // highest id left (7) + 1
  EXPECT_EQ(AdminValue("select count(*) from " + T("core_status") + " where process = 'qorlogic'"), "1");
}

TEST_F(LiveCommonRecords, DeleteUserOnlineMatchesNameAndType) {
  // The doubled quote is SQL for op's. Of the three rows, one shares only the name and one only
  // the type, so a delete that ignored either would remove too much.
  Admin("insert into " + T("userlist_online") +
        " (username, userhost, priority, usertype) values ('op''s', 'h', 0, 'dataengine'), ('op''s', 'h', 0, 'client'),"
        " ('ops', 'h', 0, 'dataengine')");
  EXPECT_TRUE(m_access.DeleteUserOnline(L"op's", L"dataengine"));
  EXPECT_EQ(AdminRows("select username, usertype from " + T("userlist_online") + " order by username, usertype"),
            (std::vector<Row>{{"op's", "client"}, {"ops", "dataengine"}}));
  Admin("drop table " + T("userlist_online"));
  EXPECT_FALSE(m_access.DeleteUserOnline(L"ops", L"dataengine"));
}

}  // namespace
