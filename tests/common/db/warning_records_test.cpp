// Warning definitions and warning rows with their "rtdata_warning" packages, against the warning
// tables of the schema.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/message_publisher.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/common/db/live_db_fixture.h"
#include "tests/common/db/warning_tables.h"

namespace {

using dbtest::kNull;
using dbtest::kTestDb;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;
using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using Row = std::vector<std::string>;
using Zaftdatalink::CCommonDBAccess;

// Keeps every package it is given.
class RecordingPublisher : public IMessagePublisher {
 public:
  struct Package {
    std::wstring queue;
    std::wstring deal;
    std::wstring content;
    std::wstring rest;  // fields 3 to 5 joined
  };
  bool AddPackage(std::string queue, std::string field1, std::string field2, std::string field3, std::string field4,
                  std::string field5) override {
    return AddPackageW(Utf8ToWide(queue), Utf8ToWide(field1), Utf8ToWide(field2), Utf8ToWide(field3),
                       Utf8ToWide(field4), Utf8ToWide(field5));
  }
  bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2, std::wstring field3,
                   std::wstring field4, std::wstring field5) override {
    packages.push_back({queue, field1, field2, field3 + field4 + field5});
    return true;
  }
  std::vector<Package> packages;
};

Json::Value ParseJson(const std::wstring& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string utf8 = WideToUtf8(text);
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(utf8.data(), utf8.data() + utf8.size(), &value, &errors)) << errors;
  return value;
}

class LiveWarningRecords : public dbtest::LiveDbTest {
 protected:
  void SetUp() override {
    dbtest::LiveDbTest::SetUp();
    platform::time::SetClock(&m_clock);
    for (const std::string& sql : dbtest::WarningTableStatements(kTestDb)) Admin(sql);
    ASSERT_TRUE(ConnectToTestDb(m_access));
    m_access.SetPublisher(&m_publisher);
  }

  static std::string T(const std::string& table) { return std::string(kTestDb) + "." + table; }
  // A warning raised now (the entry reads the clock).
  static CWarningRecordEntry Warning(int ruleId, int level, const std::wstring& info) {
    CWarningRecordEntry entry;
    entry.ruleId = ruleId;
    entry.level = level;
    entry.info = info;
    entry.infoDetail = info + L" detail";
    entry.bindPointName = L"AHU1_T";
    entry.ofSystem = "HVAC";
    entry.ofGroup = "G1";
    entry.ofPosition = "roof";
    entry.unitproperty01 = "<90.00";
    entry.unitproperty02 = "95";
    return entry;
  }
  std::vector<Row> Records() {
    return AdminRows("select id, ruleId, info, level, time, endtime, closeOpTime from " + T("warningrecord") +
                     " order by id");
  }
  void Advance(int seconds) { m_clock.AdvanceMs(seconds * 1000LL); }

  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 10, 0, 0)};
  RecordingPublisher m_publisher;
  CCommonDBAccess m_access;
};

