/*
 * Tests DBAccessContainer against the live server: user accounts in the Zaft_user database, and
 * warning, operation and configuration records in the test database. SetUp creates the tables,
 * inserts three prefixed users and connects the shared instance; TearDown closes it and removes
 * what was added. The tests pin down how the calls differ, such as which ones append to the
 * caller's list, which ones empty it, and which time ranges include their bounds.
 */
#include "common/db/db_access_container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"

namespace {

using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using Row = std::vector<std::string>;

// Test users carry this prefix, so that a user database kept by someone else is left as it was.
constexpr char kUserPrefix[] = "qortest_";

class LiveAccessContainer : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    // Has to be asked before the create below; afterwards TearDown couldn't tell a database made
    // here from one that was already on the server.
    m_createdUserDb =
        AdminValue("select count(*) from information_schema.schemata where schema_name = 'Zaft_user'") == "0";
    Admin("create database if not exists Zaft_user default character set utf8");
    Admin(
        "create table if not exists Zaft_user.users (username varchar(64), userpwd varchar(64), readright int,"
        " writeright int, modelright int, simulateright int, lastlogintime varchar(32)) default charset=utf8");
    // Doubled quotes are SQL escapes, so the stored name is qortest_o'brien with the password
    // pw'1. The user qortest_obrien differs by just the quote and exposes code that drops it.
    Admin(
        "insert into Zaft_user.users values ('qortest_admin', 'Secret1', 1, 1, 0, 1, '2024-03-05 08:00:00'),"
        " ('qortest_o''brien', 'pw''1', 1, 0, 0, 0, null), ('qortest_obrien', 'x', 0, 0, 0, 0, null)");
    Admin(std::string("create table ") + kTestDb + ".warning_record (recordtime datetime, warninginfo varchar(255))");
    Admin(std::string("create table ") + kTestDb +
          ".operation_record (RecordTime timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,"
          " user varchar(128) NOT NULL DEFAULT '', OptRemark varchar(256) NOT NULL DEFAULT '', OptRemarkEn TEXT)");
    Admin(std::string("create table ") + kTestDb + ".warning_config_list (id int, name varchar(64))");
    // The instance is shared by all tests, so each one connects it here and TearDown closes it
    // again.
    m_container = DBAccessContainer::GetInstance();
    ASSERT_TRUE(ConnectToTestDb(*m_container));
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the pointer may still be null.
    if (m_container) m_container->Close();
    if (m_createdUserDb) {
      Admin("drop database Zaft_user");
    } else {
      // The database was there before, so only the rows with the test prefix are removed.
      Admin(std::string("delete from Zaft_user.users where username like '") + kUserPrefix + "%'");
    }
    dbtest::LiveDbTest::TearDown();
  }
  static std::wstring User(const std::wstring& name) { return platform::text::Utf8ToWide(kUserPrefix) + name; }

  bool m_createdUserDb = false;
  DBAccessContainer* m_container = nullptr;
};

TEST_F(LiveAccessContainer, ValidateUserNeedsTheExactNameAndPassword) {
  // The name and password with "or '1'='1" would make an unescaped where clause true for every
  // row. An unknown user with an empty password must fail too, so finding no row can't count as a
  // match.
  const struct {
    std::wstring name, password;
    bool valid;
  } cases[] = {
      {User(L"admin"), L"Secret1", true},
      {User(L"admin"), L"secret1", false},   // letter case counts in a password
      {User(L"admin"), L"Secret1 ", false},  // so do trailing blanks
      {User(L"admin"), L"wrong", false},
      {User(L"o'brien"), L"pw'1", true},
      {User(L"o'brien"), L"x", false},  // the password of "obrien"
      {User(L"x' or '1'='1"), L"x' or '1'='1", false},
      {User(L"nobody"), L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.name + L" / " + c.password));
    EXPECT_EQ(m_container->ValidateUser(c.name, c.password), c.valid);
  }
}

TEST_F(LiveAccessContainer, UserRecords) {
  tag_ZaftUserInfo info;
  EXPECT_TRUE(m_container->ReadUserInfo(User(L"admin"), info));
  EXPECT_EQ(info.userName, User(L"admin"));
  EXPECT_EQ(info.readright, 1);
  EXPECT_EQ(info.writeright, 1);
  EXPECT_EQ(info.modelright, 0);
  EXPECT_EQ(info.simulateright, 1);
  EXPECT_EQ(info.lastlogintime, L"2024-03-05 08:00:00");
  // True says only that the query ran. A caller who needs to know whether the user exists has to
  // look at the record, which here still holds the admin's data.
  EXPECT_TRUE(m_container->ReadUserInfo(User(L"nobody"), info));  // unknown: record unchanged
  EXPECT_EQ(info.userName, User(L"admin"));

  std::vector<std::unique_ptr<tag_ZaftUserInfo>> all;
  EXPECT_TRUE(m_container->ReadALLUserInfo(all));
  const size_t once = all.size();
  // A lower bound, because the server's user table may hold other accounts besides the three test
  // users.
  EXPECT_GE(once, 3u);
  // Appends without emptying the list, so a second read doubles it. ReadAllUsers below does empty
  // its list, as the vanished "stale" entry shows.
  EXPECT_TRUE(m_container->ReadALLUserInfo(all));
  EXPECT_EQ(all.size(), 2 * once);

  // Must match the name with its quote exactly; qortest_obrien is checked below to be still there.
  EXPECT_TRUE(m_container->DeleteUser(User(L"o'brien")));
  std::vector<std::wstring> users{L"stale"};
  EXPECT_TRUE(m_container->ReadAllUsers(users));
  EXPECT_EQ(std::count(users.begin(), users.end(), L"stale"), 0);
  EXPECT_EQ(std::count(users.begin(), users.end(), User(L"o'brien")), 0);
  EXPECT_EQ(std::count(users.begin(), users.end(), User(L"obrien")), 1);
  EXPECT_EQ(std::count(users.begin(), users.end(), User(L"admin")), 1);
}

