// Addressing of table-based points: names, statements, gathering, the read cycle, the copy step and
// the value set, against a scripted statement runner.
#include "dataengine/sources/db/db_addressing.h"

#include <gtest/gtest.h>

#include "dataengine/sources/db/mysql_ctrl.h"
#include "platform/console/console.h"
#include "platform/time/clock.h"

namespace {

// Fills the fields that address a point: param9 is the mode and param7 the table. param1 is the
// name to look up in modes 0 and 2, a column in mode 1 and "key#column number" in mode 3. Mode 3
// also needs param2 as "key column/group" and param10 as the column to sort by.
DataPointEntry Point(const std::wstring& name, const std::wstring& mode, const std::wstring& table,
                     const std::wstring& param1, const std::wstring& param2 = L"", const std::wstring& param10 = L"") {
  DataPointEntry p;
  p.name = name;
  p.param9 = mode;
  p.param7 = table;
  p.param1 = param1;
  p.param2 = param2;
  p.param10 = param10;
  return p;
}

// Answers statements from a script; records what was sent.
class ScriptRunner : public IDbStatementRunner {
 public:
  bool Connected() override { return true; }
  std::string Literal(const std::wstring& value) override {
    std::string out = "'";
    // Each wide character is narrowed to one char, so only ASCII values give the text that a
    // script key expects.
    for (char c : std::string(value.begin(), value.end())) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  bool Run(const std::string& sql, std::vector<DbRow>& rows) override {
    sent.push_back(sql);
    rows.clear();
    auto it = script.find(sql);
    // The text must match a script key exactly, and a statement not in the script counts as
    // failed. A key with an empty row list is different: that statement succeeds and returns
    // nothing.
    if (it == script.end()) return false;
    rows = it->second;
    return true;
  }
  std::map<std::string, std::vector<DbRow>> script;
  std::vector<std::string> sent;
};

// Takes values as placeholders, in the order the statement texts ask for them.
class BindingRunner : public IDbStatementRunner {
 public:
  bool Connected() override { return true; }
  std::string Literal(const std::wstring& value) override {
    // Values are kept in call order and not by position in the text, so a statement with two
    // values must ask for them in the order of its placeholders.
    values.push_back(value);
    return "?";
  }
  bool Run(const std::string&, std::vector<DbRow>&) override { return false; }
  std::vector<std::wstring> values;
};

// A cell is a text, or std::nullopt for an SQL NULL.
DbRow Row(std::initializer_list<DbCell> cells) { return DbRow(cells); }

// Makes the source database name settable from the tests, which run without a connection that
// would provide it.
class Addressing : public CDbPointAddressing {
 public:
  using CDbPointAddressing::m_sourceDatabase;
};

TEST(DbIdentifier, OnlyPlainDottedNamesAreQuoted) {
  struct Case {
    std::wstring name;
    bool ok;
    // Each part between dots is quoted on its own, so plant.points_$1 becomes `plant`.`points_$1`.
    // Letters, digits, underscore, dollar sign and the Chinese characters pass. A space, a
    // semicolon, a quoting character or an empty part refuses the whole name.
    std::string mysql, mssql;
  } cases[] = {
      {L"points", true, "`points`", "[points]"},
      {L"plant.points_$1", true, "`plant`.`points_$1`", "[plant].[points_$1]"},
      {L"数据表", true, "`数据表`", "[数据表]"},
      {L"t; drop table x", false, "", ""},
      {L"a`b", false, "", ""},
      {L"a]b", false, "", ""},
      {L"a..b", false, "", ""},
      {L".a", false, "", ""},
      {L"", false, "", ""},
      {L"a b", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string mysql, mssql;
    EXPECT_EQ(QuoteDbIdentifier(c.name, SqlDialect::MySql, mysql), c.ok) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(QuoteDbIdentifier(c.name, SqlDialect::MsSql, mssql), c.ok);
    // The output text is compared only for accepted names; the test demands nothing of it after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(mysql, c.mysql);
      EXPECT_EQ(mssql, c.mssql);
    }
  }
}

TEST(DbStatementsText, BothDialectsMatchTheirGoldenTexts) {
  ScriptRunner runner;
  DbStatements my(SqlDialect::MySql, runner);
  DbStatements ms(SqlDialect::MsSql, runner);
  EXPECT_EQ(my.ColumnList(L"t", L"src"),
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = 't' and c.TABLE_SCHEMA='src' "
            "ORDER BY c.ORDINAL_POSITION;");
  // A database in the table name takes precedence over the source database: other.t looks for t in
  // other, not in src. MySQL filters by TABLE_SCHEMA and SQL Server by TABLE_CATALOG.
  EXPECT_EQ(my.ColumnList(L"other.t", L"src"),
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = 't' and "
            "c.TABLE_SCHEMA='other' ORDER BY c.ORDINAL_POSITION;");
  EXPECT_EQ(ms.ColumnList(L"t", L"src"),
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = 't' and "
            "c.TABLE_CATALOG='src' ORDER BY c.ORDINAL_POSITION;");
  EXPECT_EQ(my.SelectAll(L"t"), "select * from `t`;");
  EXPECT_EQ(ms.SelectAll(L"t"), "select * from [t];");
  // Both dialects fetch one row in descending order, but MySQL limits at the end of the statement
  // and SQL Server with TOP 1 at the front.
  EXPECT_EQ(my.NewestRow(L"t", L"ts"), "SELECT * from `t` order by `ts` desc limit 0,1;");
  EXPECT_EQ(ms.NewestRow(L"t", L"ts"), "SELECT TOP 1 * from [t] order by [ts] desc;");
  EXPECT_EQ(my.Batch(L"t", L"b", L"k'1"), "select * from `t` where `b`='k''1';");
  EXPECT_EQ(ms.Batch(L"t", L"b", L"k'1"), "select * from [t] where [b]='k''1';");
  EXPECT_EQ(my.Lookup(L"t", L"dev", L"o'k", L"ts"), "select * from `t` where `dev` ='o''k' order by `ts` desc limit 0,1;");
  EXPECT_EQ(ms.Lookup(L"t", L"dev", L"o'k", L"ts"), "select TOP 1 * from [t] where [dev] ='o''k' order by [ts] desc;");
  // A runner that binds gets the values in the order of their placeholders.
  BindingRunner binding;
  DbStatements bound(SqlDialect::MsSql, binding);
  // In a three-part name the first part is the catalog and the last the table; the middle part,
  // dbo, does not appear in the statement.
  EXPECT_EQ(bound.ColumnList(L"plant.dbo.t", L"src"),
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = ? and c.TABLE_CATALOG=? "
            "ORDER BY c.ORDINAL_POSITION;");
  EXPECT_EQ(binding.values, (std::vector<std::wstring>{L"t", L"plant"}));
  // A name that is no identifier gives no statement at all.
  EXPECT_EQ(my.SelectAll(L"t; drop table x"), "");
  // One refused identifier is enough: the table name is fine here, but "dev x" is not, so the
  // result is empty.
  EXPECT_EQ(my.Lookup(L"t", L"dev x", L"k", L"ts"), "");
}

TEST(DbGathering, ListsAndGroupsInOrderOfFirstAppearance) {
  platform::console::SetEnabled(false);
  Addressing engine;
  engine.SetPointList({
      Point(L"a", L"0", L"names", L"a"),
      Point(L"b", L"7", L"names", L"b"),        // any other mode reads like mode 0
      Point(L"c", L"", L"names2", L"c"),        // empty mode is 0
      Point(L"d", L"1", L"wide", L"col1"),
      Point(L"e", L"2", L"batch", L"e"),
      Point(L"f", L"3", L"cross", L"k1#2", L"dev/1", L"ts"),
      Point(L"g", L"3", L"cross", L"k2#3", L"dev/1", L"ts"),
      Point(L"h", L"3", L"cross", L"k1#4", L"dev/01", L"ts"),  // the group text differs: a second group
      Point(L"i", L"3", L"cross", L"k3#1", L"dev", L"ts"),     // no "/": not gathered
      Point(L"j", L"0", L"t; drop table x", L"j"),             // refused
      Point(L"k", L"1", L"wide", L"bad col"),                  // refused
  });
  engine.Gather();
  platform::console::SetEnabled(true);
  EXPECT_EQ(engine.Mode0Tables(), (std::vector<std::wstring>{L"names", L"names2"}));
  EXPECT_EQ(engine.Mode1Tables(), (std::vector<std::wstring>{L"wide"}));
  EXPECT_EQ(engine.Mode2Tables(), (std::vector<std::wstring>{L"batch"}));
  ASSERT_EQ(engine.Groups().size(), 2u);
  EXPECT_EQ(engine.Groups()[0].keyColumn, L"dev");
  EXPECT_EQ(engine.Groups()[0].groupNumber, 1);
  // Points f and g share table, key column, group text and sort column, so they form one group
  // with the keys k1 and k2. The key is the part of param1 before the "#".
  EXPECT_EQ(engine.Groups()[0].keys, (std::vector<std::wstring>{L"k1", L"k2"}));
  EXPECT_EQ(engine.Groups()[1].keys, (std::vector<std::wstring>{L"k1"}));
  // The arguments are key column, sort column and table. Both groups match here and the result is
  // 2; the next call has key column and table in each other's places, matches none and gives 0.
  EXPECT_EQ(CDbPointAddressing::IsExistInVec(L"dev", L"ts", L"cross", engine.Groups()), 2);
  EXPECT_EQ(CDbPointAddressing::IsExistInVec(L"cross", L"ts", L"dev/1", engine.Groups()), 0);
}

TEST(DbReadCycle, FillsTheCachesAndTheCopyStepMovesThemIntoThePoints) {
  Addressing engine;
  engine.m_sourceDatabase = L"src";
  // The index ends up as the suffix of the status point's name, time_update_mysql4.
  engine.SetIndex(4);
  engine.SetPointList({
      Point(L"n1", L"0", L"names", L"dup"),
      Point(L"n2", L"0", L"names", L""),
      Point(L"w1", L"1", L"wide", L"temp"),
      Point(L"b1", L"2", L"batch", L"x"),
      Point(L"b2", L"2", L"nobatch", L"x"),
      Point(L"c1", L"3", L"cross", L"k'1#1", L"dev/1", L"ts"),
      Point(L"c2", L"3", L"cross", L"k'1#2", L"dev/1", L"ts"),  // NULL cell
      Point(L"c3", L"3", L"cross", L"k'1#3", L"dev/1", L"ts"),  // beyond the counted columns
  });
  // Gathering comes before DiscoverColumns and ReadCycle, which work on the tables and groups it
  // has collected.
  engine.Gather();
  ScriptRunner runner;
  const std::string colList = "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = ";
  const std::string tail = " and c.TABLE_SCHEMA='src' ORDER BY c.ORDINAL_POSITION;";
  // The first column, bk, serves as the batch column in the statements below. For nobatch the list
  // is empty but the statement succeeds, so discovery as a whole still returns true.
  runner.script[colList + "'batch'" + tail] = {Row({L"bk"}), Row({L"name"}), Row({L"val"})};
  runner.script[colList + "'nobatch'" + tail] = {};
  runner.script[colList + "'cross'" + tail] = {Row({L"dev"}), Row({L"a"}), Row({L"b"})};
  ASSERT_TRUE(engine.DiscoverColumns(runner, SqlDialect::MySql));
  // The count includes the key column dev, so the usable column numbers are 0 to 2.
  ASSERT_EQ(engine.Groups()[0].columnCount, 3);

  // The second cell is the name and the third the value. The later of the two dup rows wins, so n1
  // gets "last". A NULL name is stored as an empty one, which is what n2 asks for. The row with
  // only two cells is skipped.
  runner.script["select * from `names`;"] = {Row({L"1", L"dup", L"first"}), Row({L"2", std::nullopt, L"nullname"}),
                                             Row({L"3", L"dup", L"last"}), Row({L"4", L"short"})};
  // This list is scripted only after discovery, because the read cycle asks for it itself. Its
  // first column, id, sorts the newest row, and temp is the second, so w1 gets 21.5.
  runner.script[colList + "'wide'" + tail] = {Row({L"id"}), Row({L"temp"})};
  runner.script["SELECT * from `wide` order by `id` desc limit 0,1;"] = {Row({L"9", L"21.5"})};
  // No newest row means an empty batch key. The cycle does not stop there but reads the rows whose
  // bk is empty, and b1 finds its x among them.
  runner.script["SELECT * from `batch` order by `bk` desc limit 0,1;"] = {};
  runner.script["select * from `batch` where `bk`='';"] = {Row({L"", L"x", L"emptykey"})};
  // The three points share the key k'1, so one statement serves them. Column 1 gives 11 and column
  // 2 is NULL. Column 3 has a cell in this row but lies beyond the counted three columns, so c3
  // stays empty.
  runner.script["select * from `cross` where `dev` ='k''1' order by `ts` desc limit 0,1;"] = {
      Row({L"k'1", L"11", std::nullopt, L"extra"})};
  ASSERT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  // The table without a first column is never read.
  for (const std::string& sql : runner.sent) EXPECT_EQ(sql.find("from `nobatch`"), std::string::npos) << sql;

  // ReadCycle fills only the caches. Without this step GetValueSet would still return the points'
  // old values.
  engine.UpdatePoint();
  CDbPointAddressing::ValueSet values;
  engine.GetValueSet(values);
  // Eight points and the status point, which comes last.
  ASSERT_EQ(values.size(), 9u);
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"n1", L"last"}, {L"n2", L"nullname"}, {L"w1", L"21.5"}, {L"b1", L"emptykey"},
      {L"b2", L""},     {L"c1", L"11"},       {L"c2", L""},     {L"c3", L""}};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(values[i], expected[i]) << i;
  EXPECT_EQ(values.back().first, L"time_update_mysql4");
}