TEST_F(LiveWarningRecords, DefinitionsAreReadWithTheirExpressions) {
  std::vector<CWarningConfigEntry> entries(1);
  EXPECT_FALSE(m_access.ReadWarningConfig(entries));  // empty table
  EXPECT_EQ(entries.size(), 1u);
  entries.clear();

  const std::string columns =
      " (pointname, HHEnable, HEnable, LEnable, LLEnable, HHLimit, HLimit, LLimit, LLLimit, HHwarninginfo,"
      " Hwarninginfo, Lwarninginfo, LLwarninginfo, boolwarning, boolwarninginfo, boolwarninglevel, unitproperty01,"
      " unitproperty05, script, OfPosition, ofSystem, ofDepartment, ofGroup, tag, id) values ";
  Admin("insert into " + T("warning_config") + columns +
        "('AHU1_T', 1, 1, 0, 2, 90, 80.5, NULL, -5, '\xE6\xB8\xA9\xE5\xBA\xA6 high', 'high', NULL, 'low low', 0,"
        " NULL, NULL, 'u1', 'u5', '{\"EnabledScript_H\": \"x > 1\", \"EnabledScript_HH\": 5}', 'roof', 'HVAC',"
        " 'ops', 'G1', 't', 7),"
        "('B', 0, 0, 1, 1, 0, 0, 10, 5, '', '', '', '', 1, 'B on', 3, NULL, NULL, '', '', '', '', '', '', 8),"
        "('C', 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', '', 0, '', 0, NULL, NULL, '[\"EnabledScript_H\"]', '', '', '', "
        "'', '', 9),"
        "('D', 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', '', 0, '', 0, NULL, NULL, 'EnabledScript_H', '', '', '', '', '',"
        " 10),"
        "('E', 0, 0, 0, 0, 0, 0, 0, 0, '', '', '', '', 2, '', 0, NULL, NULL, '{\"EnabledScript_HH\": \"a\","
        " \"EnabledScript_H\": \"b\", \"EnabledScript_L\": \"c\", \"EnabledScript_LL\": \"d\","
        " \"EnabledScript_BOOL\": \"e\"}', '', '', '', '', '', 11)");
  ASSERT_TRUE(m_access.ReadWarningConfig(entries));
  ASSERT_EQ(entries.size(), 5u);
  const CWarningConfigEntry& a = entries[0];
  EXPECT_EQ(a.pointName, L"AHU1_T");
  EXPECT_TRUE(a.hhEnable);
  EXPECT_TRUE(a.hEnable);
  EXPECT_FALSE(a.lEnable);
  EXPECT_FALSE(a.llEnable);  // only 1 enables
  EXPECT_DOUBLE_EQ(a.hhLimit, 90);
  EXPECT_DOUBLE_EQ(a.hLimit, 80.5);
  EXPECT_DOUBLE_EQ(a.lLimit, 0);  // NULL
  EXPECT_DOUBLE_EQ(a.llLimit, -5);
  EXPECT_EQ(a.hhWarningInfo, L"\u6E29\u5EA6 high");
  EXPECT_EQ(a.lWarningInfo, L"");
  EXPECT_EQ(a.llWarningInfo, L"low low");
  EXPECT_EQ(a.unitproperty01, L"u1");
  EXPECT_EQ(a.unitproperty05, L"u5");
  EXPECT_EQ(a.ofPosition, L"roof");
  EXPECT_EQ(a.ofSystem, L"HVAC");
  EXPECT_EQ(a.ofDepartment, L"ops");
  EXPECT_EQ(a.ofGroup, L"G1");
  EXPECT_EQ(a.tag, L"t");
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.hExpression, "x > 1");
  EXPECT_EQ(a.hhExpression, "");  // not a string
  EXPECT_EQ(a.boolWarningLevel, 0);
  const CWarningConfigEntry& b = entries[1];
  EXPECT_EQ(b.boolWarning, 1);
  EXPECT_EQ(b.boolWarningInfo, L"B on");
  EXPECT_EQ(b.boolWarningLevel, 3);
  EXPECT_TRUE(b.lEnable && b.llEnable);
  for (int i : {1, 2, 3}) {  // empty script, a JSON array, no JSON
    SCOPED_TRACE(i);
    const CWarningConfigEntry& e = entries[i];
    EXPECT_EQ(e.hhExpression + e.hExpression + e.lExpression + e.llExpression + e.boolExpression, "");
  }
  const CWarningConfigEntry& e = entries[4];
  EXPECT_EQ(e.hhExpression + e.hExpression + e.lExpression + e.llExpression + e.boolExpression, "abcde");
}

