// The common object's strategy store, file storage and history reads against the live MySQL server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "logicengine/dataaccess/common_db_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/test_env.h"

namespace {

using platform::time::MakeSystemTime;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using Rows = std::vector<std::vector<std::string>>;

class LiveLogicStoreTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicStoreTest() { m_db = "qorlogic_test_store"; }
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    CreateTables({"sys_logic", "filestorage"});
    ASSERT_TRUE(Connect(m_common));
  }
  Rows SysLogic() {
    return AdminRows(
        "select name, author, version, group_name, order_index, description, param_input, param_output from " + m_db +
        ".sys_logic order by name");
  }
  void StoreFile(const std::string& id, const std::string& bytes) {
    Admin("insert into " + m_db + ".filestorage (fileid, filename, fileblob) values ('" + id + "', 'f.so', '" +
          m_admin.EscapeString(bytes) + "')");
  }
  std::string FileText(const std::string& path) {
    std::string content;
    platform::files::ReadWholeFile(path, content);
    return content;
  }
  CCommonDBAccess m_common;
};

TEST_F(LiveLogicStoreTest, ARegistrationReplacesTheStrategysRow) {
  ASSERT_TRUE(m_common.UpdateSysLogic(L"PID", L"me", L"1.0", L"first", L"in", L"out"));
  ASSERT_TRUE(m_common.UpdateSysLogic(L"PID", L"you", L"2.0", L"it's \\ 控制", L"in2", L"out2"));
  ASSERT_TRUE(m_common.UpdateSysLogic(L"Other", L"a", L"1", L"d", L"", L""));
  EXPECT_EQ(SysLogic(),
            (Rows{{"Other", "a", "1", "", "0", "d", "", ""},
                  {"PID", "you", "2.0", "", "0", platform::text::WideToUtf8(L"it's \\ 控制"), "in2", "out2"}}));
}

TEST_F(LiveLogicStoreTest, ARefusedRegistrationKeepsTheOldRow) {
  ASSERT_TRUE(m_common.UpdateSysLogic(L"PID", L"me", L"1.0", L"first", L"in", L"out"));
  Admin("create trigger " + m_db + ".refuse_insert before insert on " + m_db +
        ".sys_logic for each row signal sqlstate '45000' set message_text = 'registry closed'");
  platform::time::FakeClock clock(MakeSystemTime(2031, 2, 3, 4, 5, 6));
  platform::time::SetClock(&clock);
  EXPECT_FALSE(m_common.UpdateSysLogic(L"PID", L"you", L"2.0", L"second", L"in", L"out"));
  EXPECT_EQ(SysLogic(), (Rows{{"PID", "me", "1.0", "", "0", "first", "in", "out"}}));
  EXPECT_NE(ErrorLog(2031, 2, 3).find("registry closed"), std::string::npos);
}

TEST_F(LiveLogicStoreTest, StoredFilesAreWrittenByteForByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += std::string("\0\0tail", 6);
  StoreFile("lib", binary);
  const std::string target = m_folder + "/lib.so";
  ASSERT_TRUE(m_common.ReadFileStorage(L"lib", platform::text::Utf8ToWide(target)));
  EXPECT_EQ(FileText(target), binary);

  EXPECT_FALSE(m_common.ReadFileStorage(L"missing", platform::text::Utf8ToWide(m_folder + "/missing.so")));
  EXPECT_FALSE(platform::files::CanOpenForReading(m_folder + "/missing.so"));

  ASSERT_TRUE(m_common.DeleteFileStorage(L"lib"));
  EXPECT_FALSE(m_common.ReadFileStorage(L"lib", platform::text::Utf8ToWide(target)));
}

TEST_F(LiveLogicStoreTest, AnEmptyBlobCreatesAnEmptyFileButKeepsAnExistingOne) {
  StoreFile("empty", "");
  const std::string fresh = m_folder + "/fresh.so";
  ASSERT_TRUE(m_common.ReadFileStorage(L"empty", platform::text::Utf8ToWide(fresh)));
  EXPECT_TRUE(platform::files::CanOpenForReading(fresh));
  EXPECT_EQ(FileText(fresh), "");

  const std::string existing = m_folder + "/existing.so";
  ASSERT_TRUE(platform::files::WriteWholeFile(existing, "old library"));
  ASSERT_TRUE(m_common.ReadFileStorage(L"empty", platform::text::Utf8ToWide(existing)));
  EXPECT_EQ(FileText(existing), "old library");
}

