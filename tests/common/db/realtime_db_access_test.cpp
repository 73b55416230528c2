// realtimedata_input and realtimedata_output against the MariaDB server of scripts/services.sh.
#include "common/db/realtime_db_access.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/realtime_fixture.h"

namespace {

using dbtest::Package;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;
using platform::time::MakeSystemTime;
using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;
using TextRows = std::vector<std::vector<std::string>>;

// A value with everything that needs escaping in SQL or in JSON.
const std::wstring kAwkwardValue = L"it's \"q\" a\\b\\\\ \u6E29\u5EA6\t\u00B0C";

// Names P00, P01, ... with values "<tag>-<index>", and the awkward value at index 3.
CRealTimeDBAccess::Rows NumberedRows(int count, const std::string& tag) {
  // Times alternate between seconds 9 and 10 by index. A comparison with one time for the whole
  // table therefore shows that a method stamps its rows with the first row's time: row 1 is built
  // with 07:08:10 but expected with 07:08:09.
  CRealTimeDBAccess::Rows rows;
  for (int i = 0; i < count; ++i) {
    const std::wstring value = i == 3 ? kAwkwardValue : Utf8ToWide(tag + "-" + std::to_string(i));
    rows.push_back(CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 7, 8, 9 + i % 2),
                                      platform::text::Format("P%02d", i), value));
  }
  return rows;
}

// Builds the table content expected for these rows in their given order, with one time for all of
// them in place of their own.
TextRows ExpectedRows(const CRealTimeDBAccess::Rows& rows, const std::string& time) {
  TextRows out;
  for (const CRealTimeDataEntry& row : rows) out.push_back({time, row.m_name, WideToUtf8(row.m_value)});
  return out;
}

class LiveRealTimeInput : public dbtest::LiveRealTimeDbTest {
 protected:
  // Time, name and value are the columns compared, in the order that ExpectedRows produces.
  TextRows InputRows() { return TableRows("realtimedata_input", "time, pointname, pointvalue"); }

  // The members of the one package queued since the last call, as name -> value.
  std::map<std::string, std::string> TakePublished() {
    // Anything but exactly one package fails the test and returns no members, leaving the queue as
    // it was. EXPECT is used because the ASSERT macros can't return from a function with a result.
    EXPECT_EQ(m_publisher.packages.size(), 1u);
    std::map<std::string, std::string> members;
    if (m_publisher.packages.size() != 1) return members;
    const Package package = m_publisher.packages.front();
    // Emptied after the copy, so the next call sees just what was published since.
    m_publisher.packages.clear();
    // Field 0 is the channel and field 1 the JSON text; the four remaining fields must be empty.
    EXPECT_EQ(package[0], "rtdata_pv");
    for (int i = 2; i < 6; ++i) EXPECT_EQ(package[i], "");
    const Json::Value root = PackageJson(package);
    EXPECT_TRUE(root.isObject()) << package[1];
    for (const std::string& name : root.getMemberNames()) members[name] = root[name].asString();
    return members;
  }

  static std::map<std::string, std::string> AsMembers(const CRealTimeDBAccess::Rows& rows) {
    std::map<std::string, std::string> out;
    // Assignment by name lets a later row of the same name win, as the published JSON object does.
    for (const CRealTimeDataEntry& row : rows) out[row.m_name] = WideToUtf8(row.m_value);
    return out;
  }
};

TEST_F(LiveRealTimeInput, UpsertSendsOneStatementPerBatchAndOnePackage) {
  struct Case {
    int rows;
    int limit;
    long long statements;
  };
  // 25 rows at a limit of 10 make batches of 10, 10 and 5. 20 rows fill two batches exactly and
  // must not cause an empty third. A limit of 0 or below puts all 7 rows into one statement, and
  // so does a limit larger than the list.
  const Case cases[] = {{25, 10, 3}, {20, 10, 2}, {7, 0, 1}, {7, -3, 1}, {3, 1, 3}, {10, 10000, 1}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, limit " << c.limit);
    Admin("delete from " + Table("realtimedata_input"));
    // The round number goes into the values, so rows left over from an earlier case couldn't pass
    // for the new ones.
    const CRealTimeDBAccess::Rows rows = NumberedRows(c.rows, "r" + std::to_string(round++));
    // The counter is compared as a difference, since earlier cases have already raised it.
    const long long before = InsertStatements();
    EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2(rows, c.limit));
    EXPECT_EQ(InsertStatements() - before, c.statements);
    // Every row carries the time of the first.
    EXPECT_EQ(InputRows(), ExpectedRows(rows, "2024-03-05 07:08:09"));
    // The plain value texts: the quote and the backslashes exactly as written.
    EXPECT_EQ(TakePublished(), AsMembers(rows));
  }
}