// A high/high-high definition: the value climbs over HH, stays, falls back under HH into H, HH is
// closed and raised again. Rows and packages follow each step.
TEST_F(LiveWarningRecords, HighPairRaisesRefreshesAndClosesAsTheValueMoves) {
  Admin("insert into " + T("warning_config") +
        " (pointname, HHEnable, HEnable, HHLimit, HLimit, HHwarninginfo, Hwarninginfo, id) values"
        " ('AHU1_T', 1, 1, 90, 80, 'AHU1_T very high', 'AHU1_T high', 7)");
  std::vector<CWarningConfigEntry> definitions;
  ASSERT_TRUE(m_access.ReadWarningConfig(definitions));
  ASSERT_EQ(definitions.size(), 1u);
  const CWarningConfigEntry& rule = definitions[0];
  // What a scan pass does with one value of the point.
  auto scan = [&](double value, bool closeDue) {
    const bool hh = rule.hhEnable && value >= rule.hhLimit;
    const bool h = rule.hEnable && value >= rule.hLimit && !hh;
    if (hh) {
      EXPECT_TRUE(m_access.AddWarningRecord(Warning(rule.id, 3, rule.hhWarningInfo)));
    }
    if (h) {
      EXPECT_TRUE(m_access.AddWarningRecord(Warning(rule.id, 2, rule.hWarningInfo)));
    }
    if (!hh && closeDue) {
      EXPECT_TRUE(m_access.CloseWarningRecord(rule.id, rule.hhWarningInfo));
    }
  };
  const std::string hhInfo = "AHU1_T very high";
  const std::string hInfo = "AHU1_T high";

  scan(95, false);  // 10:00:00 raise
  EXPECT_EQ(Records(),
            (std::vector<Row>{{"1", "7", hhInfo, "3", "2024-03-05 10:00:00", "2024-03-05 10:00:00", kNull}}));
  Advance(30);
  scan(96, false);  // within a minute: nothing
  Advance(31);
  scan(97, false);  // 61 s after the raise: refresh
  EXPECT_EQ(Records(),
            (std::vector<Row>{{"1", "7", hhInfo, "3", "2024-03-05 10:00:00", "2024-03-05 10:01:01", kNull}}));
  Advance(10);
  scan(85, false);  // 10:01:11: into H, a different warning of the same rule
  Advance(69);
  scan(85, true);  // 10:02:20: H refreshed, HH closed
  Advance(40);
  scan(95, false);  // 10:03:00: HH again, a new row
  EXPECT_EQ(Records(), (std::vector<Row>{
                           {"1", "7", hhInfo, "3", "2024-03-05 10:00:00", "2024-03-05 10:01:01", "2024-03-05 10:02:20"},
                           {"2", "7", hInfo, "2", "2024-03-05 10:01:11", "2024-03-05 10:02:20", kNull},
                           {"3", "7", hhInfo, "3", "2024-03-05 10:03:00", "2024-03-05 10:03:00", kNull}}));
  EXPECT_EQ(AdminRows("select bindpointname, infodetail, OfPosition, ofSystem, ofGroup, unitproperty01, "
                      "unitproperty02, confirmed, confirmeduser from " +
                      T("warningrecord") + " where id = 2"),
            (std::vector<Row>{{"AHU1_T", hInfo + " detail", "roof", "HVAC", "G1", "<90.00", "95", "0", ""}}));

  const struct {
    const wchar_t* deal;
    int id;
    const char* info;
    const char* time;  // nullptr: no "time" member
    const char* endtime;
  } expected[] = {
      {L"create", 1, "AHU1_T very high", "2024-03-05 10:00:00", "2024-03-05 10:00:00"},
      {L"update", 1, "AHU1_T very high", "2024-03-05 10:00:00", "2024-03-05 10:01:01"},
      {L"create", 2, "AHU1_T high", "2024-03-05 10:01:11", "2024-03-05 10:01:11"},
      {L"update", 2, "AHU1_T high", "2024-03-05 10:01:11", "2024-03-05 10:02:20"},
      {L"close", 0, "AHU1_T very high", nullptr, "2024-03-05 10:02:20"},
      {L"create", 3, "AHU1_T very high", "2024-03-05 10:03:00", "2024-03-05 10:03:00"},
  };
  ASSERT_EQ(m_publisher.packages.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const RecordingPublisher::Package& package = m_publisher.packages[i];
    EXPECT_EQ(package.queue, L"rtdata_warning");
    EXPECT_EQ(package.deal, expected[i].deal);
    EXPECT_EQ(package.rest, L"");
    const Json::Value json = ParseJson(package.content);
    EXPECT_EQ(json["id"].asInt(), expected[i].id);
    EXPECT_EQ(json["ruleId"].asInt(), 7);
    EXPECT_EQ(json["info"].asString(), expected[i].info);
    EXPECT_EQ(json["endtime"].asString(), expected[i].endtime);
    if (expected[i].time) {
      EXPECT_EQ(json["time"].asString(), expected[i].time);
    } else {
      EXPECT_FALSE(json.isMember("time"));
    }
  }
}

TEST_F(LiveWarningRecords, PackagesGoOutOnlyForStatementsThatSucceeded) {
  m_access.SetPublisher(nullptr);
  EXPECT_TRUE(m_access.AddWarningRecord(Warning(1, 2, L"w")));  // stored, nothing to queue to
  m_access.SetPublisher(&m_publisher);

  // The insert fails (a column is missing): false, logged, nothing queued.
  m_clock.Set(MakeSystemTime(2024, 3, 5, 16, 0, 0));
  Admin("alter table " + T("warningrecord") + " drop column unitproperty05");
  EXPECT_FALSE(m_access.AddWarningRecord(Warning(2, 2, L"other")));
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 16).find("::insert warningrecord err(Unknown column"), std::string::npos);
  // The refresh and the close fail on a table that lost the columns they write.
  Admin("alter table " + T("warningrecord") + " change endtime endtime2 timestamp NOT NULL DEFAULT '2000-01-01'");
  EXPECT_FALSE(m_access.AddWarningRecord(Warning(1, 2, L"w")));
  Admin("alter table " + T("warningrecord") + " drop column closeOpTime");
  EXPECT_FALSE(m_access.CloseWarningRecord(1, L"w"));
  EXPECT_NE(HourlyErrorFile(2024, 3, 5, 16).find("::update warningrecord err("), std::string::npos);
  Admin("drop table " + T("warningrecord"));
  EXPECT_FALSE(m_access.AddWarningRecord(Warning(1, 2, L"w")));
  EXPECT_TRUE(m_publisher.packages.empty());
}

