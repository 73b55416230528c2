// The common object's unit01 settings, unit02 change events, schema version and core_status row
// against the live MySQL server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "logicengine/dataaccess/common_db_access.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::MakeSystemTime;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using Rows = std::vector<std::vector<std::string>>;

class LiveLogicSettingsTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicSettingsTest() { m_db = "qorlogic_test_settings"; }
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"unit01", "unit02", "filestorage", "zaftinfo"});
    ASSERT_TRUE(Connect(m_common));
  }
  Rows Unit01(const std::string& key) {
    return AdminRows("select * from " + m_db + ".unit01 where unitproperty01 = '" + m_admin.EscapeString(key) + "'");
  }
  void Refuse(const std::string& event) {
    Admin("create trigger " + m_db + ".refuse_" + event + " before " + event + " on " + m_db +
          ".unit01 for each row signal sqlstate '45000' set message_text = 'unit01 is locked'");
  }
  CCommonDBAccess m_common;
};

std::vector<std::string> RowWith(std::vector<std::string> head) {
  head.resize(15, "");
  return head;
}

TEST_F(LiveLogicSettingsTest, WritesInsertAFullRowThenUpdateItAndReadsFindIt) {
  const std::wstring key = L"it's \\ 键";
  std::wstring value = L"untouched";
  EXPECT_FALSE(m_common.ReadUnit01(key, value));
  EXPECT_EQ(value, L"untouched");

  ASSERT_TRUE(m_common.WriteUnit01(key, L"1 'a'"));
  EXPECT_EQ(Unit01(platform::text::WideToUtf8(key)), (Rows{RowWith({platform::text::WideToUtf8(key), "1 'a'"})}));
  ASSERT_TRUE(m_common.WriteUnit01(key, L"2"));
  ASSERT_TRUE(m_common.ReadUnit01(key, value));
  EXPECT_EQ(value, L"2");
  EXPECT_EQ(Unit01(platform::text::WideToUtf8(key)).size(), 1u);

  EXPECT_EQ(m_common.ReadUnit01OrInsertZero(L"resetlogic"), L"0");
  EXPECT_EQ(Unit01("resetlogic"), (Rows{RowWith({"resetlogic", "0"})}));
  Admin("update " + m_db + ".unit01 set unitproperty02 = '1' where unitproperty01 = 'resetlogic'");
  EXPECT_EQ(m_common.ReadUnit01OrInsertZero(L"resetlogic"), L"1");

  EXPECT_EQ(m_common.ReadOrCreateUnit01(L"sitemode", L"1"), L"1");
  EXPECT_EQ(m_common.ReadOrCreateUnit01(L"sitemode", L"0"), L"1") << "the stored value wins";
  EXPECT_EQ(Unit01("sitemode"), (Rows{RowWith({"sitemode", "1"})}));

  ASSERT_TRUE(m_common.DeleteUnit01(key));
  EXPECT_TRUE(Unit01(platform::text::WideToUtf8(key)).empty());
  EXPECT_TRUE(m_common.DeleteUnit01(key)) << "nothing left to delete";
  EXPECT_FALSE(platform::files::IsDirectory(m_folder + "/log"));
}

TEST_F(LiveLogicSettingsTest, NotesAreKeptPerKeyAndValueOrPerKey) {
  std::wstring note = L"untouched";
  EXPECT_FALSE(m_common.ReadUnit01Property03(L"system_bad_logic_info", L"A", note));
  ASSERT_TRUE(m_common.WriteUnit01Property03(L"system_bad_logic_info", L"A", L"crashed 'x'"));
  ASSERT_TRUE(m_common.WriteUnit01Property03(L"system_bad_logic_info", L"B", L"ok"));
  ASSERT_TRUE(m_common.WriteUnit01Property03(L"system_bad_logic_info", L"A", L"again"));
  ASSERT_TRUE(m_common.ReadUnit01Property03(L"system_bad_logic_info", L"A", note));
  EXPECT_EQ(note, L"again");
  ASSERT_TRUE(m_common.ReadUnit01Property03(L"system_bad_logic_info", L"B", note));
  EXPECT_EQ(note, L"ok");

  ASSERT_TRUE(m_common.WriteUnit01Property03ByKey(L"relation", L"n1"));
  EXPECT_EQ(Unit01("relation"), (Rows{RowWith({"relation", "", "n1"})}));
  ASSERT_TRUE(m_common.WriteUnit01Property03ByKey(L"relation", L"n2"));
  EXPECT_EQ(Unit01("relation"), (Rows{RowWith({"relation", "", "n2"})}));
}