TEST_F(LiveRealTimeInput, UpsertStoppedBetweenBatchesKeepsTheBatchesBeforeAndPublishesNothing) {
  const CRealTimeDBAccess::Rows rows = NumberedRows(25, "u");
  int asked = 0;
  int told = 0;
  // Counts how often the listener is told about written rows, which must not happen for an upsert
  // that was stopped.
  m_access.SetInputWrittenListener([&told](const auto&, const auto&) { ++told; });
  // The stop comes after the second batch: the third is not sent.
  m_access.SetWriteStopCheck([&asked] { return ++asked >= 2; });
  const long long before = InsertStatements();
  EXPECT_FALSE(m_access.InsertRealTimeDatas_Input_v2(rows, 10));
  // One question after the first batch is answered no and one after the second yes. The final five
  // rows are never sent.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(InsertStatements() - before, 2);
  // Batches already written stay: an upsert isn't undone as a whole, unlike the rewrite of the
  // table further down. Rows 0 to 19 are therefore expected.
  EXPECT_EQ(InputRows(), ExpectedRows(CRealTimeDBAccess::Rows(rows.begin(), rows.begin() + 20), "2024-03-05 07:08:09"));
  EXPECT_TRUE(m_publisher.packages.empty());
  EXPECT_EQ(told, 0);

  // The last batch asks nothing: a call that fits in one batch ends as usual under a stop request.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2(NumberedRows(10, "v"), 10));
  // Still two, so the check, which would now answer yes, wasn't consulted for the single batch.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(told, 1);
  // Both callbacks refer to local counters of this test, so they are taken out before those go
  // away.
  m_access.SetWriteStopCheck({});
  m_access.SetInputWrittenListener({});
}

TEST_F(LiveRealTimeInput, UpsertChangesExistingRowsAndTheLaterOfTwoNamesWins) {
  ASSERT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("A", L"1"), Row("B", L"2")}, 10));
  // Drops the package of the preparing call, because TakePublished accepts exactly one.
  m_publisher.packages.clear();
  const SystemTime later = MakeSystemTime(2024, 3, 5, 9, 0, 0);
  ASSERT_TRUE(m_access.InsertRealTimeDatas_Input_v2(
      {Row("A", L"5.0", later), Row("C", L"first", later), Row("C", L"second", later)}, 10));
  // A gets the new time along with its new value, B isn't in the second call and keeps both, and C
  // appears once with its later value although both of its rows were in the same batch.
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 09:00:00", "A", "5.0"},
                                   {"2024-03-05 07:08:09", "B", "2"},
                                   {"2024-03-05 09:00:00", "C", "second"}}));
  EXPECT_EQ(TakePublished(), (std::map<std::string, std::string>{{"A", "5.0"}, {"C", "second"}}));
}

TEST_F(LiveRealTimeInput, NamesWithABlankAreLoggedAndSkipped) {
  const long long before = InsertStatements();
  // Two accepted rows fill exactly one batch: no statement without rows follows.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("ok1", L"1"), Row("bad name", L"2"), Row("ok2", L"3")}, 2));
  // The limit counts accepted rows: ok1 and ok2 fill the batch of two although a refused name lies
  // between them.
  EXPECT_EQ(InsertStatements() - before, 1);
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 07:08:09", "ok1", "1"}, {"2024-03-05 07:08:09", "ok2", "3"}}));
  EXPECT_EQ(TakePublished(), (std::map<std::string, std::string>{{"ok1", "1"}, {"ok2", "3"}}));
  EXPECT_NE(ErrorLog().find("::err pointname:(bad name)...\r\n"), std::string::npos) << ErrorLog();

  // Nothing accepted: no statement, and the package holds the JSON null.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("x y", L"1")}, 10));
  // The difference is still one from the first call, so a list with no acceptable name sends no
  // SQL yet returns true.
  EXPECT_EQ(InsertStatements() - before, 1);
  ASSERT_EQ(m_publisher.packages.size(), 1u);
  EXPECT_TRUE(PackageJson(m_publisher.packages[0]).isNull()) << m_publisher.packages[0][1];
}

