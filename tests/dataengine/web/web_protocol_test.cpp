#include "dataengine/sources/web/web_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace web_protocol;

namespace {

SubscriptionInfo Group(std::vector<std::string> ids, std::string subscriptionId = {}) {
  SubscriptionInfo info;
  info.groupKey = "g";
  for (const auto& id : ids) info.AddItem(id);
  info.subscriptionId = std::move(subscriptionId);
  return info;
}

}  // namespace

TEST(WebProtocol, RequestsCarryMethodPathAndStyledBodies) {
  SubscriptionInfo info = Group({"a1", "b2", "a1"}, "S/1");
  info.notificationId = "N1";

  const Request create = CreateSubscriptionRequest(info, 15, "ValueItemChanged");
  EXPECT_STREQ(create.method, "POST");
  EXPECT_EQ(create.path, "/Subscriptions/Create");
  EXPECT_EQ(create.body,
            "{\n   \"DurationInMinutes\" : 15,\n   \"Ids\" : [ \"a1\", \"b2\" ],\n"
            "   \"SubscriptionType\" : \"ValueItemChanged\"\n}\n");

  const Request notification = CreateNotificationRequest(info, false);
  EXPECT_EQ(notification.path, "/Notifications/Create");
  EXPECT_EQ(notification.body, "{\n   \"ChangesOnly\" : false,\n   \"SubscriptionId\" : \"S/1\"\n}\n");

  struct Case {
    Request request;
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {RenewRequest(info, 30), "PUT", "/Subscriptions/S%2F1/Renew", "30"},
      {PollRequest(info), "GET", "/Notifications/N1/Items?take=3", ""},
      {DeleteSubscriptionRequest("x&y=1"), "DELETE", "/Subscriptions/x%26y%3D1/Delete", ""},
      {DeleteNotificationRequest("N1"), "DELETE", "/Notifications/N1/Delete", ""},
      {AllSubscriptionsRequest(), "GET", "/Subscriptions", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.request.method, c.method) << c.path;
    EXPECT_EQ(c.request.path, c.path);
    EXPECT_EQ(c.request.body, c.body) << c.path;
    EXPECT_TRUE(c.request.bearer) << c.path;
  }

  // The all-items notification wins whenever it exists.
  info.notificationAllId = "A1";
  EXPECT_EQ(PollRequest(info).path, "/Notifications/A1/Items?take=3");
}