// The copy step keeps each point's cache entry between cycles: later cycles with rows in another
// order, names that appear late, a cross cell that turns NULL and a new point list must still
// give each point its own value.
TEST(DbReadCycle, LaterCyclesFollowReorderedRowsAndNewNames) {
  Addressing engine;
  engine.m_sourceDatabase = L"src";
  engine.SetPointList({Point(L"a", L"0", L"names", L"a"), Point(L"b", L"0", L"names", L"b"),
                       Point(L"late", L"0", L"names", L"late"), Point(L"w", L"1", L"wide", L"temp"),
                       Point(L"c", L"3", L"cross", L"k#1", L"dev/1", L"ts"),
                       Point(L"c2", L"3", L"cross", L"k#2", L"dev/1", L"ts")});
  engine.Gather();
  ScriptRunner runner;
  const std::string colList = "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = ";
  const std::string tail = " and c.TABLE_SCHEMA='src' ORDER BY c.ORDINAL_POSITION;";
  runner.script[colList + "'cross'" + tail] = {Row({L"dev"}), Row({L"x"}), Row({L"y"})};
  ASSERT_TRUE(engine.DiscoverColumns(runner, SqlDialect::MySql));
  // With a single column, temp is both the sort column and the value.
  runner.script[colList + "'wide'" + tail] = {Row({L"temp"})};
  runner.script["SELECT * from `wide` order by `temp` desc limit 0,1;"] = {Row({L"20"})};
  const std::string lookup = "select * from `cross` where `dev` ='k' order by `ts` desc limit 0,1;";
  // Runs the copy step and returns the points without the status entry, whose time would differ
  // between runs. Dropping the last element relies on the point list not being empty.
  const auto values = [&engine] {
    engine.UpdatePoint();
    CDbPointAddressing::ValueSet set;
    engine.GetValueSet(set);
    set.pop_back();  // the status point
    return set;
  };
  using Set = CDbPointAddressing::ValueSet;

  runner.script["select * from `names`;"] = {Row({L"1", L"a", L"1"}), Row({L"2", L"b", L"2"})};
  runner.script[lookup] = {Row({L"k", L"x1", L"y1"})};
  ASSERT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  // No row names "late" yet, so its value is empty; c and c2 take columns 1 and 2 of the same
  // cross row.
  EXPECT_EQ(values(), (Set{{L"a", L"1"}, {L"b", L"2"}, {L"late", L""}, {L"w", L"20"}, {L"c", L"x1"}, {L"c2", L"y1"}}));

  // Row positions change along with the values: a moves from the first row to the third. A copy
  // step that remembered the position instead of the name would give a the 3 of b.
  runner.script["select * from `names`;"] = {Row({L"1", L"b", L"3"}), Row({L"2", L"late", L"4"}),
                                             Row({L"3", L"a", L"5"})};
  runner.script["SELECT * from `wide` order by `temp` desc limit 0,1;"] = {Row({L"21"})};
  runner.script[lookup] = {Row({L"k", L"x2", std::nullopt})};
  ASSERT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  // c2's cell is gone: the point keeps its last value.
  EXPECT_EQ(values(), (Set{{L"a", L"5"}, {L"b", L"3"}, {L"late", L"4"}, {L"w", L"21"}, {L"c", L"x2"}, {L"c2", L"y1"}}));

  // The cell of c2 is back, so the point must leave its retained y1 and follow the cache again.
  runner.script[lookup] = {Row({L"k", L"x3", L"y3"})};
  ASSERT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  EXPECT_EQ(values(), (Set{{L"a", L"5"}, {L"b", L"3"}, {L"late", L"4"}, {L"w", L"21"}, {L"c", L"x3"}, {L"c2", L"y3"}}));

  // No gathering or reading follows, so the values come from the caches already filled. The first
  // place belonged to a and now to late; an entry remembered for the old point would give 5
  // instead of 4.
  engine.SetPointList({Point(L"late", L"0", L"names", L"late"), Point(L"a2", L"0", L"names", L"a")});
  EXPECT_EQ(values(), (Set{{L"late", L"4"}, {L"a2", L"5"}}));
}