TEST_F(LiveLogicStoreTest, AFileThatCannotBeWrittenIsReportedAndTheOldOneStays) {
  StoreFile("lib", "new library");
  EXPECT_FALSE(m_common.ReadFileStorage(L"lib", platform::text::Utf8ToWide(m_folder + "/no/such/folder/lib.so")));

  // A folder in the way of the target: the write fails and the folder stays as it was.
  const std::string folder = m_folder + "/lib.so";
  ASSERT_TRUE(platform::files::CreateOneFolder(folder));
  ASSERT_TRUE(platform::files::WriteWholeFile(folder + "/inner", "old"));
  EXPECT_FALSE(m_common.ReadFileStorage(L"lib", platform::text::Utf8ToWide(folder)));
  EXPECT_EQ(FileText(folder + "/inner"), "old");
}

class LiveLogicHistoryTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicHistoryTest() { m_db = "qorlogic_test_history"; }
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    platform::console::SetEnabled(false);
    const testenv::ServerSettings& servers = testenv::Servers();
    ASSERT_TRUE(
        m_engine.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, m_db, servers.mysqlPort));
    ASSERT_TRUE(Connect(m_common));
  }
  void TearDown() override {
    platform::console::SetEnabled(true);
    LiveLogicDbFixture::TearDown();
  }
  // The day's table of the data engine (minute and 5-second periods), or the 5-minute table of the
  // same layout.
  std::string Table(int period, int year, int month, int day) {
    const SystemTime time = MakeSystemTime(year, month, day);
    if (period == 3) {
      const std::string minute = CCommonDBAccess::GetHistoryTableName(time, 2);
      EXPECT_TRUE(m_engine.CreateHistoryTable(2, time));
      const std::string table = CCommonDBAccess::GetHistoryTableName(time, 3);
      Admin("create table " + m_db + "." + table + " like " + m_db + "." + minute);
      return table;
    }
    EXPECT_TRUE(m_engine.CreateHistoryTable(period, time));
    return CCommonDBAccess::GetHistoryTableName(time, period);
  }
  void Insert(const std::string& table, const std::string& rows) {
    Admin("insert into " + m_db + "." + table + " (time, pointname, value) values " + rows);
  }
  ::Zaftdatalink::CCommonDBAccess m_engine;
  CCommonDBAccess m_common;
};

TEST(LogicHistoryNamesTest, TableNamesAndStepsOfEachPeriodCode) {
  const SystemTime t = MakeSystemTime(2031, 4, 5, 6, 7, 8);
  struct Case {
    int code;
    const char* table;
    int64_t step;
  };
  for (const Case& c : std::vector<Case>{{1, "historydata_5second_2031_04_05", 5},
                                         {2, "historydata_minute_2031_04_05", 60},
                                         {3, "historydata_5minute_2031_04_05", 300},
                                         {5, "historydata_hour_2031_04", 3600},
                                         {6, "historydata_day_2031", 86400},
                                         {8, "historydata_month_2031", 2592000},
                                         {9, "historydata_year", 31536000},
                                         {0, "", 0},
                                         {4, "", 0},
                                         {7, "", 0}}) {
    EXPECT_EQ(CCommonDBAccess::GetHistoryTableName(t, c.code), c.table) << c.code;
    EXPECT_EQ(CCommonDBAccess::GetHistoryStepSeconds(c.code), c.step) << c.code;
  }
}

TEST_F(LiveLogicHistoryTest, GapsAreFilledAndTheEndExtendedStepByStep) {
  const std::string table = Table(2, 2031, 4, 5);
  Insert(table,
         "('2031-04-05 10:00:00', 'p', '1'), ('2031-04-05 10:02:30', 'p', '2'), ('2031-04-05 10:01:00', 'q', '9')");
  std::wstring text = L"kept,";
  ASSERT_TRUE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 10, 0, 0), MakeSystemTime(2031, 4, 5, 10, 4, 0),
                                       2, text));
  EXPECT_EQ(text, L"kept,1,1,1,2,2,");

  std::wstring none = L"x";
  EXPECT_FALSE(m_common.ReadHistoryData(L"absent", MakeSystemTime(2031, 4, 5, 10, 0, 0),
                                        MakeSystemTime(2031, 4, 5, 10, 4, 0), 2, none));
  EXPECT_EQ(none, L"x");
}

TEST_F(LiveLogicHistoryTest, TheWindowToleratesHalfASecond) {
  const std::string table = Table(3, 2031, 4, 5);
  Insert(table, "('2031-04-05 10:00:00', 'p', '1'), ('2031-04-05 10:20:00', 'p', '2')");
  struct Case {
    SystemTime start;
    SystemTime end;
    std::wstring text;
  };
  for (const Case& c : std::vector<Case>{
           {MakeSystemTime(2031, 4, 5, 10, 0, 0), MakeSystemTime(2031, 4, 5, 10, 0, 0), L"1,"},
           {MakeSystemTime(2031, 4, 5, 10, 0, 0, 400), MakeSystemTime(2031, 4, 5, 10, 1, 0), L"1,"},
           {MakeSystemTime(2031, 4, 5, 10, 0, 1), MakeSystemTime(2031, 4, 5, 10, 4, 0), L""},
           {MakeSystemTime(2031, 4, 5, 10, 0, 1), MakeSystemTime(2031, 4, 5, 10, 15, 0), L"1,1,1,"},
           {MakeSystemTime(2031, 4, 5, 10, 15, 0, 400), MakeSystemTime(2031, 4, 5, 10, 30, 0), L"1,2,2,2,"},
       }) {
    std::wstring text;
    EXPECT_TRUE(m_common.ReadHistoryData(L"p", c.start, c.end, 3, text));
    EXPECT_EQ(text, c.text) << c.start.wMinute << ":" << c.start.wSecond << "." << c.start.wMilliseconds;
  }
}

