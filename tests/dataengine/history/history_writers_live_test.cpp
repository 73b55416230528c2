// The manager's history writers against the test database and an HTTP stub for the local web
// service. A fake clock moves time; every pass is run directly, so no test waits through a period.
#include <json/json.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/point/data_point_manager.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/text/text.h"
#include "tests/dataengine/history/history_fixture.h"

namespace histtest {
namespace {

using platform::time::MakeSystemTime;
using Zaftdatalink::CRealTimeDataEntry;
using Entries = std::vector<CRealTimeDataEntry>;
using Strings = std::vector<std::string>;

// The manager with its settings reader open to the tests.
class CWriterTestManager : public CZAFTDataLinkManager {
 public:
  using CZAFTDataLinkManager::CZAFTDataLinkManager;
  using CZAFTDataLinkManager::ReadSettings;
};

struct HandOver {
  std::string target;
  std::string time;
  Strings names;
  Strings values;
};

HandOver ParseHandOver(const testpeer::HttpStubRequest& request) {
  HandOver out;
  out.target = request.target;
  Json::Value body;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(request.body, body)) << request.body;
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  out.time = body["time"].asString();
  for (const Json::Value& name : body["pointNameList"]) out.names.push_back(name.asString());
  for (const Json::Value& value : body["pointValueList"]) out.values.push_back(value.asString());
  EXPECT_EQ(out.names.size(), out.values.size()) << request.body;
  return out;
}

class LiveHistoryWriters : public LiveHistoryTest {
 protected:
  void SetUp() override {
    LiveHistoryTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Connect(m_realTime));
    ASSERT_TRUE(Connect(m_common));
    ASSERT_TRUE(Connect(m_log));
    ASSERT_TRUE(m_common.CreateCoreStatusTable());
  }

  void TearDown() override {
    m_manager.reset();
    LiveHistoryTest::TearDown();
  }

  // The manager as Init leaves it for the writers (history level and settings), at the clock's
  // current time, without its threads: the tests run the passes themselves.
  void MakeManager(const std::vector<DataPointEntry>& points) {
    m_points = std::make_unique<CDataPointManager>();
    for (const DataPointEntry& point : points) m_points->AddEntry(point);
    m_points->ParsePointlist();
    m_manager = std::make_unique<CWriterTestManager>(m_points.get(), &m_realTime, false);
    m_manager->SetCommonDBAccess(&m_common);
    m_manager->SetLogDBAccess(&m_log);
    ASSERT_TRUE(m_manager->ReadPointBuffer());
    m_manager->ReadSettings();
    ASSERT_TRUE(m_manager->IsSettingsLoaded());
  }

  // The latest value list of an input cycle at the clock's time.
  void SetLatest(const std::vector<std::pair<std::string, std::wstring>>& values) {
    Entries entries;
    for (const auto& [name, value] : values) entries.emplace_back(platform::time::LocalNow(), name, value);
    m_manager->SetLatestValues(entries);
  }

  void At(int year, int month, int day, int hour, int minute, int second) {
    m_clock.Set(MakeSystemTime(year, month, day, hour, minute, second));
  }

  std::vector<HandOver> HandOvers() {
    std::vector<HandOver> out;
    for (const testpeer::HttpStubRequest& request : m_web.Requests()) out.push_back(ParseHandOver(request));
    return out;
  }

  Zaftdatalink::CRealTimeDBAccess m_realTime;
  Zaftdatalink::CCommonDBAccess m_common;
  Zaftdatalink::CLogDBAccess m_log;
  std::unique_ptr<CDataPointManager> m_points;
  std::unique_ptr<CWriterTestManager> m_manager;
};

