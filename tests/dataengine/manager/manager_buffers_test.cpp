// The manager's value buffers between input collection and the history threads: BOOL changes,
// minimum and maximum, the selections by store cycle, the history maps and the change times.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

using platform::time::MakeSystemTime;

SystemTime At(int second) { return MakeSystemTime(2030, 1, 2, 3, 4, second); }

std::vector<std::string> Describe(const Entries& entries) {
  std::vector<std::string> out;
  for (const Entry& entry : entries) {
    out.push_back(entry.m_name + "=" + platform::text::WideToUtf8(entry.m_value) + "@" +
                  std::to_string(entry.m_time.wSecond));
  }
  return out;
}

class ManagerBuffers : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    m_points = PointTable({Point(L"none", L"vpoint", 0), Point(L"s5", L"vpoint", 1), Point(L"m1", L"vpoint", 2),
                           Point(L"h1", L"vpoint", 5), Point(L"d1", L"vpoint", 6), Point(L"温度", L"vpoint", 2),
                           // Names with characters that code page 936 does not have.
                           Point(L"CO₂_ppm", L"vpoint", 2), Point(L"Flow_m³", L"vpoint", 1)});
    m_manager = std::make_unique<CTestManager>(m_points.get(), nullptr, true);
  }
  void TearDown() override {
    m_manager.reset();
    ManagerTest::TearDown();
  }

  std::unique_ptr<CDataPointManager> m_points;
  std::unique_ptr<CTestManager> m_manager;
};

TEST_F(ManagerBuffers, MinimumAndMaximumKeepTheirFirstExtremeUntilTaken) {
  m_manager->UpdateMinMaxValues({Row("P", L"5", At(1)), Row("P", L"3", At(2)), Row("Q", L"text", At(3))});
  m_manager->UpdateMinMaxValues({Row("P", L"3", At(4)), Row("P", L"8", At(5)), Row("Q", L"-1", At(6)),
                                 Row("Q", L"0", At(7))});
  m_manager->UpdateMinMaxValues({});

  Entries out = {Row("stale", L"1")};
  m_manager->TakeMinMaxValues(out);
  // Minimum rows first, then maximum rows, each in name order. "text" reads 0, as "0" does, so the
  // maximum of Q stays the older row.
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"P=3@2", "Q=-1@6", "P=8@5", "Q=text@3"}));

  m_manager->TakeMinMaxValues(out);
  EXPECT_TRUE(out.empty());
  m_manager->UpdateMinMaxValues({Row("P", L"4", At(9))});
  m_manager->TakeMinMaxValues(out);
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"P=4@9", "P=4@9"}));
}

// Batches of every size against maps of every size (a large batch is merged in name order, a
// small one looked up name by name), names out of order and repeated within a batch, numbers
// written in several forms: each map must hold, per name, the first entry of its extreme number.
TEST_F(ManagerBuffers, MinimumAndMaximumOfLargeUnorderedBatches) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  const wchar_t* const forms[] = {L"5", L"5.0", L"05", L"-2", L"7.5", L"text", L"0", L"12"};
  std::map<std::string, Entry> minimum;
  std::map<std::string, Entry> maximum;
  int stamp = 0;
  for (const size_t size : {400u, 3u, 1u, 60u, 1000u, 2u, 500u}) {
    Entries batch;
    for (size_t i = 0; i < size; ++i) {
      ++stamp;
      batch.push_back(Row("N" + std::to_string(next(300)), forms[next(std::size(forms))],
                          MakeSystemTime(2030, 1, 1 + stamp / 1440, stamp / 60 % 24, stamp % 60, 0)));
      const Entry& entry = batch.back();
      const double number = platform::text::WideToDouble(entry.m_value);
      auto [low, newLow] = minimum.try_emplace(entry.m_name, entry);
      if (!newLow && platform::text::WideToDouble(low->second.m_value) > number) low->second = entry;
      auto [high, newHigh] = maximum.try_emplace(entry.m_name, entry);
      if (!newHigh && platform::text::WideToDouble(high->second.m_value) < number) high->second = entry;
    }
    m_manager->UpdateMinMaxValues(batch);
  }
  auto describe = [](const Entry& e) {
    return e.m_name + "=" + platform::text::WideToUtf8(e.m_value) + "@" + std::to_string(e.m_time.wDay) + ":" +
           std::to_string(e.m_time.wHour) + ":" + std::to_string(e.m_time.wMinute);
  };
  std::vector<std::string> expected;
  for (const auto& [name, entry] : minimum) expected.push_back(describe(entry));
  for (const auto& [name, entry] : maximum) expected.push_back(describe(entry));
  Entries out;
  m_manager->TakeMinMaxValues(out);
  std::vector<std::string> actual;
  for (const Entry& entry : out) actual.push_back(describe(entry));
  EXPECT_EQ(actual, expected);
}

TEST_F(ManagerBuffers, BoolChangesAreTakenInArrivalOrder) {
  m_manager->AppendHistoryQueue({Row("B", L"1", At(1)), Row("A", L"0", At(2))});
  m_manager->AppendHistoryQueue({});
  m_manager->AppendHistoryQueue({Row("B", L"0", At(3))});
  Entries out = {Row("stale", L"1")};
  m_manager->TakeHistoryQueue(out);
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"B=1@1", "A=0@2", "B=0@3"}));
  m_manager->TakeHistoryQueue(out);
  EXPECT_TRUE(out.empty());
}

