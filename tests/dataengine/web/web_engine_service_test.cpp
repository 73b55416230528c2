// The web point source against the simulated REST subscription service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "dataengine/sources/web/web_http_ctrl.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/dataengine/web/rest_service_peer.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_env.h"

namespace {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

DataPointEntry Point(const std::wstring& name, const std::wstring& item, const std::wstring& group, int port,
                     const std::wstring& password) {
  DataPointEntry p;
  p.name = name;
  p.param1 = item;
  p.param2 = group;
  p.param3 = L"127.0.0.1:" + std::to_wstring(port);
  p.param5 = L"op";
  p.param6 = password;
  return p;
}

std::map<std::wstring, std::wstring> Values(CWebHttpCtrl& engine) {
  CWebHttpCtrl::ValueSet set;
  engine.GetValueSet(set);
  return {set.begin(), set.end()};
}

class WebEngineService : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("web_engine_service");
    platform::files::SetProgramFolderForTesting(m_folder.string());
  }
  void TearDown() override { platform::files::SetProgramFolderForTesting(""); }

  std::unique_ptr<CWebHttpCtrl> Make(int port, const std::wstring& saved, bool changesOnly = true,
                                     const std::wstring& password = L"p&w=+中文") {
    auto engine = std::make_unique<CWebHttpCtrl>(nullptr, 0, 1, 30, "ValueItemChanged", changesOnly, true, saved);
    platform::http::Options t;
    t.receiveMs = 5000;
    engine->SetTimeouts(t);
    engine->SetPointList({Point(L"a", L"i1", L"g1", port, password), Point(L"b", L"i2", L"g1", port, password),
                          Point(L"c", L"i3", L"g2", port, password)});
    engine->SetIndex(0);
    return engine;
  }

  std::filesystem::path m_folder;
};

}  // namespace

TEST_F(WebEngineService, SubscribesPollsSavesAndCleansUpAfterARestart) {
  RestServicePeer service;
  ASSERT_TRUE(service.Start("op", "p&w=+中文"));
  Json::Value values;
  values["i1"] = "on";
  values["i2"] = 21.5;
  values["i3"] = true;
  ASSERT_TRUE(service.Control("values", values).isObject());

  auto first = Make(service.Port(), L"");
  ASSERT_TRUE(first->Init());
  ASSERT_TRUE(WaitFor([&] { return Values(*first).size() == 5; }));
  auto got = Values(*first);
  EXPECT_EQ(got[L"a"], L"on");
  EXPECT_EQ(got[L"b"], L"21.5");
  EXPECT_EQ(got[L"c"], L"1");
  EXPECT_EQ(got.count(L"time_update_webhttp0"), 1u);
  EXPECT_EQ(got.count(L"log_engine_webhttp0"), 1u);

  // A change reaches the point through the changes notification of a later pass.
  Json::Value change;
  change["i1"] = "off";
  service.Control("values", change);
  ASSERT_TRUE(WaitFor([&] { return Values(*first)[L"a"] == L"off"; }));
  ASSERT_TRUE(WaitFor([&] { return Values(*first)[L"log_engine_webhttp0"].rfind(L"Read(3)", 0) == 0; }));

  // Two subscriptions on the service, their ids saved in order of the groups.
  const Json::Value state = service.Control("state");
  ASSERT_EQ(state["subscriptions"].size(), 2u);
  const std::wstring saved = first->SavedSubscriptions();
  EXPECT_EQ(std::count(saved.begin(), saved.end(), L','), 1);
  std::string cnf;
  ASSERT_TRUE(platform::files::ReadWholeFile((m_folder / "log" / "webserver.cnf").string(), cnf));
  EXPECT_NE(cnf.find("[webserver]"), std::string::npos);
  EXPECT_NE(cnf.find("g1="), std::string::npos);
  EXPECT_NE(cnf.find(",2/2"), std::string::npos);
  EXPECT_TRUE(first->Exit());
  first.reset();

  // A second run deletes the saved subscriptions first and makes its own.
  auto second = Make(service.Port(), saved);
  ASSERT_TRUE(second->Init());
  ASSERT_TRUE(WaitFor([&] { return !second->SavedSubscriptions().empty() && second->SavedSubscriptions() != saved; }));
  const Json::Value after = service.Control("state");
  EXPECT_EQ(after["subscriptions"].size(), 2u);
  const std::string oldIds = platform::text::WideToUtf8(saved);
  for (const auto& id : after["subscriptions"].getMemberNames()) EXPECT_EQ(oldIds.find(id + ","), std::string::npos);
}