TEST_F(LiveHistoryWriters, FiveSecondWriterWritesBeatsBoolChangesAndExtremes) {
  At(2024, 3, 5, 12, 0, 2);
  MakeManager({Point(L"S5", 1), Point(L"M1", 2), Point(L"None", 0), Point(L"Flag", 0), Point(L"Temp", 0)});
  ASSERT_FALSE(HasFatalFailure());
  SetLatest({{"S5", L"1.5"}, {"M1", L"7"}, {"None", L"3"}});
  const std::string table = "historydata_5second_2024_03_05";
  m_manager->BeginHistoryTableWriter();

  At(2024, 3, 5, 12, 0, 6);  // 4 s: no beat yet
  m_manager->RunHistoryTablePass();
  EXPECT_FALSE(TableExists(table));

  // Filled by input collection between the beats, with the times of the changes.
  m_manager->AppendHistoryQueue({CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 0, 3), "Flag", L"1"),
                                CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 0, 4), "Flag", L"0")});
  m_manager->UpdateMinMaxValues({CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 0, 1), "Temp", L"5"),
                                 CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 1, 0), "Temp", L"9"),
                                 CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 2, 0), "Temp", L"2"),
                                 CRealTimeDataEntry(MakeSystemTime(2024, 3, 5, 12, 3, 0), "Temp", L"7")});

  // First beat at 12:00:07: rows stamped 12:00:05; the day starts with every 5-second point, and
  // the BOOL changes keep their own times.
  At(2024, 3, 5, 12, 0, 7);
  m_manager->RunHistoryTablePass();
  EXPECT_EQ(TableRows(table), (Strings{"2024-03-05 12:00:03|Flag|1", "2024-03-05 12:00:04|Flag|0",
                                       "2024-03-05 12:00:05|S5|1.5"}));

  SetLatest({{"S5", L"1.6"}, {"M1", L"8"}, {"None", L"4"}});
  At(2024, 3, 5, 12, 0, 10);  // 3 s after the beat: nothing
  m_manager->RunHistoryTablePass();
  At(2024, 3, 5, 12, 0, 12);  // changed value: one row
  m_manager->RunHistoryTablePass();
  At(2024, 3, 5, 12, 0, 17);  // unchanged: none
  m_manager->RunHistoryTablePass();
  // 300 s after the start: the smallest and the largest value since, each with its own time.
  At(2024, 3, 5, 12, 5, 2);
  m_manager->RunHistoryTablePass();

  EXPECT_EQ(TableRows(table),
            (Strings{"2024-03-05 12:00:03|Flag|1", "2024-03-05 12:00:04|Flag|0", "2024-03-05 12:00:05|S5|1.5",
                     "2024-03-05 12:00:10|S5|1.6", "2024-03-05 12:01:00|Temp|9", "2024-03-05 12:02:00|Temp|2"}));
  EXPECT_TRUE(m_web.Requests().empty());
}

TEST_F(LiveHistoryWriters, FiveSecondRowsAfterMidnightGoIntoTheNewDaysTable) {
  At(2024, 3, 5, 23, 59, 40);
  MakeManager({Point(L"S5", 1)});
  ASSERT_FALSE(HasFatalFailure());
  SetLatest({{"S5", L"1"}});
  m_manager->BeginHistoryTableWriter();
  At(2024, 3, 5, 23, 59, 45);
  m_manager->RunHistoryTablePass();

  // 20 s after the last 45-second step: the new day's table is needed before that step comes.
  SetLatest({{"S5", L"2"}});
  At(2024, 3, 6, 0, 0, 5);
  m_manager->RunHistoryTablePass();
  At(2024, 3, 6, 0, 0, 30);  // the 45-second step sees the new day: its first snapshot
  m_manager->RunHistoryTablePass();

  EXPECT_EQ(TableRows("historydata_5second_2024_03_05"), (Strings{"2024-03-05 23:59:45|S5|1"}));
  EXPECT_EQ(TableRows("historydata_5second_2024_03_06"),
            (Strings{"2024-03-06 00:00:05|S5|2", "2024-03-06 00:00:30|S5|2"}));
}