TEST_F(LiveAccessContainer, RecordTables) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 9, 30, 0));
  platform::time::SetClock(&clock);
  const std::wstring text = L"\u6E29\u5EA6 'high'";
  EXPECT_TRUE(m_container->InsertWarningRecord(MakeSystemTime(2024, 3, 5, 9, 0, 0), text));
  // With just a number, the record takes the current time, 09:30 on the fake clock, and stores the
  // number as text.
  EXPECT_TRUE(m_container->InsertWarningRecord(42));
  EXPECT_TRUE(m_container->InsertWarningRecord(MakeSystemTime(2024, 3, 5, 10, 0, 0), L"later"));

  std::vector<CWarningRecord> warnings{{L"kept", L""}};
  // The records lie at 09:00, 09:30 and 10:00. With both bounds excluded only the one at 09:30 is
  // added, after the "kept" entry.
  EXPECT_TRUE(
      m_container->ReadWarningRecord(warnings, OleDateTime(2024, 3, 5, 9, 0, 0), OleDateTime(2024, 3, 5, 10, 0, 0)));
  ASSERT_EQ(warnings.size(), 2u);  // bounds excluded, list appended to
  EXPECT_EQ(warnings[1].recordTime, L"2024-03-05 09:30:00");
  EXPECT_EQ(warnings[1].warningText, L"42");
  warnings.clear();
  // Widening the range to 08:00 until 09:01 takes in the 09:00 record and still leaves out 09:30.
  EXPECT_TRUE(
      m_container->ReadWarningRecord(warnings, OleDateTime(2024, 3, 5, 8, 0, 0), OleDateTime(2024, 3, 5, 9, 1, 0)));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].warningText, text);

  EXPECT_TRUE(m_container->InsertOperationRecord(MakeSystemTime(2024, 3, 5, 9, 0, 0), L"reset 'x'", L"op"));
  // The two records sit exactly on the bounds of the read below, so excluding either bound would
  // lose one.
  EXPECT_TRUE(m_container->InsertOperationRecord(MakeSystemTime(2024, 3, 5, 9, 0, 10), L"second", L"op2"));
  std::vector<COperationRecord> operations{{L"stale", L"", L""}};
  EXPECT_TRUE(m_container->ReadAllOperationRecord(operations, OleDateTime(2024, 3, 5, 9, 0, 0),
                                                  OleDateTime(2024, 3, 5, 9, 0, 10)));
  ASSERT_EQ(operations.size(), 2u);  // emptied first; both bounds included
  EXPECT_EQ(operations[0].recordTime, L"2024-03-05 09:00:00");
  EXPECT_EQ(operations[0].remark, L"reset 'x'");
  EXPECT_EQ(operations[0].user, L"op");

  Admin(std::string("insert into ") + kTestDb +
        ".warning_config_list values (1, 'AHU'), (2, ''), (3, null), (4, 'FCU')");
  // Rows 2 and 3, with an empty and a NULL name, are skipped.
  EXPECT_EQ(m_container->ReadWarningConfigList(), (std::vector<std::wstring>{L"AHU", L"FCU"}));
}

TEST_F(LiveAccessContainer, UnconnectedContainerFails) {
  // TearDown closes the container a second time, so Close has to tolerate that.
  m_container->Close();
  std::vector<std::wstring> users;
  tag_ZaftUserInfo info;
  std::vector<COperationRecord> operations;
  // Name and password are correct here, so a lost connection must never let a login through.
  EXPECT_FALSE(m_container->ValidateUser(User(L"admin"), L"Secret1"));
  EXPECT_FALSE(m_container->ReadAllUsers(users));
  EXPECT_FALSE(m_container->ReadUserInfo(User(L"admin"), info));
  EXPECT_FALSE(m_container->DeleteUser(User(L"admin")));
  EXPECT_FALSE(m_container->InsertWarningRecord(1));
  EXPECT_FALSE(m_container->ReadAllOperationRecord(operations, OleDateTime(2024, 1, 1, 0, 0, 0),
                                                   OleDateTime(2025, 1, 1, 0, 0, 0)));
  // This call has no status to return, so a failure looks the same as an empty table.
  EXPECT_TRUE(m_container->ReadWarningConfigList().empty());
  // Checked through the admin connection: the refused DeleteUser really left the row in place.
  EXPECT_EQ(AdminValue("select count(*) from Zaft_user.users where username = 'qortest_admin'"), "1");
}

}  // namespace