TEST_F(LiveRealTimeInput, UpsertWithoutRowsOrPublisher) {
  const long long before = InsertStatements();
  // An empty list succeeds without a statement and without a package. That differs from a list
  // whose names are all refused, which still publishes a JSON null.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({}, 10));
  EXPECT_EQ(InsertStatements(), before);
  EXPECT_TRUE(m_publisher.packages.empty());

  // The publisher is optional for the upsert: without one the rows are written and the result is
  // still true.
  m_access.SetPublisher(nullptr);
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("A", L"1")}, 10));
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 07:08:09", "A", "1"}}));
  EXPECT_TRUE(m_publisher.packages.empty());
}

TEST_F(LiveRealTimeInput, RefusedValuesCostOnlyTheirOwnRows) {
  // Console output is switched off while many failures are provoked, and on again at the end
  // because the setting is shared by the process.
  platform::console::SetEnabled(false);
  // Strict mode makes the server refuse an over-long value; without it the server would cut the
  // value short, store it and merely warn.
  ASSERT_TRUE(m_access.Execute("set session sql_mode = 'STRICT_ALL_TABLES'"));
  // Longer than the column, and a character outside the table's 3-byte utf8.
  const std::wstring tooLong(20001, L'x');
  // Three plain characters and one of four bytes in UTF-8 give the 7 bytes expected in the log.
  const std::wstring emoji = L"on \U0001F600";
  Admin("delete from " + Table("realtimedata_input"));
  ClearErrorLog();
  CRealTimeDBAccess::Rows rows = NumberedRows(25, "r");
  // Row 4 lies in the first batch of ten and rows 12 and 13 are neighbours in the second, while
  // the third has no bad row. This covers one refusal, two in one batch and none.
  rows[4].m_value = tooLong;
  rows[12].m_value = emoji;
  rows[13].m_value = tooLong;

  // The stale 99 must be gone afterwards: the call replaces the list's content and doesn't append
  // to it.
  std::vector<size_t> refused = {99};
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2(rows, 10, &refused));
  // Positions count from 0 in the list passed in, not within a batch, and come in ascending order.
  // The result of the call stays true, so this list is how a caller learns of refused rows.
  EXPECT_EQ(refused, (std::vector<size_t>{4, 12, 13}));
  CRealTimeDBAccess::Rows accepted;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 4 && i != 12 && i != 13) accepted.push_back(rows[i]);
  }
  EXPECT_EQ(InputRows(), ExpectedRows(accepted, "2024-03-05 07:08:09"));
  EXPECT_EQ(TakePublished(), AsMembers(accepted)) << "refused values are not published";
  // One line per refused row, with the name, the length and the server's error, not the value.
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("P04 (20001 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("P12 (7 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("Incorrect string value"), std::string::npos) << log;
  // A run of 100 x would show that the long value itself had been written to the log.
  EXPECT_EQ(log.find(std::string(100, 'x')), std::string::npos);

  // Every row refused: still no failure, nothing written, an empty package.
  Admin("delete from " + Table("realtimedata_input"));
  // The same list is passed again with its three old positions, and must end up holding just 0.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("A", tooLong)}, 10, &refused));
  EXPECT_EQ(refused, (std::vector<size_t>{0}));
  EXPECT_TRUE(InputRows().empty());
  ASSERT_EQ(m_publisher.packages.size(), 1u);
  EXPECT_EQ(m_publisher.packages[0][1], "null\n");
  platform::console::SetEnabled(true);
}