TEST_F(LiveLogicSettingsTest, ReadAllMatchesKeysWithoutRegardToCase) {
  Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02) values ('a', '1'), ('B', '2')");
  std::vector<std::wstring> values = {L"stale"};
  m_common.ReadAllUnit01({L"A", L"b", L"missing"}, values);
  EXPECT_EQ(values, (std::vector<std::wstring>{L"1", L"2", L""}));

  CCommonDBAccess idle;
  idle.ReadAllUnit01({L"a"}, values);
  EXPECT_EQ(values, (std::vector<std::wstring>{L""}));
}

TEST_F(LiveLogicSettingsTest, RunMarksReportARunThatDidNotEnd) {
  struct Case {
    const char* rows;  // values for (unitproperty01..04), "" for none
    bool unmatched;
    std::wstring report;
  };
  const std::vector<Case> cases = {
      {"('LogicStatusBegin', 'S', '2031-01-02 03:04:05', '5')", true,
       L"BeginId:5, EndId:-99, BeginTime:2031-01-02 03:04:05, EndTime:"},
      {"('LogicStatusBegin', 'S', '2031-01-02 03:04:05', '7'), ('LogicStatusEnd', 'S', '2031-01-02 03:04:09', '7')",
       false, L""},
      {"('LogicStatusBegin', 'S', '2031-01-02 03:04:05', '8'), ('LogicStatusEnd', 'S', '2031-01-02 03:05:00', '7')",
       true, L"BeginId:8, EndId:7, BeginTime:2031-01-02 03:04:05, EndTime:2031-01-02 03:05:00"},
      {"('LogicStatusBegin', 'other', '2031-01-02 03:04:05', '8')", false, L""},
  };
  for (const Case& c : cases) {
    Admin("delete from " + m_db + ".unit01");
    Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02, unitproperty03, unitproperty04) values " +
          c.rows);
    std::wstring report;
    EXPECT_EQ(m_common.ReadLogicStatusRange(L"S", report), c.unmatched) << c.rows;
    EXPECT_EQ(report, c.report) << c.rows;
  }
}

TEST_F(LiveLogicSettingsTest, EventsAreHandedOverOneAtATimeAndClearedWithNamelessFiles) {
  Admin("insert into " + m_db +
        ".unit02 (unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05, unitproperty06, "
        "unitproperty15) values ('1', 'Logic''A', '0', 'in1', 'p', 'v', '1'), ('2', 'LogicB', '2', '30', '', '', '')");
  qorlogic::Zaftdatalink::Unit02Event event;
  ASSERT_TRUE(m_common.ReadUnit02Events(event));
  EXPECT_EQ(event[1], L"Logic'A");
  EXPECT_EQ(event[14], L"1");
  EXPECT_EQ(event[7], L"") << "NULL reads as empty";
  ASSERT_TRUE(m_common.DeleteUnit02Event(event[0], event[1], event[2], event[3], event[4], event[5]));
  ASSERT_TRUE(m_common.ReadUnit02Events(event));
  EXPECT_EQ(event[1], L"LogicB");

  Admin("insert into " + m_db +
        ".filestorage (fileid, filename, fileblob) values ('f1', '', 'x'), ('f2', 'kept.so', 'y')");
  ASSERT_TRUE(m_common.ClearEvents());
  EXPECT_FALSE(m_common.ReadUnit02Events(event));
  EXPECT_EQ(AdminValue("select group_concat(fileid) from " + m_db + ".filestorage"), "f2");

  CCommonDBAccess idle;
  EXPECT_FALSE(idle.ClearEvents());
}