TEST_F(LiveHistoryWriters, MinuteWriterFillsEveryPeriodAtItsBoundaryAndHandsValuesOver) {
  At(2024, 2, 29, 23, 58, 30);
  MakeManager({Point(L"P_s5", 1), Point(L"P_m1", 2), Point(L"P_h1", 5), Point(L"P_d1", 6), Point(L"P_mo1", 8),
               Point(L"P_none", 0)});
  ASSERT_FALSE(HasFatalFailure());
  SetLatest({{"P_s5", L"s1"}, {"P_m1", L"m1"}, {"P_h1", L"h1"}, {"P_d1", L"d1"}, {"P_mo1", L"mo1"}, {"P_none", L"x"}});
  ASSERT_TRUE(m_manager->BeginHistoryDataWriter());

  At(2024, 2, 29, 23, 58, 59);  // same minute as the start: nothing
  m_manager->RunHistoryDataPass();
  EXPECT_FALSE(TableExists("historydata_minute_2024_02_29"));

  // A new minute and a new minute table: every minute point.
  At(2024, 2, 29, 23, 59, 0);
  m_manager->RunHistoryDataPass();
  EXPECT_EQ(TableRows("historydata_minute_2024_02_29"),
            (Strings{"2024-02-29 23:59:00|P_m1|m1", "2024-02-29 23:59:00|P_s5|s1"}));
  EXPECT_FALSE(TableExists("historydata_hour_2024_02"));
  ASSERT_TRUE(m_web.WaitForRequests(1));

  // 00:00:01 on the first of March: month, day, hour and minute all run in this pass, and the
  // rows carry the exact second.
  SetLatest({{"P_s5", L"s1"}, {"P_m1", L"m2"}, {"P_h1", L"h1"}, {"P_d1", L"d1"}, {"P_mo1", L"mo1"}, {"P_none", L"y"}});
  At(2024, 3, 1, 0, 0, 1);
  m_manager->RunHistoryDataPass();
  const std::string t = "2024-03-01 00:00:01|";
  EXPECT_EQ(TableRows("historydata_month_2024"),
            (Strings{t + "P_d1|d1", t + "P_h1|h1", t + "P_m1|m2", t + "P_mo1|mo1", t + "P_s5|s1"}));
  EXPECT_EQ(TableRows("historydata_day_2024"), (Strings{t + "P_d1|d1", t + "P_h1|h1", t + "P_m1|m2", t + "P_s5|s1"}));
  EXPECT_EQ(TableRows("historydata_hour_2024_03"), (Strings{t + "P_h1|h1", t + "P_m1|m2", t + "P_s5|s1"}));
  // The day writer ran first and put the day points into the minute history: the day's first
  // minute snapshot carries them too.
  EXPECT_EQ(TableRows("historydata_minute_2024_03_01"),
            (Strings{t + "P_d1|d1", t + "P_h1|h1", t + "P_m1|m2", t + "P_s5|s1"}));

  // Running minutes and hours: only changed values are written, every point is handed over.
  SetLatest({{"P_s5", L"s1"}, {"P_m1", L"m3"}, {"P_h1", L"h2"}, {"P_d1", L"d1"}, {"P_mo1", L"mo1"}});
  At(2024, 3, 1, 0, 1, 0);
  m_manager->RunHistoryDataPass();
  At(2024, 3, 1, 1, 0, 0);
  m_manager->RunHistoryDataPass();
  EXPECT_EQ(TableRows("historydata_minute_2024_03_01"),
            (Strings{t + "P_d1|d1", t + "P_h1|h1", t + "P_m1|m2", t + "P_s5|s1", "2024-03-01 00:01:00|P_m1|m3"}));
  EXPECT_EQ(TableRows("historydata_hour_2024_03"),
            (Strings{t + "P_h1|h1", t + "P_m1|m2", t + "P_s5|s1", "2024-03-01 01:00:00|P_h1|h2",
                     "2024-03-01 01:00:00|P_m1|m3"}));
  EXPECT_EQ(TableRows("historydata_day_2024").size(), 4u);
  EXPECT_EQ(TableRows("historydata_month_2024").size(), 5u);

  ASSERT_TRUE(m_web.WaitForRequests(6));
  const std::vector<HandOver> handOvers = HandOvers();
  ASSERT_EQ(handOvers.size(), 6u);
  struct Expected {
    const char* target;
    const char* time;
    Strings names;
    Strings values;
  };
  const Expected expected[] = {
      {"/redis/updateHistoryDataMinutes", "2024-02-29 23:59:00", {"P_m1", "P_s5"}, {"m1", "s1"}},
      {"/redis/updateHistoryData", "2024-03-01 00:00:01", {"P_h1", "P_m1", "P_s5"}, {"h1", "m2", "s1"}},
      {"/redis/updateHistoryDataMinutes", "2024-03-01 00:00:01", {"P_d1", "P_h1", "P_m1", "P_s5"},
       {"d1", "h1", "m2", "s1"}},
      // In the order of the latest value list.
      {"/redis/updateHistoryDataMinutes", "2024-03-01 00:01:00", {"P_s5", "P_m1"}, {"s1", "m3"}},
      {"/redis/updateHistoryData", "2024-03-01 01:00:00", {"P_s5", "P_m1", "P_h1"}, {"s1", "m3", "h2"}},
      {"/redis/updateHistoryDataMinutes", "2024-03-01 01:00:00", {"P_s5", "P_m1"}, {"s1", "m3"}},
  };
  for (size_t i = 0; i < handOvers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handOvers[i].target, expected[i].target);
    EXPECT_EQ(handOvers[i].time, expected[i].time);
    EXPECT_EQ(handOvers[i].names, expected[i].names);
    EXPECT_EQ(handOvers[i].values, expected[i].values);
  }

  // The web service gone: history is written all the same.
  m_web.Stop();
  SetLatest({{"P_s5", L"s1"}, {"P_m1", L"m4"}});
  At(2024, 3, 1, 1, 1, 0);
  m_manager->RunHistoryDataPass();
  EXPECT_EQ(TableRows("historydata_minute_2024_03_01").back(), "2024-03-01 01:01:00|P_m1|m4");

  // A point without a store cycle reaches no history table.
  EXPECT_EQ(AdminValue(std::string("select count(*) from ") + kTestDb + ".historydata_minute_2024_03_01 where "
                       "pointname = 'P_none'"),
            "0");
}

