#include "dataengine/sources/web/web_http_ctrl.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_stub.h"

namespace {

platform::http::Options Short() {
  platform::http::Options t;
  t.connectMs = 1000;
  t.connectRetries = 0;
  t.receiveMs = 300;
  return t;
}

struct Engine {
  CWebHttpCtrl ctrl{nullptr, 15, 1, 30, "ValueItemChanged", true, true, L""};
  explicit Engine(uint16_t port) {
    ctrl.SetTimeouts(Short());
    ctrl.SetCredentials(L"op", L"p&=+中");
    EXPECT_TRUE(ctrl.CreateConnection(L"127.0.0.1", port));
  }
};

}  // namespace

TEST(WebHttpCtrl, SendsTokenAndBearerRequestsOnOneConnection) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  stub.SetHandler([](const testpeer::HttpStubRequest& r) {
    testpeer::HttpStubReply reply;
    if (r.target == "/GetToken") reply.body = R"({"access_token":"tok"})";
    else if (r.target == "/Subscriptions/Create") reply.body = R"({"Id":"S1","IsActive":true})";
    else reply.body = "[]";
    reply.status = r.target == "/GetToken" ? 200 : 500;  // the status is not looked at
    return reply;
  });
  Engine e(stub.Port());
  SubscriptionInfo info;
  info.groupKey = "g";
  info.AddItem("i1");
  info.AddItem("i2");
  ASSERT_TRUE(e.ctrl.GetToken());
  ASSERT_TRUE(e.ctrl.CreateOneSuccription(info));
  info.notificationId = "N1";
  ASSERT_TRUE(e.ctrl.PollOneSuccription(info));
  ASSERT_TRUE(e.ctrl.DeleteOneSuccription(info));
  EXPECT_TRUE(info.subscriptionId.empty());

  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "grant_type=password&username=op&password=p%26%3D%2B%D6%D0");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].body,
            "{\n   \"DurationInMinutes\" : 15,\n   \"Ids\" : [ \"i1\", \"i2\" ],\n"
            "   \"SubscriptionType\" : \"ValueItemChanged\"\n}\n");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/Notifications/N1/Items?take=3");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].target, "/Subscriptions/S1/Delete");
  EXPECT_EQ(stub.ConnectionCount(), 1);
}

TEST(WebHttpCtrl, ThreeTimeoutsInARowCloseTheConnection) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  bool silent = true;
  std::mutex lock;
  stub.SetHandler([&](const testpeer::HttpStubRequest&) {
    std::lock_guard<std::mutex> hold(lock);
    testpeer::HttpStubReply reply;
    reply.noReply = silent;
    reply.body = R"({"access_token":"t"})";
    return reply;
  });
  Engine e(stub.Port());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_EQ(e.ctrl.ConsecutiveFailures(), 2);
  {
    std::lock_guard<std::mutex> hold(lock);
    silent = false;
  }
  EXPECT_TRUE(e.ctrl.GetToken());  // a good reply starts the count again
  EXPECT_EQ(e.ctrl.ConsecutiveFailures(), 0);
  {
    std::lock_guard<std::mutex> hold(lock);
    silent = true;
  }
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_TRUE(e.ctrl.IsConnected());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_FALSE(e.ctrl.IsConnected());
  EXPECT_EQ(e.ctrl.ConsecutiveFailures(), 0);
}

TEST(WebHttpCtrl, GarbageRepliesCountLikeTimeouts) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  testpeer::HttpStubReply garbage;
  garbage.raw = "\x01\x02 this is no HTTP\r\n\r\n";
  stub.SetReply(garbage);
  Engine e(stub.Port());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_EQ(e.ctrl.ConsecutiveFailures(), 2);
  EXPECT_TRUE(e.ctrl.IsConnected());
  EXPECT_FALSE(e.ctrl.GetToken());
  EXPECT_FALSE(e.ctrl.IsConnected());
  EXPECT_TRUE(e.ctrl.Token().empty());
}

