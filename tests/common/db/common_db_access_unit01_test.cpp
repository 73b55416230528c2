/*
 * Runs the unit01 operations of CCommonDBAccess against a live MySQL server. For each test the
 * fixture creates the table through the admin helpers and connects m_access to the test database.
 * The tests then act through m_access and check the stored rows with admin queries, so a write and
 * a read that share the same mistake can't hide each other. Other tests cover an object that never
 * connected, writes that triggers refuse, and several threads on one object.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/db/common_db_access.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"

namespace {

using dbtest::kNull;
using dbtest::kTestDb;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

class LiveUnit01 : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    std::string columns;
    // Builds "unitproperty01 text, unitproperty02 text, ..." up to unitproperty15. The separator
    // is empty for i = 1, and the zero-padded number has to match the column names used in the
    // queries below.
    for (int i = 1; i <= 15; ++i) columns += platform::text::Format("%sunitproperty%02d text", i > 1 ? ", " : "", i);
    Admin("create table " + Table() + " (" + columns + ") engine=InnoDB default charset=utf8");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an object that
    // failed to connect.
    ASSERT_TRUE(ConnectToTestDb(m_access));
  }
  static std::string Table() { return std::string(kTestDb) + ".unit01"; }
  // Returns whole rows, so a comparison also notices a stray value in a column the test didn't
  // mean to touch. The key is escaped because some tests use keys with quotes and backslashes.
  std::vector<Row> Rows(const std::string& key) {
    return AdminRows("select * from " + Table() + " where unitproperty01 = '" + m_admin.EscapeString(key) + "'");
  }
  // The full row that an insert by CCommonDBAccess leaves behind: the columns it has no value for
  // hold empty text. Rows inserted through Admin hold NULL there instead and need kNull in the
  // expected value.
  static Row BoardRow(const std::string& p1, const std::string& p2, const std::string& p3 = "") {
    Row row(15, "");
    row[0] = p1;
    row[1] = p2;
    row[2] = p3;
    return row;
  }
  CCommonDBAccess m_access;
};

TEST_F(LiveUnit01, MissingKeyIsCreatedWithTheDefaultOnce) {
  EXPECT_EQ(m_access.ReadOrCreateUnit01(L"qt_cycle", L"10"), L"10");
  EXPECT_EQ(Rows("qt_cycle"), std::vector<Row>{BoardRow("qt_cycle", "10")});  // empty texts, not NULL
  // The default differs from the first call, so getting 10 back shows that the stored row was read
  // and the new default ignored.
  EXPECT_EQ(m_access.ReadOrCreateUnit01(L"qt_cycle", L"20"), L"10");
  EXPECT_EQ(Rows("qt_cycle").size(), 1u);

  EXPECT_EQ(m_access.ReadUnit01OrInsertZero(L"qt_zero"), L"0");
  EXPECT_EQ(Rows("qt_zero"), std::vector<Row>{BoardRow("qt_zero", "0")});
}

TEST_F(LiveUnit01, ValuesAndKeysComeBackExactlyAsWritten) {
  // Each text breaks a different shortcut: blanks would be lost by trimming, a quote ends an
  // unescaped literal, and a trailing backslash would swallow the closing quote.
  const std::wstring values[] = {L"",           L"5.0",
                                 L" padded ",   L"it's",
                                 L"a\\b\\",     L"\\'",
                                 L"say \"hi\"", L"\u6E29\u5EA6 \u00B0C",
                                 L"a\nb\tc",    L"'; drop table unit01; --"};
  int n = 0;
  for (const std::wstring& value : values) {
    SCOPED_TRACE(platform::text::WideToUtf8(value));
    // The key carries a quote and a backslash as well, so escaping is tested in the where clause
    // too. The counter keeps the keys distinct, which the row count at the end relies on.
    const std::wstring key = L"qt_k'\\" + std::to_wstring(n++);
    ASSERT_TRUE(m_access.WriteUnit01(key, value));
    // Differs from every value in the list, so the empty text case proves that the read really
    // assigned its output.
    std::wstring read = L"unset";
    EXPECT_TRUE(m_access.ReadUnit01(key, read));
    EXPECT_EQ(read, value);
    EXPECT_EQ(m_access.ReadOrCreateUnit01(key, L"default"), value);
    EXPECT_EQ(Rows(platform::text::WideToUtf8(key)),
              std::vector<Row>{BoardRow(platform::text::WideToUtf8(key), platform::text::WideToUtf8(value))});
  }
  // One row per value also shows that the text containing "drop table" was stored as data.
  EXPECT_EQ(AdminValue("select count(*) from " + Table()), std::to_string(n));
}

TEST_F(LiveUnit01, NullColumnsReadAsEmptyText) {
  // The columns left out of the insert become NULL, a state that writes through m_access don't
  // produce.
  Admin("insert into " + Table() + " (unitproperty01) values ('qt_null')");
  Admin("insert into " + Table() + " (unitproperty01, unitproperty02) values ('qt_two', 'v')");
  // A row with a NULL value still counts as found, so the result is empty text and not the
  // default.
  EXPECT_EQ(m_access.ReadOrCreateUnit01(L"qt_null", L"default"), L"");
  std::wstring value = L"unset";
  EXPECT_TRUE(m_access.ReadUnit01(L"qt_null", value));
  EXPECT_EQ(value, L"");
  EXPECT_EQ(Rows("qt_null").size(), 1u);  // nothing was inserted

  // The call appends to the list. NULL columns add nothing, so qt_two contributes just "v". Empty
  // texts do add an entry, yet qt_board, with "b" and 13 empty texts after its key, contributes
  // three, so the read stops after three columns. A missing key returns false and leaves the five
  // entries alone.
  std::vector<std::wstring> properties{L"kept"};
  EXPECT_TRUE(m_access.ReadUnit01Properties(L"qt_two", properties));
  EXPECT_EQ(properties, (std::vector<std::wstring>{L"kept", L"v"}));
  ASSERT_TRUE(m_access.WriteUnit01(L"qt_board", L"b"));
  EXPECT_TRUE(m_access.ReadUnit01Properties(L"qt_board", properties));
  EXPECT_EQ(properties, (std::vector<std::wstring>{L"kept", L"v", L"b", L"", L""}));
  EXPECT_FALSE(m_access.ReadUnit01Properties(L"qt_missing", properties));
  EXPECT_EQ(properties.size(), 5u);
}

TEST_F(LiveUnit01, MissingKeysAndAnUnconnectedObject) {
  std::wstring value = L"unset";
  EXPECT_FALSE(m_access.ReadUnit01(L"qt_missing", value));
  EXPECT_FALSE(m_access.ReadUnit01Property03(L"qt_missing", L"sub", value));
  EXPECT_EQ(value, L"unset");
  // Deleting a key that has no row counts as success; false is kept for a statement that could not
  // run.
  EXPECT_TRUE(m_access.DeleteUnit01(L"qt_missing"));
  EXPECT_EQ(AdminValue("select count(*) from " + Table()), "0");

  CCommonDBAccess unconnected;
  // Without a connection this call gives empty text, not "0", so the caller can tell failure from
  // a stored zero. ReadOrCreateUnit01 hands back the default instead, which looks the same as a
  // stored value.
  EXPECT_EQ(unconnected.ReadUnit01OrInsertZero(L"qt_zero"), L"");
  EXPECT_EQ(unconnected.ReadOrCreateUnit01(L"qt_zero", L"7"), L"7");
  EXPECT_FALSE(unconnected.ReadUnit01(L"qt_zero", value));
  EXPECT_FALSE(unconnected.WriteUnit01(L"qt_zero", L"1"));
  EXPECT_FALSE(unconnected.WriteUnit01Property03(L"1", L"qt_zero", L"sub"));
  EXPECT_FALSE(unconnected.DeleteUnit01(L"qt_zero"));
  EXPECT_EQ(AdminValue("select count(*) from " + Table()), "0");
}

TEST_F(LiveUnit01, WriteAndDeleteReachEveryRowOfTheKey) {
  // The table has no unique index, so one key can own several rows.
  Admin("insert into " + Table() + " (unitproperty01, unitproperty02) values ('qt_dup', 'a'), ('qt_dup', 'b')");
  EXPECT_TRUE(m_access.WriteUnit01(L"qt_dup", L"c"));
  EXPECT_EQ(AdminRows("select unitproperty02 from " + Table() + " where unitproperty01 = 'qt_dup'"),
            (std::vector<Row>{{"c"}, {"c"}}));
  EXPECT_TRUE(m_access.DeleteUnit01(L"qt_dup"));
  EXPECT_EQ(AdminValue("select count(*) from " + Table()), "0");
}

TEST_F(LiveUnit01, TwoKeyRows) {
  // The value comes first, then the owner and the sub-key, while ReadUnit01Property03 takes the
  // two keys first. In the row the order is owner, sub-key, value.
  EXPECT_TRUE(m_access.WriteUnit01Property03(L"1.0", L"qorcore", L"version"));
  EXPECT_TRUE(m_access.WriteUnit01Property03(L"3", L"qorcore", L"restarts"));  // another sub-key: a new row
  EXPECT_TRUE(m_access.WriteUnit01Property03(L"2.0", L"qorcore", L"version"));
  std::wstring value;
  EXPECT_TRUE(m_access.ReadUnit01Property03(L"qorcore", L"version", value));
  EXPECT_EQ(value, L"2.0");
  EXPECT_TRUE(m_access.ReadUnit01Property03(L"qorcore", L"restarts", value));
  EXPECT_EQ(value, L"3");
  EXPECT_EQ(AdminRows("select * from " + Table() + " order by unitproperty02"),
            (std::vector<Row>{BoardRow("qorcore", "restarts", "3"), BoardRow("qorcore", "version", "2.0")}));

  // A single-key write on the owner overwrites the sub-keys of its two-key rows.
  EXPECT_TRUE(m_access.WriteUnit01(L"qorcore", L"x"));
  EXPECT_EQ(AdminValue("select count(*) from " + Table() + " where unitproperty02 = 'x'"), "2");
}

TEST_F(LiveUnit01, FailingWritesGoToTheHourlyErrorFile) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 14, 30, 0));
  platform::time::SetClock(&clock);
  // The trigger makes the server refuse inserts with a known message while the connection stays
  // usable, so the logged text can be compared exactly.
  Admin("create trigger " + std::string(kTestDb) + ".refuse_insert before insert on " + Table() +
        " for each row signal sqlstate '45000' set message_text = 'unit01 insert refused'");
  // The default comes back even though the insert failed; the failure shows only in the error
  // file, as the first of the three lines.
  EXPECT_EQ(m_access.ReadOrCreateUnit01(L"qt_key", L"d"), L"d");
  EXPECT_FALSE(m_access.WriteUnit01(L"qt_key", L"v"));
  EXPECT_FALSE(m_access.WriteUnit01Property03(L"v", L"qt_key", L"sub"));
  EXPECT_EQ(HourlyErrorFile(2024, 3, 5, 14),
            "2024-03-05 14:30:00::insert unit01 err(unit01 insert refused)...\r\n"
            "2024-03-05 14:30:00::insert unit01 err(unit01 insert refused)...\r\n"
            "2024-03-05 14:30:00::insert unit01 err(unit01 insert refused)...\r\n");

  // The insert trigger has to go first, or it would refuse the seed row as well. With that row in
  // place WriteUnit01 takes the update path.
  Admin("drop trigger " + std::string(kTestDb) + ".refuse_insert");
  Admin("insert into " + Table() + " (unitproperty01, unitproperty02) values ('qt_key', 'old')");
  Admin("create trigger " + std::string(kTestDb) + ".refuse_update before update on " + Table() +
        " for each row signal sqlstate '45000' set message_text = 'unit01 update refused'");
  Admin("create trigger " + std::string(kTestDb) + ".refuse_delete before delete on " + Table() +
        " for each row signal sqlstate '45000' set message_text = 'unit01 delete refused'");
  // The next hour starts a new file, so the expected text holds just the update and delete errors.
  clock.Set(MakeSystemTime(2024, 3, 5, 15, 0, 1));
  EXPECT_FALSE(m_access.WriteUnit01(L"qt_key", L"new"));
  EXPECT_FALSE(m_access.DeleteUnit01(L"qt_key"));
  EXPECT_EQ(HourlyErrorFile(2024, 3, 5, 15),
            "2024-03-05 15:00:01::update unit01 err(unit01 update refused)...\r\n"
            "2024-03-05 15:00:01::delete from unit01 err(unit01 delete refused)...\r\n");
  EXPECT_EQ(Rows("qt_key"), (std::vector<Row>{{"qt_key", "old", kNull, kNull, kNull, kNull, kNull, kNull, kNull, kNull,
                                               kNull, kNull, kNull, kNull, kNull}}));
}

TEST_F(LiveUnit01, ThreadsShareOneObject) {
  // Without the statement lock, interleaved statements on the one connection break its protocol.
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its key, so a read has to return the value that the same thread wrote just
    // before. The shared atomic counts mismatches and is checked after the joins.
    threads.emplace_back([&, t] {
      const std::wstring key = L"qt_thread" + std::to_wstring(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::wstring value = std::to_wstring(i);
        std::wstring read;
        if (!m_access.WriteUnit01(key, value) || !m_access.ReadUnit01(key, read) || read != value) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The first write of a thread inserts its row and the 39 later ones update it, which leaves one
  // row per thread.
  EXPECT_EQ(AdminValue("select count(*) from " + Table()), std::to_string(kThreads));
}

}  // namespace