TEST_F(LiveWarningRecords, ReadDeleteAndArchiveRows) {
  auto raiseAt = [&](const SystemTime& time, int ruleId, const std::wstring& info) {
    m_clock.Set(time);
    CWarningRecordEntry entry = Warning(ruleId, ruleId, info);
    entry.bindPointName = L"P" + std::to_wstring(ruleId);
    ASSERT_TRUE(m_access.AddWarningRecord(entry));
  };
  raiseAt(MakeSystemTime(2024, 2, 28, 8, 0, 0), 1, L"feb");
  raiseAt(MakeSystemTime(2024, 3, 1, 9, 0, 0), 2, L"m\u00E4rz 'one'");
  raiseAt(MakeSystemTime(2024, 3, 2, 9, 0, 0), 3, L"two");
  Admin("update " + T("warningrecord") + " set confirmed = 1, endtime = '2024-03-03 00:00:00' where id = 3");

  std::vector<CWarningRecordEntry> records;
  ASSERT_TRUE(
      m_access.ReadWarningRecords(MakeSystemTime(2024, 3, 1, 9, 0, 0), MakeSystemTime(2024, 3, 2, 9, 0, 0), records));
  ASSERT_EQ(records.size(), 2u);  // both bounds included, newest first
  EXPECT_EQ(records[0].info, L"two");
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].endtime, MakeSystemTime(2024, 3, 3));
  EXPECT_EQ(records[1].info, L"m\u00E4rz 'one'");
  EXPECT_EQ(records[1].time, MakeSystemTime(2024, 3, 1, 9, 0, 0));
  EXPECT_FALSE(m_access.ReadWarningRecords(MakeSystemTime(2024, 1, 1), MakeSystemTime(2024, 1, 31), records));
  EXPECT_EQ(records.size(), 2u);

  records.clear();
  ASSERT_TRUE(m_access.ReadWarningRecordsSince(platform::time::OleDateTime(2024, 3, 2, 0, 0, 0), records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].confirmed, 1);
  EXPECT_EQ(records[0].bindPointName, L"P3");
  EXPECT_EQ(records[0].time, MakeSystemTime(2024, 3, 2, 9, 0, 0));

  // Entries go into the archive table of their own month, all or none.
  records.clear();
  ASSERT_TRUE(m_access.ReadWarningRecords(MakeSystemTime(2024, 1, 1), MakeSystemTime(2024, 3, 31), records));
  ASSERT_TRUE(m_access.CreateWarningRecordTable(MakeSystemTime(2024, 3, 1)));
  EXPECT_FALSE(m_access.InsertWarningRecords(records));  // no table for February yet
  EXPECT_EQ(AdminValue("select count(*) from " + T("warningrecord_2024_03")), "0");
  ASSERT_TRUE(m_access.CreateWarningRecordTable(MakeSystemTime(2024, 2, 15)));
  ASSERT_TRUE(m_access.InsertWarningRecords(records));
  EXPECT_EQ(AdminRows("select info, time, endtime from " + T("warningrecord_2024_03") + " order by time"),
            (std::vector<Row>{{"m\xC3\xA4rz 'one'", "2024-03-01 09:00:00", "2024-03-01 09:00:00"},
                              {"two", "2024-03-02 09:00:00", "2024-03-03 00:00:00"}}));
  EXPECT_EQ(AdminValue("select info from " + T("warningrecord_2024_02")), "feb");
  EXPECT_TRUE(m_access.InsertWarningRecords({}));

  EXPECT_TRUE(m_access.DeleteWarningRecords(MakeSystemTime(2024, 3, 1), MakeSystemTime(2024, 3, 31, 23, 59, 59)));
  EXPECT_EQ(AdminRows("select info from " + T("warningrecord")), (std::vector<Row>{{"feb"}}));
}

}  // namespace