TEST_F(LiveRealTimeInput, FailedBatchEndsTheUpsert) {
  platform::console::SetEnabled(false);
  struct Case {
    int badBatch;
    int writtenRows;
    bool published;
  };
  // A batch that fails for another reason than a refused value: one before the last ends the call
  // unpublished, a failing last batch is still published. The batches before stay written.
  for (const Case c : {Case{1, 10, false}, Case{2, 20, true}}) {
    // Batch numbers count from 0. Number 1 starts at P10 and leaves 10 rows written; number 2
    // starts at P20, is the last one, and leaves 20.
    SCOPED_TRACE(c.badBatch);
    // A fresh session for each case, with its own failing prefix; it shares the fixture's
    // publisher, whose queue is emptied below.
    dbtest::CFaultyRealTimeAccess access;
    ASSERT_TRUE(ConnectToTestDb(access));
    access.SetPublisher(&m_publisher);
    Admin("delete from " + Table("realtimedata_input"));
    m_publisher.packages.clear();
    const CRealTimeDBAccess::Rows rows = NumberedRows(25, "f");
    // The failing batch is the one that starts with its first row's name.
    access.failPrefix = std::string("insert into `") + dbtest::kTestDb +
                        "`.`realtimedata_input`(time,pointname,pointvalue) values('2024-03-05 07:08:09','P" +
                        std::to_string(c.badBatch) + "0'";
    std::vector<size_t> refused;
    EXPECT_FALSE(access.InsertRealTimeDatas_Input_v2(rows, 10, &refused));
    // A failed batch isn't reported as refused rows, so callers can tell bad values from a failing
    // statement.
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(InputRows(), ExpectedRows({rows.begin(), rows.begin() + c.writtenRows}, "2024-03-05 07:08:09"));
    // A package may go out although the call returns false, so a false result doesn't mean that
    // subscribers saw nothing.
    EXPECT_EQ(m_publisher.packages.size(), c.published ? 1u : 0u);
  }
  platform::console::SetEnabled(true);
}

TEST_F(LiveRealTimeInput, RewriteReplacesTheWholeTableInBatches) {
  // A row under a name that the new list lacks must disappear, which an upsert would leave in
  // place.
  Admin("insert into " + Table("realtimedata_input") + " values ('2020-01-01 00:00:00', 'old', 'o')");
  const CRealTimeDBAccess::Rows rows = NumberedRows(25, "w");
  const long long before = InsertStatements();
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input(rows, 10));
  // Batches of 10, 10 and 5, as with the upsert.
  EXPECT_EQ(InsertStatements() - before, 3);
  EXPECT_EQ(InputRows(), ExpectedRows(rows, "2024-03-05 07:08:09"));
  // A rewrite touches just the table; publishing belongs to the upsert and to
  // PublishRealTimeDatas.
  EXPECT_TRUE(m_publisher.packages.empty());

  // Every name refused: the empty table is committed.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input({Row("a b", L"1")}, 10));
  EXPECT_TRUE(InputRows().empty());
  EXPECT_NE(ErrorLog().find("err pointname:(a b)"), std::string::npos);

  Admin("insert into " + Table("realtimedata_input") + " values ('2020-01-01 00:00:00', 'old', 'o')");
  // An empty list empties the table and succeeds, whereas the add and replace methods turn an
  // empty list down.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input({}, 10));
  EXPECT_TRUE(InputRows().empty());
}

TEST_F(LiveRealTimeInput, RewriteStoppedBetweenBatchesKeepsTheFormerRows) {
  Admin("insert into " + Table("realtimedata_input") + " values ('2020-01-01 00:00:00', 'old', 'o')");
  // Read back before the call, so the comparison covers the old row's time and value as well as
  // its name.
  const TextRows former = InputRows();
  int asked = 0;
  // The stop comes with the second batch: nothing of the first stays.
  EXPECT_FALSE(m_access.InsertRealTimeDatas_Input(NumberedRows(25, "s"), 10, [&asked] { return ++asked >= 2; }));
  // Deleting the old row and writing the new ones belong to one transaction. A stop at the second
  // question undoes both, so readers never find a half-filled table.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(InputRows(), former);
}

TEST_F(LiveRealTimeInput, VisitGivesEveryRowAndLeavesTheSessionReady) {
  const CRealTimeDBAccess::Rows rows = NumberedRows(2500, "v");
  // The rewrite fills the table without publishing, in batches of 1000, 1000 and 500.
  ASSERT_TRUE(m_access.InsertRealTimeDatas_Input(rows, 1000));
  std::map<std::string, std::string> visited;
  // Name and value come as views, so the callback copies both into strings that it may keep after
  // the row has passed.
  EXPECT_TRUE(m_access.VisitRealTimeData_Input(
      [&visited](std::string_view name, std::string_view value) { visited[std::string(name)] = value; }));
  // Compared as maps, so the order in which the server delivers the rows doesn't matter.
  EXPECT_EQ(visited, AsMembers(rows));
  // The rows came one by one: the session takes the next statement at once.
  EXPECT_TRUE(m_access.InsertRealTimeDatas_Input_v2({Row("after", L"1")}, 10));
  Admin("delete from " + Table("realtimedata_input"));
  // No rows means false, the same result as ReadRealTimeData_Input gives for an empty table.
  EXPECT_FALSE(m_access.VisitRealTimeData_Input([](std::string_view, std::string_view) {}));
}