TEST_F(LiveLogicHistoryTest, FarAndUnreadableRowsDoNotBlowUpTheRead) {
  const std::string table = Table(1, 2031, 4, 5);
  Admin("set session sql_mode = ''");
  Insert(table,
         "('0000-00-00 00:00:00', 'p', 'zero'), ('1970-01-03 00:00:00', 'p', 'far'), "
         "('2031-04-05 10:00:00', 'p', '1'), ('2031-04-05 10:00:12', 'p', '2')");
  std::wstring text;
  ASSERT_TRUE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 9, 59, 55),
                                       MakeSystemTime(2031, 4, 5, 10, 0, 20), 1, text));
  EXPECT_EQ(text, L"far,1,1,1,2,2,");
}

TEST_F(LiveLogicHistoryTest, ASpanOverMidnightReadsBothDaysLongerSpansAndWrongOrdersAreRefused) {
  const std::string first = Table(2, 2031, 4, 5);
  const std::string second = Table(2, 2031, 4, 6);
  Insert(first, "('2031-04-05 23:57:00', 'p', 'a')");
  Insert(second, "('2031-04-06 00:00:00', 'p', 'b'), ('2031-04-06 00:01:30', 'p', 'c')");
  std::wstring text;
  ASSERT_TRUE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 23, 58, 0), MakeSystemTime(2031, 4, 6, 0, 2, 0),
                                       2, text));
  EXPECT_EQ(text, L"a,a,b,b,c,");

  text = L"old";
  EXPECT_FALSE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 23, 0, 0), MakeSystemTime(2031, 4, 7, 0, 0, 0),
                                        2, text));
  EXPECT_EQ(text, L"can not query more than 2 days data.");
  for (int code : {2, 4, 9}) {
    EXPECT_FALSE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 10, 0, 1),
                                          MakeSystemTime(2031, 4, 5, 10, 0, 0), code, text));
    EXPECT_EQ(text, L"end time < start time");
  }

  // The second day's table is missing: the first day's values stay.
  text.clear();
  EXPECT_FALSE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 6, 23, 59, 0),
                                        MakeSystemTime(2031, 4, 7, 0, 1, 0), 2, text));
  EXPECT_EQ(text, L"c,");
  // A code without a table fails at once.
  text = L"old";
  EXPECT_FALSE(m_common.ReadHistoryData(L"p", MakeSystemTime(2031, 4, 5, 10, 0, 0),
                                        MakeSystemTime(2031, 4, 5, 11, 0, 0), 4, text));
  EXPECT_EQ(text, L"old");
}

TEST_F(LiveLogicHistoryTest, TheLastValueBeforeAMomentIsTheNewestRowNotAfterIt) {
  const std::string table = Table(2, 2031, 4, 5);
  Insert(table,
         "('2031-04-05 09:00:00', 'p', 'old'), ('2031-04-05 10:00:00', 'p', '值 it''s'), "
         "('2031-04-05 11:00:00', 'p', 'later'), ('2031-04-05 10:30:00', 'q', 'other')");
  std::wstring value = L"untouched";
  ASSERT_TRUE(m_common.ReadHistoryDataLastBefore(L"p", MakeSystemTime(2031, 4, 5, 10, 59, 59), 2, value));
  EXPECT_EQ(value, L"值 it's");
  ASSERT_TRUE(m_common.ReadHistoryDataLastBefore(L"p", MakeSystemTime(2031, 4, 5, 10, 0, 0), 2, value));
  EXPECT_EQ(value, L"值 it's");
  value = L"untouched";
  EXPECT_FALSE(m_common.ReadHistoryDataLastBefore(L"p", MakeSystemTime(2031, 4, 5, 8, 0, 0), 2, value));
  EXPECT_FALSE(m_common.ReadHistoryDataLastBefore(L"p", MakeSystemTime(2031, 4, 6, 8, 0, 0), 2, value)) << "no table";
  EXPECT_FALSE(m_common.ReadHistoryDataLastBefore(L"p", MakeSystemTime(2031, 4, 5, 10, 0, 0), 7, value));
  EXPECT_EQ(value, L"untouched");
}

}  // namespace
