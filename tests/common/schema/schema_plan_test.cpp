/*
 * Checks the SQL plans built by the schema library as plain data, without connecting to a server.
 * Options() supplies a fixed configuration, the builders turn it into groups of statements, and
 * Flatten() lays those groups out as one list whose text the tests search. Two texts per statement
 * matter: sql, which carries the real values, and shown, which must not reveal credentials. The
 * tests share no mutable state, so they can run in any order. Expected counts and years depend on
 * the values in Options(), so changing those means revisiting the assertions.
 */
#include "common/db/schema/schema_plan.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using schema::PlannedStatement;
using schema::PlanOptions;
using schema::SchemaPlan;

// Doubles quotes and backslashes the way the server's escape function does for these values.
std::string TestEscape(const std::string& value) {
  std::string out;
  for (char c : value) {
    // A backslash goes in front of each quote or backslash, so op'er becomes op\'er.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The credentials contain quotes, a backslash and placeholder-like braces, so that missing
// escaping or repeated substitution shows up in the SQL. The default target differs from
// yearlyDatabase, which lets tests tell which of the two a statement names. The fixed year keeps
// results independent of the clock.
PlanOptions Options(const std::string& database = "qortest_plan") {
  PlanOptions options;
  options.database = database;
  options.yearlyDatabase = "zaftdata";
  options.currentYear = 2031;
  options.operatorUser = "op'er";
  options.operatorPassword = "s3cr'et{db}";
  options.accountPassword = "acc\\pw'{password}";
  options.escape = TestEscape;
  return options;
}

// Copies the statements, so callers may pass a temporary plan and loop over the result. Group
// boundaries and the transaction flag are lost; tests that need them must read the plan itself.
std::vector<PlannedStatement> Flatten(const SchemaPlan& plan) {
  std::vector<PlannedStatement> all;
  for (const auto& group : plan) {
    // Within a group, afterCommit follows the ordinary statements, matching the order in which
    // they are meant to take effect.
    all.insert(all.end(), group.statements.begin(), group.statements.end());
    all.insert(all.end(), group.afterCommit.begin(), group.afterCommit.end());
  }
  return all;
}

struct NamedPlan {
  const char* name;
  SchemaPlan plan;
};

// Builds the four plans from the same options; the name only labels failures. A new builder has to
// be added here to come under the checks that loop over all plans.
std::vector<NamedPlan> AllPlans(const PlanOptions& options) {
  return {{"create", schema::BuildCreateDatabasePlan(options)},
          {"upgrade23", schema::BuildUpgradeTo23Plan(options)},
          {"upgrade24", schema::BuildUpgradeTo24Plan(options)},
          {"update", schema::BuildUpdateSchemaPlan(options)}};
}

TEST(SchemaPlan, DatabaseNameRules) {
  // Sits exactly on the length limit; the case with one more character must be rejected.
  const std::string longest(schema::kMaxDatabaseNameBytes, 'a');
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"zaftdata", true},
      {"Site_2$db", true},
      {"0123", true},
      {longest, true},
      {longest + "a", false},
      {"", false},
      {"zaft data", false},
      {"zaft-data", false},
      {"zaft`data", false},
      {"x'; DROP DATABASE mysql; --", false},
      {"zaft.data", false},
      {"\xe6\x95\xb0\xe6\x8d\xae", false},  // non-ASCII letters
      {"mysql", false},
      {"INFORMATION_SCHEMA", false},
      {"Performance_Schema", false},
      {"sys", false},
      {"sys1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema::IsPlainDatabaseName(c.name), c.accepted);
  }
  // Quoting is checked apart from acceptance: an embedded backtick is doubled, even though the
  // name rules above would refuse such a name.
  EXPECT_EQ(schema::QuoteDatabaseName("a`b"), "`a``b`");
}

TEST(SchemaPlan, PlaceholdersAreFilledInOnePass) {
  const std::vector<std::pair<std::string_view, std::string>> values{{"db", "`x`"}, {"pw", "{db}"}};
  // The value of pw is itself {db} and must stay that way rather than turn into `x`. Unknown names
  // and an unclosed brace pass through unchanged.
  EXPECT_EQ(schema::FillPlaceholders("USE {db}; '{pw}' {unknown} {db", values), "USE `x`; '{db}' {unknown} {db");
}

TEST(SchemaPlan, ZeroDatesAreAllowedInTheSchemaSession) {
  // Modes are removed as whole list entries, without leaving stray commas. TRADITIONAL has to go
  // too, because in MySQL it is a combination mode that includes both zero-date restrictions.
  const struct {
    const char* mode;
    const char* expected;
  } cases[] = {
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO", "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"},
      {"STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO",
       "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"},
      {"STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,TRADITIONAL,"
       "NO_ENGINE_SUBSTITUTION",
       "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"},
      {"NO_ZERO_DATE", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(schema::SqlModeAllowingZeroDates(c.mode), c.expected);
  }
}

TEST(SchemaPlan, EveryStatementIsCompleteAndNamesTheTarget) {
  const PlanOptions options = Options();
  const std::regex placeholder(R"(\{[a-z]+\})");
  for (const auto& [name, plan] : AllPlans(options)) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(plan.empty());
    for (const auto& statement : Flatten(plan)) {
      SCOPED_TRACE(statement.shown);
      // The secrets hold "{db}" and "{password}" on purpose: they must arrive as written.
      std::string withoutSecrets = statement.sql;
      for (const std::string& secret : {TestEscape(options.operatorPassword), TestEscape(options.accountPassword)}) {
        // The search restarts after each erase until no copy is left. It ends because each pass
        // shortens the string, which requires the secrets to be non-empty.
        for (auto at = withoutSecrets.find(secret); at != std::string::npos; at = withoutSecrets.find(secret)) {
          withoutSecrets.erase(at, secret.size());
        }
      }
      EXPECT_FALSE(std::regex_search(withoutSecrets, placeholder));
      const bool yearly = statement.sql.find("logic_push_record_") != std::string::npos;
      // rfind with position 0 can match only at the start, making this a prefix test. Account
      // statements are exempt below because they may name no database or several.
      const bool grant = statement.sql.rfind("GRANT", 0) == 0 || statement.sql.rfind("CREATE USER", 0) == 0;
      const bool otherDatabase = statement.sql.find("qorlog") != std::string::npos;
      if (yearly) {
        EXPECT_NE(statement.sql.find("`zaftdata`.`logic_push_record_"), std::string::npos);
      } else if (!grant && !otherDatabase) {
        EXPECT_NE(statement.sql.find("`qortest_plan`"), std::string::npos);
        // An ordinary statement must not reach into the yearly database when the target is a
        // different one.
        EXPECT_EQ(statement.sql.find("zaftdata"), std::string::npos);
      }
    }
  }
}

TEST(SchemaPlan, SecretsAreEscapedAndNeverShown) {
  const PlanOptions options = Options();
  int withAccountPassword = 0;
  int withOperatorPassword = 0;
  for (const auto& [name, plan] : AllPlans(options)) {
    for (const auto& statement : Flatten(plan)) {
      SCOPED_TRACE(statement.shown);
      // Matching the escaped value together with its surrounding quotes proves that it arrives as
      // one complete SQL literal.
      if (statement.sql.find("'" + TestEscape(options.accountPassword) + "'") != std::string::npos) {
        ++withAccountPassword;
      }
      if (statement.sql.find("'" + TestEscape(options.operatorPassword) + "'") != std::string::npos) {
        ++withOperatorPassword;
        EXPECT_NE(statement.sql.find("'" + TestEscape(options.operatorUser) + "'"), std::string::npos);
      }
      // The fragments searched for in shown are beginnings that the raw and escaped passwords have
      // in common, so either form would be caught. The user name differs at its quote and needs
      // both spellings.
      EXPECT_EQ(statement.shown.find("s3cr"), std::string::npos);
      EXPECT_EQ(statement.shown.find("acc\\"), std::string::npos);
      EXPECT_EQ(statement.shown.find("op\\'er"), std::string::npos);
      EXPECT_EQ(statement.shown.find("op'er"), std::string::npos);
    }
  }
  // 14 accounts, each created and granted the target with its password.
  EXPECT_EQ(withAccountPassword, 28);
  // The default operator user: at creation and in the 2.2 -> 2.3 upgrade.
  EXPECT_EQ(withOperatorPassword, 2);
}

// Returns the shown text, which lets callers parse accounts and databases without handling
// passwords. Only the update plan is read.
std::vector<std::string> AccountStatements(const PlanOptions& options) {
  std::vector<std::string> out;
  for (const auto& statement : Flatten(schema::BuildUpdateSchemaPlan(options))) {
    if (statement.sql.rfind("GRANT", 0) == 0 || statement.sql.rfind("CREATE USER", 0) == 0) {
      out.push_back(statement.shown);
    }
  }
  return out;
}

TEST(SchemaPlan, AccountRightsFollowTheSetting) {
  // Seven user names, each for the hosts % and localhost, give the 14 accounts counted below.
  const std::set<std::string> accounts{"'qorpysite'@'%'",         "'qorpysite01'@'%'",     "'qorpysite02'@'%'",
                                       "'qorcore'@'%'",           "'qorlogic'@'%'",        "'qortask'@'%'",
                                       "'qorpysite'@'localhost'", "'qorpysite01'@'localhost'",
                                       "'qorpysite02'@'localhost'", "'qorcore'@'localhost'",
                                       "'qorlogic'@'localhost'",  "'qortask'@'localhost'",
                                       "'qorjobs'@'%'",           "'qorjobs'@'localhost'"};
  for (const bool grantAll : {false, true}) {
    // The second database equals yearlyDatabase, so two expected grant targets collapse into one.
    // The per-database count then shows that no account is granted it twice.
    for (const std::string database : {"qortest_plan", "zaftdata"}) {
      SCOPED_TRACE(std::string(grantAll ? "all " : "narrow ") + database);
      PlanOptions options = Options(database);
      options.grantAll = grantAll;
      std::set<std::string> created;
      int onEverything = 0;
      // A multiset keeps repeats, so the number of grants per database can be counted after the
      // distinct names are compared.
      std::multiset<std::string> grantedDatabases;
      for (const std::string& statement : AccountStatements(options)) {
        const auto to = statement.find(" TO ");
        const auto onAt = statement.find(" ON ");
        if (statement.rfind("CREATE USER ", 0) == 0) {
          // 12 is the length of "CREATE USER ", leaving the quoted user and host up to IDENTIFIED.
          created.insert(statement.substr(12, statement.find(" IDENTIFIED") - 12));
          continue;
        }
        ASSERT_NE(to, std::string::npos);
        // Skips the four characters of " ON " and stops before " TO ", yielding for example
        // `qorlog`.*.
        const std::string on = statement.substr(onAt + 4, to - onAt - 4);
        if (on == "*.*") {
          ++onEverything;
          EXPECT_NE(statement.find("ALL PRIVILEGES"), std::string::npos);
        } else {
          EXPECT_NE(statement.find("SELECT, INSERT, UPDATE, DELETE, CREATE, DROP"), std::string::npos);
          grantedDatabases.insert(on);
        }
      }
      EXPECT_EQ(created, accounts);
      EXPECT_EQ(onEverything, grantAll ? 14 : 0);
      std::set<std::string> distinct(grantedDatabases.begin(), grantedDatabases.end());
      if (grantAll) {
        EXPECT_EQ(distinct, std::set<std::string>{"`" + database + "`.*"});
      } else {
        EXPECT_EQ(distinct, (std::set<std::string>{"`" + database + "`.*", "`qorlog`.*", "`Zaft_user`.*",
                                                   "`zaftdata`.*"}));
      }
      // Each account gets each database once.
      for (const auto& on : distinct) EXPECT_EQ(grantedDatabases.count(on), 14u) << on;
    }
  }
}

TEST(SchemaPlan, YearlyTablesCoverTenYearsInTheirDatabase) {
  PlanOptions options = Options();
  // A name different from the one in Options() shows that the tables follow this setting rather
  // than a fixed database.
  options.yearlyDatabase = "qortest_years";
  std::vector<std::string> created, extended;
  for (const auto& statement : Flatten(schema::BuildUpdateSchemaPlan(options))) {
    // Both the verb and the qualified name must match at the start. A statement in another form is
    // skipped, which leaves a year out of the lists and fails the comparison.
    static const std::regex table(R"(^(CREATE TABLE|ALTER TABLE) `qortest_years`\.`logic_push_record_(\d{4})`)");
    std::smatch m;
    if (!std::regex_search(statement.sql, m, table)) continue;
    (m[1] == "CREATE TABLE" ? created : extended).push_back(m[2]);
  }
  // Ten years counting the current one: 2031 to 2040. Comparing vectors also checks ascending
  // order and catches a year created or altered twice.
  const std::vector<std::string> years{"2031", "2032", "2033", "2034", "2035",
                                       "2036", "2037", "2038", "2039", "2040"};
  EXPECT_EQ(created, years);
  EXPECT_EQ(extended, years);
}

TEST(SchemaPlan, UpgradeVersionRowWaitsForTheCommit) {
  const PlanOptions options = Options();
  const struct {
    SchemaPlan plan;
    const char* version;
  } upgrades[] = {{schema::BuildUpgradeTo23Plan(options), "'2.3'"}, {schema::BuildUpgradeTo24Plan(options), "'2.4'"}};
  for (const auto& upgrade : upgrades) {
    SCOPED_TRACE(upgrade.version);
    // Stops the test before plan[0] is indexed if the group count is wrong; the afterCommit size
    // check does the same for its first element.
    ASSERT_EQ(upgrade.plan.size(), 1u);
    EXPECT_TRUE(upgrade.plan[0].transaction);
    ASSERT_EQ(upgrade.plan[0].afterCommit.size(), 1u);
    EXPECT_NE(upgrade.plan[0].afterCommit[0].sql.find(upgrade.version), std::string::npos);
    // Keeps zaftinfo out of the transactional statements, so the version is recorded only in the
    // step that follows the commit.
    for (const auto& statement : upgrade.plan[0].statements) {
      EXPECT_EQ(statement.sql.find("zaftinfo"), std::string::npos) << statement.shown;
    }
  }
}

}  // namespace