TEST_F(LiveHistoryWriters, HourHandOverGoesOutInRequestsOfAtMost5000Points) {
  constexpr int kPoints = 12000;
  std::vector<DataPointEntry> points;
  std::vector<std::pair<std::string, std::wstring>> values;
  for (int i = 0; i < kPoints; ++i) {
    const std::string name = platform::text::Format("H%05d", i);
    points.push_back(Point(platform::text::Utf8ToWide(name), 5));
    values.emplace_back(name, std::to_wstring(i));
  }
  At(2024, 3, 5, 10, 59, 30);
  MakeManager(points);
  ASSERT_FALSE(HasFatalFailure());
  SetLatest(values);
  ASSERT_TRUE(m_manager->BeginHistoryDataWriter());
  At(2024, 3, 5, 11, 0, 0);
  m_manager->RunHistoryDataPass();

  EXPECT_EQ(AdminValue(std::string("select count(*) from ") + kTestDb + ".historydata_hour_2024_03"), "12000");
  // No minute points: no minute hand-over.
  ASSERT_TRUE(m_web.WaitForRequests(3));
  const std::vector<HandOver> handOvers = HandOvers();
  ASSERT_EQ(handOvers.size(), 3u);
  const size_t sizes[] = {5000, 5000, 2000};
  Strings names;
  for (size_t i = 0; i < handOvers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handOvers[i].target, "/redis/updateHistoryData");
    EXPECT_EQ(handOvers[i].time, "2024-03-05 11:00:00");
    EXPECT_EQ(handOvers[i].names.size(), sizes[i]);
    names.insert(names.end(), handOvers[i].names.begin(), handOvers[i].names.end());
  }
  ASSERT_EQ(names.size(), static_cast<size_t>(kPoints));
  for (int i = 0; i < kPoints; i += 997) EXPECT_EQ(names[i], values[i].first);
  EXPECT_EQ(handOvers[2].values.back(), "11999");
}

}  // namespace
}  // namespace histtest