TEST_F(LiveRealTimeInput, FailedRewriteBatchRollsBackAndListsTheLongValues) {
  // 62 characters and a quote escape to 64; 63 plain characters stay 63.
  const std::wstring listed = std::wstring(62, L'L') + L"'";
  // Together with the text above this pins the limit from both sides: an escaped length of 64 is
  // listed as suspicious, 63 is not.
  const std::wstring notListed(63, L'N');
  struct Case {
    int duplicateAt;  // repeats the name of row 0 in this row
    const char* context;
  };
  // With batches of ten, row 14 falls in the second, which is sent while rows are still being
  // gathered. Row 23 falls in the last five, which are sent after the loop and log other words.
  for (const Case c : {Case{14, "insert realtimedata_input err in process insert:"},
                       Case{23, "insert realtimedata_input err in last insert:"}}) {
    SCOPED_TRACE(c.context);
    Admin("delete from " + Table("realtimedata_input"));
    Admin("insert into " + Table("realtimedata_input") + " values ('2020-01-01 00:00:00', 'old', 'o')");
    CRealTimeDBAccess::Rows rows = NumberedRows(25, "d");
    // Repeats P00, which went in with the first batch, so the key refuses the whole later
    // statement.
    rows[c.duplicateAt].m_name = rows[0].m_name;
    // Placed just before the duplicate, so the long value and the shorter one are in the batch
    // that fails: rows 13 and 12 in the first case, 22 and 21 in the second.
    rows[c.duplicateAt - 1].m_value = listed;
    rows[c.duplicateAt - 2].m_value = notListed;
    rows[5].m_value = listed;  // in a batch that went through: its list was emptied
    EXPECT_FALSE(m_access.InsertRealTimeDatas_Input(rows, 10));
    // The first batch had gone through, yet the old row is back and none of the new ones remain.
    EXPECT_EQ(InputRows(), (TextRows{{"2020-01-01 00:00:00", "old", "o"}}));

    const std::string log = ErrorLog();
    EXPECT_NE(log.find(std::string(c.context) + "(Duplicate entry 'P00'"), std::string::npos) << log;
    // The closing bracket straight after one entry matters: had the list kept row 5 from the first
    // batch, a second entry would stand inside the brackets. The quote appears in its escaped
    // form.
    EXPECT_NE(log.find("err suspicious points info:(2024-03-05 07:08:09," + std::string(62, 'L') + "\\';\t)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(std::string(63, 'N')), std::string::npos);
    // The next case must find its own message and not the one of this round.
    ClearErrorLog();
  }
}

TEST_F(LiveRealTimeInput, AddInsertsAllRowsOrNone) {
  // Adding nothing is reported as a failure.
  EXPECT_FALSE(m_access.AddRealTimeDatas_Input({}));
  // A name with a blank is accepted here.
  EXPECT_TRUE(m_access.AddRealTimeDatas_Input({Row("V1", L"1"), Row("v point", L"a'b")}));
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 07:08:09", "V1", "1"}, {"2024-03-05 07:08:09", "v point", "a'b"}}));

  // V1 is already in the table, so the statement fails, and V2, which would have been accepted
  // alone, must not stay behind.
  EXPECT_FALSE(m_access.AddRealTimeDatas_Input({Row("V2", L"2"), Row("V1", L"3")}));
  EXPECT_EQ(InputRows().size(), 2u);
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("::insert realtimedata_input err(Duplicate entry 'V1'"), std::string::npos) << log;
  // The failing add logs the values it tried to insert after the server's message, both rows
  // included.
  EXPECT_NE(log.find("('2024-03-05 07:08:09','V2', '2'),('2024-03-05 07:08:09','V1', '3'))...\r\n"), std::string::npos)
      << log;
}

TEST_F(LiveRealTimeInput, ReplaceSwapsTheTableOrKeepsIt) {
  EXPECT_FALSE(m_access.ReplaceRealTimeDatas_Input({}));
  ASSERT_TRUE(m_access.AddRealTimeDatas_Input({Row("A", L"1"), Row("B", L"2")}));
  EXPECT_TRUE(m_access.ReplaceRealTimeDatas_Input({Row("B", L"3"), Row("c d", L"4")}));
  // A is gone, B has its new value and the name with a blank is stored: the replacement doesn't
  // filter names the way the rewrite does.
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 07:08:09", "B", "3"}, {"2024-03-05 07:08:09", "c d", "4"}}));

  // The repeated X fails after the old rows were to be removed, so keeping B and "c d" depends on
  // delete and insert sharing one transaction.
  EXPECT_FALSE(m_access.ReplaceRealTimeDatas_Input({Row("X", L"1"), Row("X", L"2")}));
  EXPECT_EQ(InputRows(), (TextRows{{"2024-03-05 07:08:09", "B", "3"}, {"2024-03-05 07:08:09", "c d", "4"}}));
}

TEST_F(LiveRealTimeInput, FailedCommitIsAFailureAndChangesNothing) {
  struct Operation {
    const char* name;
    bool (*run)(CRealTimeDBAccess&);
    const char* context;
  };
  // Lambdas without captures turn into plain function pointers, so the four methods can share one
  // loop. The first three use a new name N and the update changes the existing A; either would be
  // visible in the table if it had been kept.
  const Operation operations[] = {
      {"rewrite", [](CRealTimeDBAccess& a) { return a.InsertRealTimeDatas_Input({Row("N", L"9")}, 10); },
       "::insert realtimedata_input err in commit:("},
      {"add", [](CRealTimeDBAccess& a) { return a.AddRealTimeDatas_Input({Row("N", L"9")}); },
       "::insert realtimedata_input err in commit:("},
      {"replace", [](CRealTimeDBAccess& a) { return a.ReplaceRealTimeDatas_Input({Row("N", L"9")}); },
       "::insert realtimedata_input err in commit:("},
      {"update", [](CRealTimeDBAccess& a) { return a.UpdateRealTimeData_Input({Row("A", L"9")}); },
       "::update realtimedata_input err("},
  };
  Admin("insert into " + Table("realtimedata_input") + " values ('2020-01-01 00:00:00', 'A', '1')");
  // Just the commit is made to fail, so the statements before it have run and must be rolled back
  // by the method itself.
  m_access.failPrefix = "commit;";
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    ClearErrorLog();
    EXPECT_FALSE(op.run(m_access));
    // Read through the administrator's session, which sees committed data, so the row must be
    // unchanged there.
    EXPECT_EQ(InputRows(), (TextRows{{"2020-01-01 00:00:00", "A", "1"}}));
    EXPECT_NE(ErrorLog().find(op.context), std::string::npos) << ErrorLog();
  }
  // The connection is usable afterwards: nothing of the failed calls is pending in it.
  m_access.failPrefix.clear();
  // Had a failed call left its transaction open, this one could commit the earlier changes or be
  // caught up in them. The value 2 read afterwards comes from this update alone.
  EXPECT_TRUE(m_access.UpdateRealTimeData_Input({Row("A", L"2")}));
  EXPECT_EQ(AdminValue("select pointvalue from " + Table("realtimedata_input")), "2");
}