TEST_F(WebEngineService, InactiveSubscriptionIsRecreated) {
  RestServicePeer service;
  ASSERT_TRUE(service.Start("op", "p&w=+中文"));
  Json::Value values;
  values["i1"] = 1;
  service.Control("values", values);
  auto engine = Make(service.Port(), L"", false);
  ASSERT_TRUE(engine->Init());
  ASSERT_TRUE(WaitFor([&] { return service.Control("state")["subscriptions"].size() == 2; }));
  const std::string id = service.Control("state")["subscriptions"].getMemberNames().front();
  Json::Value which;
  which["Id"] = id;
  service.Control("deactivate", which);
  ASSERT_TRUE(WaitFor([&] {
    const Json::Value s = service.Control("state")["subscriptions"];
    return s.size() == 2 && !s.isMember(id);
  }));
  EXPECT_EQ(Values(*engine)[L"a"], L"1");
}

TEST_F(WebEngineService, WrongPasswordNeverLogsIn) {
  RestServicePeer service;
  ASSERT_TRUE(service.Start("op", "right"));
  auto engine = Make(service.Port(), L"");
  ASSERT_TRUE(engine->Init());
  ASSERT_TRUE(WaitFor([&] {
    const Json::Value log = service.Control("state")["log"];
    return log.size() >= 2;
  }));
  // The engine writes its line once the refused login has come back to it.
  std::string logText;
  const auto readLog = [&] {
    logText.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "log", ec)) {
      std::string text;
      platform::files::ReadWholeFile(entry.path().string(), text);
      logText += text;
    }
    return logText.find("ERROR:WebHttp GetToken Fail!") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(readLog, 30000)) << logText;
  engine->Exit();
  EXPECT_EQ(service.Control("state")["subscriptions"].size(), 0u);
  readLog();
  EXPECT_EQ(logText.find("p&w"), std::string::npos);  // the password is never logged
}

TEST_F(WebEngineService, OversizedGroupIsWarnedAboutAndStillServed) {
  for (int count : {2000, 2001}) {
    std::vector<DataPointEntry> points;
    for (int i = 0; i < count; ++i) {
      points.push_back(Point(L"p" + std::to_wstring(i), L"i" + std::to_wstring(i), L"big;[x]=", 1, L"pw"));
    }
    CWebHttpCtrl engine(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
    engine.SetPointList(points);
    engine.GenerateSubcription();
    ASSERT_NE(engine.Group("big;[x]="), nullptr);
    EXPECT_EQ(engine.Group("big;[x]=")->items.size(), static_cast<size_t>(count));
    std::string log;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "log", ec)) {
      std::string text;
      platform::files::ReadWholeFile(entry.path().string(), text);
      log += text;
    }
    EXPECT_EQ(log.find("WARNING: WEB Subcription(big;[x]=) Too Big!") != std::string::npos, count > 2000) << count;
  }
  // The group key cannot add lines or sections to the state file.
  CWebHttpCtrl engine(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
  engine.SetPointList({Point(L"a", L"i1", L"k=v\n[s];", 1, L"pw")});
  engine.GenerateSubcription();
  ASSERT_TRUE(engine.OutPutWebServerInfo(*engine.Group("k=v\n[s];")));
  std::string cnf;
  ASSERT_TRUE(platform::files::ReadWholeFile((m_folder / "log" / "webserver.cnf").string(), cnf));
  EXPECT_NE(cnf.find("[webserver]\r\nk_v__s__=,,,1/1"), std::string::npos) << cnf;
}

TEST_F(WebEngineService, StalledServiceNeverHoldsUpTheValueSet) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  testpeer::HttpStubReply silent;
  silent.noReply = true;
  stub.SetReply(silent);
  CWebHttpCtrl engine(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
  platform::http::Options t;
  t.receiveMs = 1500;
  engine.SetTimeouts(t);
  engine.SetPointList({Point(L"a", L"i1", L"g", stub.Port(), L"pw")});
  ASSERT_TRUE(engine.Init());
  ASSERT_TRUE(stub.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  CWebHttpCtrl::ValueSet set;
  engine.GetValueSet(set);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(set.size(), 2u);  // only the status points: the point has no value yet
  EXPECT_TRUE(engine.Exit());
}

TEST_F(WebEngineService, ServerTextsGiveHostAndPort) {
  // A port that reads as 0 is port 80 for every opening, so a closed connection opens again.
  CWebHttpCtrl engine(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
  ASSERT_TRUE(engine.CreateConnection(L"127.0.0.1", 0));
  engine.CloseConnection();
  engine.CreateDefaultConnection();
  EXPECT_TRUE(engine.IsConnected());

  // Two colons, or a missing user, start nothing.
  for (const std::wstring& server : {std::wstring(L"a:1:2"), std::wstring(L"")}) {
    CWebHttpCtrl bad(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
    DataPointEntry p = Point(L"a", L"i1", L"g", 1, L"pw");
    p.param3 = server;
    bad.SetPointList({p});
    EXPECT_FALSE(bad.Init());
    EXPECT_FALSE(bad.IsConnected());
  }
  CWebHttpCtrl none(nullptr, 0, 1, 30, "ValueItemChanged", true, true, L"");
  EXPECT_FALSE(none.Init());
}
