// The IEC 104 engines of the data-link manager: grouping by station, the adapter's start, engines
// filed when they do not connect, their value sets and stop. The station simulator listens on the
// drivers' fixed port 2404 of a loopback address of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dataengine/core/engines/protocol104_engine.h"
#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "tests/dataengine/fieldbus/iec104_station.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

DataPointEntry Iec104(const std::wstring& name, const std::wstring& host, int address) {
  DataPointEntry point = iec104test::MeasuredPoint(name, address);
  point.param1 = host;
  return point;
}

std::vector<std::wstring> Names(const std::vector<DataPointEntry>& points) {
  std::vector<std::wstring> names;
  for (const DataPointEntry& p : points) names.push_back(p.name);
  return names;
}

// Nothing listens here; the drivers keep trying in the background until they stop.
constexpr wchar_t kSilentHost[] = L"127.0.104.250";

class ManagerIec104 : public ManagerTest {};

TEST_F(ManagerIec104, GroupsByStationAndFilesEnginesThatDidNotConnect) {
  CTestManager manager(nullptr, nullptr, true);
  const auto groups = manager.GroupProtocol104Points(
      {Iec104(L"a", L"10.0.0.1", 1), Iec104(L"b", L"10.0.0.2", 2), Iec104(L"c", L"", 3), Iec104(L"d", L"10.0.0.1", 4)});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::wstring>{L"a", L"d"}));
  EXPECT_EQ(Names(groups[1]), std::vector<std::wstring>{L"b"});

  CTestManager other(nullptr, nullptr, true);
  EXPECT_FALSE(other.InitProtocol104Engines({}));
  ASSERT_TRUE(other.InitProtocol104Engines({Iec104(L"s1", kSilentHost, 1), Iec104(L"s2", kSilentHost, 2)}));
  CProtocol104Engine* engine = other.FindProtocol104Engine(kSilentHost);
  ASSERT_NE(engine, nullptr) << "filed although it did not connect";
  EXPECT_EQ(engine->GetDriver()->GetHost(), "127.0.104.250");
  // No value has come: only the status point.
  CZAFTDataLinkManager::ValueSet values;
  other.GetProtocol104ValueSets(values);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, L"time_update_m104");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(other.Exit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  CProtocol104Engine none(nullptr);
  EXPECT_TRUE(none.Init()) << "no points";
  CProtocol104Engine noHost(nullptr);
  noHost.SetPointList({Iec104(L"x", L"", 1)});
  EXPECT_FALSE(noHost.Init());
}

// Binds the fixed port 2404 (on its own loopback address): run under the machine-wide lock.
class LiveManagerIec104 : public ManagerTest {};

TEST_F(LiveManagerIec104, EnginesServeStationValuesAndStop) {
  iec104test::Station station("iec104_station.py",
                              {"--address", "127.0.104.1", "--port", "2404", "--points", "300:12.5,301:-4"});
  ASSERT_EQ(station.Port(), 2404) << station.Transcript();
  const std::vector<DataPointEntry> points = {Iec104(L"m104_a", L"127.0.104.1", 300),
                                              Iec104(L"m104_b", L"127.0.104.1", 301)};
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  ASSERT_TRUE(manager.InitProtocol104Engines(points));
  ASSERT_TRUE(station.Take("GI 0 0", 5000)) << station.Transcript();
  CProtocol104Engine* engine = manager.FindProtocol104Engine(L"127.0.104.1");
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(iec104test::WaitForValue(*engine->GetDriver(), L"m104_b", L"-4"));
  CZAFTDataLinkManager::ValueSet values;
  manager.GetProtocol104ValueSets(values);
  const auto map = iec104test::ToMap(values);
  EXPECT_EQ(map.at(L"m104_a"), L"12.5");
  EXPECT_EQ(map.count(L"time_update_m104"), 1u);
  EXPECT_TRUE(manager.Exit());
  EXPECT_TRUE(station.Take("CLOSED", 3000));
}

}  // namespace
}  // namespace mgrtest