TEST(DbReadCycle, NarrowRowsAndFailedStatementsLeaveTheCaches) {
  Addressing engine;
  engine.SetPointList({Point(L"n1", L"0", L"names", L"a")});
  engine.Gather();
  ScriptRunner runner;
  runner.script["select * from `names`;"] = {Row({L"1", L"a", L"5"})};
  // Points of mode 0 alone need neither discovered columns nor a source database name, so the
  // cycle can run directly after gathering.
  ASSERT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  // With an empty script every statement fails, so the cycle returns false.
  runner.script.clear();
  EXPECT_FALSE(engine.ReadCycle(runner, SqlDialect::MySql));
  // Here the statement succeeds, hence true, but its row has no third cell and is skipped. The 5
  // of the first cycle outlasts both the failure and the narrow row.
  runner.script["select * from `names`;"] = {Row({L"1", L"a"})};
  EXPECT_TRUE(engine.ReadCycle(runner, SqlDialect::MySql));
  EXPECT_EQ(engine.NameMap().at(L"a"), L"5");
}

TEST(DbValueSet, NoPointsNoStatusPoint) {
  Addressing engine;
  CDbPointAddressing::ValueSet values;
  // The status point is added only to a set that has points; with an empty list nothing is
  // appended.
  engine.GetValueSet(values);
  EXPECT_TRUE(values.empty());
}