TEST_F(LiveLogicSettingsTest, RefusedWritesAreReportedAndLoggedReadsKeepTheirFallbacks) {
  platform::time::FakeClock clock(MakeSystemTime(2031, 3, 4, 5, 6, 7));
  platform::time::SetClock(&clock);
  Refuse("insert");
  EXPECT_FALSE(m_common.WriteUnit01(L"k", L"v"));
  EXPECT_FALSE(m_common.WriteUnit01Property03(L"k", L"v", L"n"));
  EXPECT_FALSE(m_common.WriteUnit01Property03ByKey(L"k", L"n"));
  EXPECT_EQ(m_common.ReadUnit01OrInsertZero(L"k"), L"0");
  EXPECT_EQ(m_common.ReadOrCreateUnit01(L"k", L"dflt"), L"dflt");
  const std::string insertErr = "2031-03-04 05:06:07::insert unit01 err(unit01 is locked)...\r\n";
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += insertErr;
  EXPECT_EQ(ErrorLog(2031, 3, 4), expected);

  Admin("drop trigger " + m_db + ".refuse_insert");
  Admin("insert into " + m_db + ".unit01 (unitproperty01, unitproperty02) values ('k', 'v')");
  Refuse("update");
  EXPECT_FALSE(m_common.WriteUnit01(L"k", L"w"));
  EXPECT_NE(ErrorLog(2031, 3, 4).find("update unit01 err(unit01 is locked)"), std::string::npos);

  Admin("drop table " + m_db + ".unit01");
  EXPECT_FALSE(m_common.WriteUnit01(L"k", L"v")) << "a failed select";
  EXPECT_EQ(m_common.ReadUnit01OrInsertZero(L"k"), L"");
  EXPECT_EQ(m_common.ReadOrCreateUnit01(L"k", L"dflt"), L"dflt");
}

TEST_F(LiveLogicSettingsTest, TheSchemaVersionIsReadEveryTime) {
  EXPECT_EQ(m_common.ReadZaftVersion(), -1.0) << "no version row";
  Admin("insert into " + m_db + ".zaftinfo (infoname, incocontent) values ('version', ' 2.4')");
  EXPECT_DOUBLE_EQ(m_common.ReadZaftVersion(), 2.4);
  Admin("update " + m_db + ".zaftinfo set incocontent = 'abc' where infoname = 'version'");
  EXPECT_EQ(m_common.ReadZaftVersion(), 0.0);
  CCommonDBAccess idle;
  EXPECT_EQ(idle.ReadZaftVersion(), -1.0);
}

class LiveLogicCoreStatusTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicCoreStatusTest() { m_db = "qorlogic_test_status"; }
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    // The table as the data engine makes it.
    const testenv::ServerSettings& servers = testenv::Servers();
    ASSERT_TRUE(
        m_engine.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, m_db, servers.mysqlPort));
    ASSERT_TRUE(m_engine.CreateCoreStatusTable());
    ASSERT_TRUE(Connect(m_common));
    platform::time::SetClock(&m_clock);
  }
  Rows Status() {
    return AdminRows("select id, timeFrom, timeTo, process, status from " + m_db + ".core_status order by id");
  }
  ::Zaftdatalink::CCommonDBAccess m_engine;
  CCommonDBAccess m_common;
  platform::time::FakeClock m_clock{MakeSystemTime(2031, 6, 1, 8, 0, 0)};
};

TEST_F(LiveLogicCoreStatusTest, AProcessKeepsOneRowWhoseEndMoves) {
  ASSERT_TRUE(m_common.UpdateCoreStatus("qorlogic"));
  EXPECT_EQ(Status(), (Rows{{"1", "2031-06-01 08:00:00", "2031-06-01 08:00:00", "qorlogic", "1"}}));
  m_clock.Set(MakeSystemTime(2031, 6, 1, 8, 1, 0));
  ASSERT_TRUE(m_common.UpdateCoreStatus("qorlogic"));
  EXPECT_EQ(Status(), (Rows{{"1", "2031-06-01 08:00:00", "2031-06-01 08:01:00", "qorlogic", "1"}}));

  ASSERT_TRUE(m_common.UpdateCoreStatus("qorlogic01"));
  m_clock.Set(MakeSystemTime(2031, 6, 1, 8, 2, 0));
  ASSERT_TRUE(m_common.UpdateCoreStatus("qorlogic"));
  EXPECT_EQ(Status(), (Rows{{"1", "2031-06-01 08:00:00", "2031-06-01 08:02:00", "qorlogic", "1"},
                            {"2", "2031-06-01 08:01:00", "2031-06-01 08:01:00", "qorlogic01", "1"}}));
}

TEST_F(LiveLogicCoreStatusTest, ARefusedStatusWriteIsReported) {
  Admin("create trigger " + m_db + ".refuse_status before insert on " + m_db +
        ".core_status for each row signal sqlstate '45000' set message_text = 'no'");
  EXPECT_FALSE(m_common.UpdateCoreStatus("qorlogic"));
  EXPECT_TRUE(Status().empty());
  CCommonDBAccess idle;
  EXPECT_FALSE(idle.UpdateCoreStatus("qorlogic"));
}

}  // namespace
