/*
 * Builds the service's requests and reads its JSON replies, without sending anything itself. The
 * caller sends a built Request with the lines from HeaderLines and hands the reply body to the
 * matching parser. The parsers store ids, flags and changed values in the SubscriptionInfo, from
 * which later requests are built. Replies of the wrong shape are reported through the return
 * value, and fields of the wrong type are treated as absent.
 */
#include "dataengine/sources/web/web_protocol.h"

#include <json/json.h>

#include <charconv>
#include <memory>

#include "platform/json/guarded_json.h"

namespace web_protocol {
namespace {

constexpr char kIsActive[] = "IsActive";
constexpr char kValue[] = "Value";

// Through the guarded reader (comments allowed, as the service's replies always were read).
bool Parse(const std::string& text, Json::Value& root, std::string* refusal = nullptr) {
  return platform::json::Parse(text, root, refusal);
}

std::string Styled(const Json::Value& root) {
  // The service has always been sent the styled layout: indented, members in key order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

// The member when it is a string, else nullptr.
const Json::Value* StringMember(const Json::Value& root, const char* name) {
  // find may be called only on an object or null value, so arrays and plain values are turned away
  // first.
  if (!root.isObject()) return nullptr;
  const Json::Value* member = root.find(name, name + std::char_traits<char>::length(name));
  return member != nullptr && member->isString() ? member : nullptr;
}

// A missing or wrongly typed member leaves the old value in place. A renew reply holding just a
// false IsActive keeps the id and marks the record inactive, which makes the next pass rebuild the
// subscription.
void StoreIdAndActive(const Json::Value& root, SubscriptionInfo& info) {
  if (!root.isObject()) return;
  // sizeof counts the closing zero, which is not part of the key, hence the minus one.
  const Json::Value* active = root.find(kIsActive, kIsActive + sizeof kIsActive - 1);
  if (active != nullptr && active->isBool()) info.active = active->asBool();
  if (const Json::Value* id = StringMember(root, "Id")) info.subscriptionId = id->asString();
}

// A value of an item: a string as it stands; a number as the shortest text that reads back the
// same; a boolean as "1" or "0"; anything else empty.
std::string ValueText(const Json::Value& value) {
  char buf[64];
  switch (value.type()) {
    case Json::stringValue:
      return value.asString();
    case Json::intValue:
      return std::to_string(value.asInt64());
    case Json::uintValue:
      return std::to_string(value.asUInt64());
    case Json::realValue: {
      // Without a format argument to_chars gives the shortest exact form whatever the locale: 0.1
      // becomes "0.1", and 2000000.0 becomes "2e+06".
      auto res = std::to_chars(buf, buf + sizeof(buf), value.asDouble());
      return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string();
    }
    case Json::booleanValue:
      return value.asBool() ? "1" : "0";
    default:
      return {};
  }
}

// bearer defaults to true; TokenRequest alone passes false, as no token is needed to ask for one.
Request Make(const char* method, std::string path, std::string body = {}, bool bearer = true) {
  Request request;
  request.method = method;
  request.path = std::move(path);
  request.body = std::move(body);
  request.bearer = bearer;
  return request;
}

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type matters: a negative char would give a wrong index into kHex. Byte 0xD6
  // becomes "%D6" and a space "%20".
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::vector<std::string> HeaderLines(const Request& request, const std::string& token) {
  std::vector<std::string> lines{"Content-Type: application/json"};
  if (request.bearer) lines.push_back("Authorization: Bearer " + token);
  return lines;
}

// Encoding keeps signs in the password from splitting the form fields: "p&q" is sent as "p%26q".
Request TokenRequest(std::string_view user, std::string_view password) {
  return Make("POST", "/GetToken",
              "grant_type=password&username=" + PercentEncode(user) + "&password=" + PercentEncode(password), false);
}

Request CreateSubscriptionRequest(const SubscriptionInfo& info, int durationMinutes, const std::string& type) {
  Json::Value root(Json::objectValue);
  root["DurationInMinutes"] = durationMinutes;
  root["SubscriptionType"] = type;
  Json::Value ids(Json::arrayValue);
  // Taken from itemOrder, so the ids are sent in that order.
  for (const std::string& id : info.itemOrder) ids.append(id);
  root["Ids"] = ids;
  return Make("POST", "/Subscriptions/Create", Styled(root));
}

Request CreateNotificationRequest(const SubscriptionInfo& info, bool changesOnly) {
  Json::Value root(Json::objectValue);
  root["SubscriptionId"] = info.subscriptionId;
  root["ChangesOnly"] = changesOnly;
  return Make("POST", "/Notifications/Create", Styled(root));
}

// The body is the bare number of minutes, for example "30".
Request RenewRequest(const SubscriptionInfo& info, int renewMinutes) {
  return Make("PUT", "/Subscriptions/" + PercentEncode(info.subscriptionId) + "/Renew", std::to_string(renewMinutes));
}

Request PollRequest(const SubscriptionInfo& info) {
  // The full notification goes first while it exists. PollOneSuccription makes the same test to
  // know which kind it polled, so both must change together.
  const std::string& id = info.notificationAllId.empty() ? info.notificationId : info.notificationAllId;
  // A record with 20 items asks for take=21.
  return Make("GET", "/Notifications/" + PercentEncode(id) + "/Items?take=" + std::to_string(info.items.size() + 1));
}

Request DeleteSubscriptionRequest(std::string_view id) {
  return Make("DELETE", "/Subscriptions/" + PercentEncode(id) + "/Delete");
}

Request DeleteNotificationRequest(std::string_view id) {
  return Make("DELETE", "/Notifications/" + PercentEncode(id) + "/Delete");
}

Request AllSubscriptionsRequest() { return Make("GET", "/Subscriptions"); }

bool ParseToken(const std::string& reply, std::string& token) {
  Json::Value root;
  if (!Parse(reply, root)) return false;
  const Json::Value* value = StringMember(root, "access_token");
  if (value == nullptr) return false;
  token = value->asString();
  return true;
}

// The id is stored before the check, so a subscription reported as inactive is refused but remains
// known for a later deletion.
bool ParseCreateSubscription(const std::string& reply, SubscriptionInfo& info, bool changesOnly) {
  Json::Value root;
  if (!Parse(reply, root)) return false;
  StoreIdAndActive(root, info);
  if (info.subscriptionId.empty() || !info.active) return false;
  // Notifications belong to the subscription they were created for, so the old ids end here. With
  // changesOnly the record starts in the changes stage and skips the full one.
  info.notificationId.clear();
  info.notificationAllId.clear();
  info.changesStage = changesOnly;
  return true;
}

bool ParseActiveSubscription(const std::string& reply, SubscriptionInfo& info) {
  Json::Value root;
  if (!Parse(reply, root)) return false;
  StoreIdAndActive(root, info);
  return !info.subscriptionId.empty() && info.active;
}

bool ParseCreateNotification(const std::string& reply, SubscriptionInfo& info, bool all) {
  Json::Value root;
  if (!Parse(reply, root)) return false;
  const Json::Value* subscription = StringMember(root, "SubscriptionId");
  const Json::Value* id = StringMember(root, "Id");
  // A reply that names another subscription is refused, and the record keeps its ids unchanged.
  if (subscription == nullptr || id == nullptr || subscription->asString() != info.subscriptionId) return false;
  (all ? info.notificationAllId : info.notificationId) = id->asString();
  return true;
}

// Ids are appended to what the vector already holds; elements without a string Id are skipped.
bool ParseAllSubscriptions(const std::string& reply, std::vector<std::string>& ids) {
  Json::Value root;
  if (!Parse(reply, root) || !root.isArray()) return false;
  for (const Json::Value& element : root) {
    if (const Json::Value* id = StringMember(element, "Id")) ids.push_back(id->asString());
  }
  return true;
}

PollRoot ParsePollItems(const std::string& reply, SubscriptionInfo& info, int& responses, std::string* refusal) {
  // Cleared before parsing, so a refused reply cannot leave the values of the previous poll to be
  // applied again.
  info.changes.clear();
  Json::Value root;
  if (!Parse(reply, root, refusal)) return PollRoot::kUnparsed;
  if (!root.isArray()) return PollRoot::kNotArray;
  for (const Json::Value& element : root) {
    const Json::Value* id = StringMember(element, "ChangedItemId");
    if (id == nullptr || id->asString().empty()) continue;
    // Adds to the caller's running total, which spans the groups of a pass. An item listed twice
    // counts twice.
    ++responses;
    std::string value;
    if (element.isObject()) {
      if (const Json::Value* v = element.find(kValue, kValue + sizeof kValue - 1)) value = ValueText(*v);
    }
    // The last entry for an item wins. An entry without a Value is stored as empty text and so
    // empties the points of that item.
    info.changes[id->asString()] = std::move(value);
  }
  return PollRoot::kArray;
}

}  // namespace web_protocol