TEST(WebProtocol, TokenRequestEncodesFormValuesAndCarriesNoBearer) {
  // "中" in code page 936 is D6 D0.
  const Request token = TokenRequest("op+1", "p&w=d/\xD6\xD0 x");
  EXPECT_STREQ(token.method, "POST");
  EXPECT_EQ(token.path, "/GetToken");
  EXPECT_EQ(token.body, "grant_type=password&username=op%2B1&password=p%26w%3Dd%2F%D6%D0%20x");
  EXPECT_FALSE(token.bearer);
  EXPECT_EQ(HeaderLines(token, "T"), std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_EQ(HeaderLines(DeleteNotificationRequest("n"), "abc.def"),
            (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer abc.def"}));
}

TEST(WebProtocol, TokenReplyNeedsAStringToken) {
  struct Case {
    const char* reply;
    bool ok;
    const char* token;
  };
  const Case cases[] = {
      {R"({"access_token":"new","token_type":"bearer"})", true, "new"},
      {R"({"access_token":5})", false, "old"},
      {R"({"error":"invalid_grant"})", false, "old"},
      {R"(["access_token"])", false, "old"},
      {"<html>bad gateway</html>", false, "old"},
      {"", false, "old"},
      {"// comment\n{\"access_token\":\"c\"}", true, "c"},
  };
  for (const Case& c : cases) {
    std::string token = "old";
    EXPECT_EQ(ParseToken(c.reply, token), c.ok) << c.reply;
    EXPECT_EQ(token, c.token) << c.reply;
  }
}

TEST(WebProtocol, SubscriptionRepliesStoreIdAndActiveFlag) {
  struct Case {
    const char* reply;
    bool ok;
    const char* id;
    bool active;
  };
  const Case cases[] = {
      {R"({"Id":"S2","IsActive":true})", true, "S2", true},
      // An inactive reply fails but leaves its id in the record.
      {R"({"Id":"S2","IsActive":false})", false, "S2", false},
      {R"({"Id":7,"IsActive":true})", true, "S0", true},  // a non-string id is absent: the old one stays
      {R"({"Id":"S2","IsActive":"true"})", false, "S2", false},
      {"not json", false, "S0", false},
      {"[1,2]", false, "S0", false},
  };
  for (const Case& c : cases) {
    SubscriptionInfo info = Group({"a"}, "S0");
    info.notificationId = "N";
    info.notificationAllId = "A";
    EXPECT_EQ(ParseCreateSubscription(c.reply, info, true), c.ok) << c.reply;
    EXPECT_EQ(info.subscriptionId, c.id) << c.reply;
    EXPECT_EQ(info.active, c.active) << c.reply;
    // Only a successful creation empties the notifications and sets the stage.
    EXPECT_EQ(info.notificationId, c.ok ? "" : "N") << c.reply;
    EXPECT_EQ(info.notificationAllId, c.ok ? "" : "A") << c.reply;
    EXPECT_EQ(info.changesStage, c.ok) << c.reply;

    SubscriptionInfo renewed = Group({"a"}, "S0");
    renewed.notificationId = "N";
    EXPECT_EQ(ParseActiveSubscription(c.reply, renewed), c.ok) << c.reply;
    EXPECT_EQ(renewed.subscriptionId, c.id) << c.reply;
    EXPECT_EQ(renewed.notificationId, "N") << c.reply;
  }
  SubscriptionInfo empty = Group({"a"});
  EXPECT_FALSE(ParseCreateSubscription(R"({"IsActive":true})", empty, false));
}

TEST(WebProtocol, NotificationReplyMustNameTheSubscription) {
  struct Case {
    const char* reply;
    bool ok;
  };
  const Case cases[] = {
      {R"({"SubscriptionId":"S1","Id":"N9"})", true},
      {R"({"SubscriptionId":"S2","Id":"N9"})", false},
      {R"({"SubscriptionId":"S1","Id":9})", false},
      {R"({"Id":"N9"})", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    for (bool all : {false, true}) {
      SubscriptionInfo info = Group({"a"}, "S1");
      info.notificationId = "oldN";
      info.notificationAllId = "oldA";
      EXPECT_EQ(ParseCreateNotification(c.reply, info, all), c.ok) << c.reply;
      EXPECT_EQ(info.notificationId, c.ok && !all ? "N9" : "oldN") << c.reply;
      EXPECT_EQ(info.notificationAllId, c.ok && all ? "N9" : "oldA") << c.reply;
    }
  }
}

TEST(WebProtocol, AllSubscriptionsReplyAppendsStringIds) {
  std::vector<std::string> ids{"keep"};
  EXPECT_TRUE(ParseAllSubscriptions(R"([{"Id":"a"},{"Id":3},{"x":1},5,{"Id":"b"}])", ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"keep", "a", "b"}));
  EXPECT_TRUE(ParseAllSubscriptions("[]", ids));
  EXPECT_FALSE(ParseAllSubscriptions(R"({"Id":"c"})", ids));
  EXPECT_EQ(ids.size(), 3u);
}

TEST(WebProtocol, PollReplyFillsTheChangeTable) {
  SubscriptionInfo info = Group({"a", "b", "c", "d", "e", "f"});
  info.changes["stale"] = "x";
  int responses = 0;
  const std::string reply = R"([
    {"ChangedItemId":"a","Value":"on"},
    {"ChangedItemId":"b","Value":21.5},
    {"ChangedItemId":"c","Value":0.1},
    {"ChangedItemId":"d","Value":true},
    {"ChangedItemId":"e","Value":-42},
    {"ChangedItemId":"f","Value":null},
    {"ChangedItemId":"","Value":"skip"},
    {"ChangedItemId":5,"Value":"skip"},
    {"Value":"skip"},
    {"ChangedItemId":"a","Value":"off"}
  ])";
  ASSERT_EQ(ParsePollItems(reply, info, responses), PollRoot::kArray);
  EXPECT_EQ(responses, 7);  // both "a" count
  const std::unordered_map<std::string, std::string> expected{
      {"a", "off"}, {"b", "21.5"}, {"c", "0.1"}, {"d", "1"}, {"e", "-42"}, {"f", ""}};
  EXPECT_EQ(info.changes, expected);

  EXPECT_EQ(ParsePollItems(R"({"ChangedItemId":"a"})", info, responses), PollRoot::kNotArray);
  EXPECT_EQ(ParsePollItems("[{", info, responses), PollRoot::kUnparsed);
  EXPECT_TRUE(info.changes.empty());
  EXPECT_EQ(responses, 7);
}