TEST_F(LiveRealTimeInput, UpdatesChangeExistingRowsOnly) {
  ASSERT_TRUE(m_access.AddRealTimeDatas_Input({Row("A", L"1"), Row("B", L"2")}));
  // A name that isn't in the table is passed over: it is neither inserted nor counted as a
  // failure. The single-point form behaves the same way.
  EXPECT_TRUE(m_access.UpdateRealTimeData_Input({Row("A", kAwkwardValue), Row("missing", L"7")}));
  EXPECT_TRUE(m_access.UpdateRealTimeData_InputPoint(Row("B", L"b'2")));
  EXPECT_TRUE(m_access.UpdateRealTimeData_InputPoint(Row("also missing", L"8")));
  EXPECT_EQ(TableRows("realtimedata_input", "pointname, pointvalue"),
            (TextRows{{"A", WideToUtf8(kAwkwardValue)}, {"B", "b'2"}}));

  // A statement that fails is logged and reported; the others are kept.
  m_access.failPrefix = "update  ";
  // The prefix, with its two blanks, matches the update text as the methods send it, so both forms
  // must report the refused statement.
  EXPECT_FALSE(m_access.UpdateRealTimeData_Input({Row("A", L"3")}));
  EXPECT_FALSE(m_access.UpdateRealTimeData_InputPoint(Row("A", L"3")));
  EXPECT_NE(ErrorLog().find("::update realtimedata_input err("), std::string::npos);
}