TEST(WebHttpCtrl, RefusedPortClosesAtOnceAndLargeRepliesAreReadWhole) {
  uint16_t port = 0;
  {
    testpeer::HttpStub gone;
    port = gone.Port();
  }
  Engine refused(port);
  EXPECT_FALSE(refused.ctrl.GetToken());
  EXPECT_FALSE(refused.ctrl.IsConnected());

  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  const std::string big(100 * 1024, 'x');
  testpeer::HttpStubReply reply;
  reply.body = R"({"access_token":")" + big + R"("})";
  reply.pieceBytes = 700;
  stub.SetReply(reply);
  Engine e(stub.Port());
  ASSERT_TRUE(e.ctrl.GetToken());
  EXPECT_EQ(e.ctrl.Token(), big);
}

TEST(WebHttpCtrl, PollRepliesWritePointsAndBadOnesChangeNothing) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  Engine e(stub.Port());
  DataPointEntry a;
  a.name = L"pa";
  a.param1 = L"i1";
  DataPointEntry b = a;
  b.name = L"pb";
  b.param4 = L"10";  // a factor divides
  DataPointEntry never = a;
  never.name = L"pn";
  never.param1 = L"i9";
  e.ctrl.SetPointList({a, b, never});
  e.ctrl.SetIndex(2);
  SubscriptionInfo info;
  info.groupKey = "g";
  info.AddItem("i1");
  info.AddItem("i9");
  for (auto& p : e.ctrl.Points()) info.points[p.name] = &p;
  info.notificationAllId = "A";

  testpeer::HttpStubReply reply;
  reply.body = R"([{"ChangedItemId":"i1","Value":21.5}])";
  stub.SetReply(reply);
  ASSERT_TRUE(e.ctrl.PollOneSuccription(info));
  EXPECT_TRUE(info.changesStage);
  EXPECT_EQ(stub.Requests().back().target, "/Notifications/A/Items?take=3");

  for (const char* bad : {"[{", R"({"x":1})"}) {
    reply.body = bad;
    stub.SetReply(reply);
    EXPECT_FALSE(e.ctrl.PollOneSuccription(info)) << bad;
  }
  CWebHttpCtrl::ValueSet values;
  e.ctrl.GetValueSet(values);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], (std::pair<std::wstring, std::wstring>{L"pa", L"21.5"}));
  EXPECT_EQ(values[1], (std::pair<std::wstring, std::wstring>{L"pb", L"2.15"}));
  EXPECT_EQ(values[2].first, L"time_update_webhttp2");
  EXPECT_EQ(values[3], (std::pair<std::wstring, std::wstring>{L"log_engine_webhttp2", L""}));
}

// A value with a zero byte ends there (readers of C strings would cut it anyway); the rest of the
// reply is taken as it is.
TEST(WebHttpCtrl, AValueEndsAtItsFirstZeroByte) {
  testpeer::HttpStub stub;
  ASSERT_TRUE(stub.Listening());
  Engine e(stub.Port());
  DataPointEntry a;
  a.name = L"pa";
  a.param1 = L"i1";
  DataPointEntry b = a;
  b.name = L"pb";
  b.param1 = L"i2";
  e.ctrl.SetPointList({a, b});
  SubscriptionInfo info;
  info.groupKey = "g";
  info.AddItem("i1");
  info.AddItem("i2");
  for (auto& p : e.ctrl.Points()) info.points[p.name] = &p;
  info.notificationAllId = "A";
  testpeer::HttpStubReply reply;
  reply.body = R"([{"ChangedItemId":"i1","Value":"on\u0000off"},{"ChangedItemId":"i2","Value":"\u0000"}])";
  stub.SetReply(reply);
  ASSERT_TRUE(e.ctrl.PollOneSuccription(info));
  CWebHttpCtrl::ValueSet values;
  e.ctrl.GetValueSet(values);
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0], (std::pair<std::wstring, std::wstring>{L"pa", L"on"}));
  EXPECT_EQ(values[1], (std::pair<std::wstring, std::wstring>{L"pb", L""}));
}
