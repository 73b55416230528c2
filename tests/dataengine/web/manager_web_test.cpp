// The web engines of the data-link manager: grouping, creation against the simulated REST
// subscription service, value sets, writes refused, and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dataengine/core/engines/web_engine.h"
#include "tests/dataengine/manager/manager_fixture.h"
#include "tests/dataengine/web/rest_service_peer.h"

namespace mgrtest {
namespace {

DataPointEntry Web(const std::wstring& name, const std::wstring& server, const std::wstring& user,
                   const std::wstring& password, const std::wstring& item = L"i1") {
  DataPointEntry point = Point(name, L"web");
  point.param1 = item;
  point.param2 = L"g";
  point.param3 = server;
  point.param5 = user;
  point.param6 = password;
  return point;
}

std::vector<std::wstring> Names(const std::vector<DataPointEntry>& points) {
  std::vector<std::wstring> names;
  for (const DataPointEntry& p : points) names.push_back(p.name);
  return names;
}

class ManagerWeb : public ManagerTest {};

}  // namespace

TEST_F(ManagerWeb, GroupsByServerUserAndPassword) {
  CTestManager manager(nullptr, nullptr, true);
  const auto groups = manager.GroupWebPoints({Web(L"a", L"h:1", L"u", L"p"), Web(L"noUser", L"h:1", L"", L"p"),
                                              Web(L"b", L"h:1", L"u", L"p2"), Web(L"c", L"h:1", L"u", L"p"),
                                              Web(L"noServer", L"", L"u", L"p"), Web(L"noPassword", L"h:1", L"u", L"")});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(Names(groups[0]), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(Names(groups[1]), std::vector<std::wstring>{L"b"});
}

TEST_F(ManagerWeb, EnginesDifferingOnlyInPasswordBothServeAndStop) {
  RestServicePeer service;
  ASSERT_TRUE(service.Start("op", "right"));
  Json::Value values;
  values["i1"] = "7";
  values["i2"] = "8";
  service.Control("values", values);
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(service.Port());
  const std::vector<DataPointEntry> points = {Web(L"good", server, L"op", L"right", L"i1"),
                                              Web(L"bad", server, L"op", L"wrong", L"i2")};
  auto table = PointTable(points);
  CTestManager manager(table.get(), nullptr, true);
  EXPECT_FALSE(manager.InitWebEngines({}));
  ASSERT_TRUE(manager.InitWebEngines(points));

  std::map<std::wstring, std::wstring> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    CZAFTDataLinkManager::ValueSet set;
    manager.GetWebValueSets(set);
    got = {set.begin(), set.end()};
    if (got.count(L"good")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got[L"good"], L"7");
  EXPECT_EQ(got.count(L"bad"), 0u);  // its engine never logs in
  EXPECT_EQ(got.count(L"time_update_webhttp0"), 1u);
  EXPECT_EQ(got.count(L"time_update_webhttp1"), 1u);

  EXPECT_FALSE(manager.SetWebValue(Row("good", L"1")));
  EXPECT_TRUE(manager.Exit());
}

}  // namespace mgrtest