TEST_F(LiveRealTimeInput, ReadAppendsEveryRow) {
  CRealTimeDBAccess::Rows rows{Row("kept", L"k")};
  // An empty table gives false here, while reading the output table below gives true in the same
  // situation.
  EXPECT_FALSE(m_access.ReadRealTimeData_Input(rows));  // empty table
  EXPECT_EQ(rows.size(), 1u);

  Admin("insert into " + Table("realtimedata_input") +
        " values ('2024-03-05 07:08:09', 'T1', '\xE6\xB8\xA9\xE5\xBA\xA6 it''s'), ('2024-12-31 23:59:58', 'T2', '')");
  ASSERT_TRUE(m_access.ReadRealTimeData_Input(rows));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].m_name, "kept");
  // Sorted from the second element on, because the kept entry must stay first and the order from
  // the server isn't relied on.
  std::sort(rows.begin() + 1, rows.end(),
            [](const CRealTimeDataEntry& a, const CRealTimeDataEntry& b) { return a.m_name < b.m_name; });
  EXPECT_EQ(rows[1].m_name, "T1");
  EXPECT_EQ(rows[1].m_value, L"\u6E29\u5EA6 it's");
  // The time comes from the stored column and not from the clock, unlike the entries read from the
  // output table.
  EXPECT_EQ(rows[1].m_time, MakeSystemTime(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(rows[2].m_name, "T2");
  EXPECT_EQ(rows[2].m_value, L"");
  EXPECT_EQ(rows[2].m_time, MakeSystemTime(2024, 12, 31, 23, 59, 58));
}

TEST_F(LiveRealTimeInput, PublishWithoutSqlCarriesPlainValues) {
  EXPECT_TRUE(m_access.PublishRealTimeDatas({Row("A", kAwkwardValue), Row("s p", L"x"), Row("B", L"")}));
  // The awkward value arrives as it was given, without SQL escaping. The name with a blank is left
  // out and logged, and an empty value is published as an empty text.
  EXPECT_EQ(TakePublished(), (std::map<std::string, std::string>{{"A", WideToUtf8(kAwkwardValue)}, {"B", ""}}));
  EXPECT_TRUE(InputRows().empty());
  EXPECT_NE(ErrorLog().find("::err pointname:(s p)"), std::string::npos);

  m_access.SetPublisher(nullptr);
  // Publishing is all this method does, so it fails without a publisher, where the upsert would
  // still succeed on the strength of its rows.
  EXPECT_FALSE(m_access.PublishRealTimeDatas({Row("A", L"1")}));
}

class LiveRealTimeOutput : public dbtest::LiveRealTimeDbTest {
 protected:
  // Just name and value are compared, the two columns that a request consists of.
  TextRows OutputRows() { return TableRows("realtimedata_output", "pointname, pointvalue"); }
};

TEST_F(LiveRealTimeOutput, RequestsArePutReplacedReadAndDeleted) {
  CRealTimeDBAccess::Rows read;
  EXPECT_TRUE(m_access.ReadRealTimeData_Output(read));  // empty table: true, nothing
  EXPECT_TRUE(read.empty());

  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Row("P1", L"1")));
  // Quotes and a backslash as in a JSON-like command; the table must hold them unchanged, before
  // reading alters the quotes.
  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Row("P2", L"{'a':'\\'}")));
  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Row("P1", L"it's 2")));  // the pending request is replaced
  // The server may count no changed row when an update sets the value already there, and that must
  // not be taken for a lost request.
  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Row("P1", L"it's 2")));  // the same value again
  EXPECT_EQ(OutputRows(), (TextRows{{"P1", "it's 2"}, {"P2", "{'a':'\\'}"}}));

  // Moves the clock away from its start, so the time checked below can be told to come from the
  // moment of reading.
  m_clock.AdvanceMs(1500);
  ASSERT_TRUE(m_access.ReadRealTimeData_Output(read));
  ASSERT_EQ(read.size(), 2u);
  std::sort(read.begin(), read.end(),
            [](const CRealTimeDataEntry& a, const CRealTimeDataEntry& b) { return a.m_name < b.m_name; });
  // Reading turns each single quote into a double one, so it's 2 comes back as it"s 2. The
  // backslash is left alone and the stored row keeps its single quotes.
  EXPECT_EQ(read[0].m_value, L"it\"s 2");
  EXPECT_EQ(read[1].m_value, L"{\"a\":\"\\\"}");
  for (const CRealTimeDataEntry& entry : read) EXPECT_EQ(entry.m_time, MakeSystemTime(kYear, kMonth, kDay, kHour, 15, 1, 500));
  EXPECT_EQ(OutputRows().size(), 2u);  // reading removes nothing

  EXPECT_TRUE(m_access.DeleteRealTimeData_Output("P1"));
  // Deleting a name that isn't there succeeds, and the quote in it must be escaped for the
  // statement to run at all.
  EXPECT_TRUE(m_access.DeleteRealTimeData_Output("no such' point"));
  EXPECT_EQ(OutputRows(), (TextRows{{"P2", "{'a':'\\'}"}}));
  EXPECT_TRUE(m_access.ClearRealTimeData_Output());
  EXPECT_TRUE(OutputRows().empty());
}