TEST(MysqlStaleness, ValuesDropOutAfterThirtyWholeMinutes) {
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 1, 10, 0, 0));
  // The clock is installed before the engine is built, so the engine's update time starts at the
  // fake 10:00:00.
  platform::time::SetClock(&clock);
  {
    CMysqlCtrl engine;
    DataPointEntry p = Point(L"n1", L"0", L"names", L"a");
    // The value is set directly, so no read cycle is needed and none renews the update time.
    p.valueText = L"7";
    engine.SetPointList({p});
    // 30 minutes and 59 seconds count as 30 whole minutes, and the value is still delivered. The
    // further second below makes it 31, and the value drops out.
    clock.AdvanceMs((30 * 60 + 59) * 1000);
    CDbPointAddressing::ValueSet values;
    engine.GetValueSet(values);
    ASSERT_EQ(values.size(), 2u);
    clock.AdvanceMs(1000);
    values.clear();
    engine.GetValueSet(values);
    // Only the status point is left. It shows the time of the last update, not the current
    // 10:31:00, and carries the suffix 0 because no index was set.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], std::make_pair(std::wstring(L"time_update_mysql0"), std::wstring(L"2026-03-01 10:00:00")));
  }
  // The fake clock is a local object, so it is uninstalled before it goes out of scope. The inner
  // block has already destroyed the engine by then.
  platform::time::SetClock(nullptr);
}

}  // namespace