TEST_F(ManagerBuffers, SelectionByStoreCycle) {
  m_manager->SetLatestValues({Row("d1", L"1"), Row("none", L"2"), Row("h1", L"3"), Row("s5", L"4"),
                              Row("time_update_opc", L"5"), Row("m1", L"6"), Row("温度", L"7"), Row("absent", L"8"),
                              Row("CO₂_ppm", L"9"), Row("Flow_m³", L"10")});
  const struct {
    int period;
    std::vector<std::string> names;
  } cases[] = {
      {0, {}},
      {1, {"s5", "Flow_m³"}},
      {2, {"s5", "m1", "温度", "CO₂_ppm", "Flow_m³"}},
      {5, {"h1", "s5", "m1", "温度", "CO₂_ppm", "Flow_m³"}},
      {9, {"d1", "h1", "s5", "m1", "温度", "CO₂_ppm", "Flow_m³"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    Entries out = {Row("stale", L"1")};
    m_manager->SelectValuesByPeriod(out, c.period);
    std::vector<std::string> names;
    for (const Entry& entry : out) names.push_back(entry.m_name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ManagerBuffers, HistoryMapsPassNewAndChangedValues) {
  CZAFTDataLinkManager::HistoryMap history;
  Entries out;
  m_manager->CollectChangedValues(out, {Row("A", L"1", At(1)), Row("B", L"2", At(1))}, history);
  m_manager->CollectChangedValues(out, {Row("A", L"1", At(2)), Row("B", L"2.0", At(2))}, history);
  m_manager->CollectChangedValues(out, {}, history);
  EXPECT_EQ(Describe(out), (std::vector<std::string>{"A=1@1", "B=2@1", "B=2.0@2"}));
  EXPECT_EQ(history, (CZAFTDataLinkManager::HistoryMap{{"A", L"1"}, {"B", L"2.0"}}));

  // The full snapshot records the new values and hands out every name with one time.
  platform::time::FakeClock clock(MakeSystemTime(2030, 6, 7, 8, 9, 10));
  platform::time::SetClock(&clock);
  Entries full = {Row("kept", L"x", At(0))};
  m_manager->RefreshLastValues({Row("C", L"3", At(5)), Row("A", L"9", At(5))}, full, history);
  EXPECT_EQ(Describe(full), (std::vector<std::string>{"kept=x@0", "A=9@10", "B=2.0@10", "C=3@10"}));
  EXPECT_EQ(full.back().m_time, MakeSystemTime(2030, 6, 7, 8, 9, 10));
}

TEST_F(ManagerBuffers, ChangeTimesFollowStoredValuesOnly) {
  m_manager->SetLatestValues({Row("m1", L"1", At(1)), Row("none", L"1", At(1)), Row("time_update_bacnet", L"t", At(1)),
                              Row("x_err_engine_fcbus", L"0", At(1)), Row("CO₂_ppm", L"400", At(1))});
  m_manager->UpdateChangeTimes(At(30));
  m_manager->SetLatestValues({Row("m1", L"2", At(2)), Row("time_update_bacnet", L"t", At(2)),
                              Row("x_err_engine_fcbus", L"0", At(2)), Row("h1", L"5", At(2)),
                              Row("CO₂_ppm", L"410", At(2))});
  m_manager->UpdateChangeTimes(At(40));
  // New names keep their own time; a changed value takes the time given; an unchanged one is left.
  Entries times;
  for (const auto& [name, entry] : m_manager->GetValueChangeTimes()) times.push_back(entry);
  EXPECT_EQ(Describe(times),
            (std::vector<std::string>{"CO₂_ppm=410@40", "h1=5@2", "m1=2@40", "time_update_bacnet=t@1",
                                      "x_err_engine_fcbus=0@1"}));
}

TEST_F(ManagerBuffers, PointBufferListLeavesOutBookkeepingNames) {
  m_manager->QueuePointBufferEntries({Row("V1", L"1"), Row("Room_heart_beat_time", L"2"), Row("MBSDropAlarm_3", L"3"),
                                      Row("xControlHint", L"4"), Row("V2", L"5")});
  std::vector<std::string> names;
  for (const Entry& entry : m_manager->CopyPointBufferEntries()) names.push_back(entry.m_name);
  EXPECT_EQ(names, (std::vector<std::string>{"V1", "V2"}));
  // An empty list touches no database: there is none here.
  CTestManager empty(m_points.get(), nullptr, true);
  EXPECT_TRUE(empty.UpdatePointBuffer());
}

TEST_F(ManagerBuffers, PointBufferListHoldsOneEntryPerPoint) {
  // Every cycle writes every point again: the list must not grow with the cycles.
  constexpr int kPoints = 500;
  for (int cycle = 0; cycle < 4; ++cycle) {
    Entries writes;
    for (int i = 0; i < kPoints; ++i) writes.push_back(Row("P" + std::to_string(i), std::to_wstring(cycle), At(cycle)));
    m_manager->QueuePointBufferEntries(writes);
  }
  const Entries queued = m_manager->CopyPointBufferEntries();
  ASSERT_EQ(queued.size(), static_cast<size_t>(kPoints));
  // The last write of each name is kept, with its own time.
  for (const Entry& entry : queued) ASSERT_EQ(Describe({entry})[0], entry.m_name + "=3@3");
}

TEST_F(ManagerBuffers, RedundancyCopyWithoutConnectedPeerDoesNothing) {
  m_manager->SetLatestValues({Row("V1", L"1")});
  EXPECT_TRUE(m_manager->UpdateRedundancy());
  Zaftdatalink::CRealTimeDBAccess unconnected;
  m_manager->SetRedundancyRealTimeDBAccess(&unconnected);
  EXPECT_TRUE(m_manager->UpdateRedundancy());
}

TEST_F(ManagerBuffers, ExitOnAManagerThatNeverRan) {
  EXPECT_TRUE(m_manager->Exit());
  EXPECT_FALSE(m_manager->AnyThreadRunning());
  EXPECT_EQ(m_manager->GetMessagePublisher(), nullptr);
}

}  // namespace
}  // namespace mgrtest