TEST_F(LiveRealTimeOutput, RequestThatIsNotStoredIsAFailure) {
  // The insert fails for another reason than a pending request: the update then matches nothing.
  m_access.failPrefix = "insert into  ";
  // No row P1 exists, so the fallback update runs without an error but reaches nothing. Its
  // success alone would hide that the request was lost, which is why the method reports a failure
  // in its own words.
  EXPECT_FALSE(m_access.WriteRealTimeData_Output(Row("P1", L"1")));
  EXPECT_NE(ErrorLog().find("::update realtimedata_output err(no request of point P1 stored)"), std::string::npos)
      << ErrorLog();
  Admin("insert into " + Table("realtimedata_output") + " values ('P1', '0')");
  // The insert still fails by the prefix, but now a row is there for the update to change, so the
  // same call succeeds.
  EXPECT_TRUE(m_access.WriteRealTimeData_Output(Row("P1", L"1")));
  EXPECT_EQ(OutputRows(), (TextRows{{"P1", "1"}}));

  // Both statements refused: one log line with the server's error.
  Admin("drop table " + Table("realtimedata_output"));
  m_access.failPrefix.clear();
  ClearErrorLog();
  EXPECT_FALSE(m_access.WriteRealTimeData_Output(Row("P1", L"1")));
  // The first and the last position agree when the words occur once; the check after it makes sure
  // that they occur at all.
  EXPECT_EQ(ErrorLog().find("::update realtimedata_output err("), ErrorLog().rfind("::update realtimedata_output err("));
  EXPECT_NE(ErrorLog().find("doesn't exist)...\r\n"), std::string::npos) << ErrorLog();
  CRealTimeDBAccess::Rows rows;
  // False stands for a failed read, while an empty table gave true, so a caller can tell the two
  // apart.
  EXPECT_FALSE(m_access.ReadRealTimeData_Output(rows));
}

TEST_F(LiveRealTimeOutput, UnconnectedSessionSendsNothing) {
  platform::console::SetEnabled(false);
  CRealTimeDBAccess unconnected;
  CRealTimeDBAccess::Rows rows;
  // Each method must report failure by itself, including the clearing and reading ones, whose
  // result could otherwise be mistaken for an empty table.
  EXPECT_FALSE(unconnected.DeleteRealTimeData_Output("P1"));
  EXPECT_FALSE(unconnected.ClearRealTimeData_Output());
  EXPECT_FALSE(unconnected.ReadRealTimeData_Output(rows));
  EXPECT_FALSE(unconnected.ReadRealTimeData_Input(rows));
  EXPECT_FALSE(unconnected.InsertRealTimeDatas_Input_v2({Row("A", L"1")}, 10));
  platform::console::SetEnabled(true);
}

}  // namespace
