#pragma once
// The REST subscription service as it goes over the wire: the subscription group record, the
// requests (method, path, body, whether the bearer token goes along) and the readers of the
// replies. Nothing here does input or output; CWebHttpCtrl sends the requests and hands the
// replies back. Every reply is untrusted: a text that does not parse, or a field of another type
// than expected, changes nothing it should not.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class DataPointEntry;

// One subscription group: the points of an engine that share a param2.
struct SubscriptionInfo {
  std::string groupKey;          // UTF-8 text of the points' param2
  std::string subscriptionId;    // "Id" of the subscription; empty while the group has none
  std::string notificationId;    // id of the changes notification
  std::string notificationAllId; // id of the all-items notification
  bool active = false;           // the last "IsActive" the service reported
  bool changesStage = false;     // true once values are read through the changes notification
  // Item ids (UTF-8 param1), each once; itemOrder keeps the order in which they were added.
  std::unordered_set<std::string> items;
  std::vector<std::string> itemOrder;
  std::unordered_map<std::string, std::string> changes;  // item id -> value text of the last poll
  std::unordered_map<std::wstring, DataPointEntry*> points;  // not owned

  // Adds an item id once.
  void AddItem(const std::string& id) {
    if (items.insert(id).second) itemOrder.push_back(id);
  }
};

namespace web_protocol {

struct Request {
  const char* method = "GET";
  std::string path;
  std::string body;
  bool bearer = true;  // carries "Authorization: Bearer <token>"
};

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~").
std::string PercentEncode(std::string_view bytes);

// The request lines of a request: "Content-Type: application/json" and, when the request carries
// it, the bearer header with the token as received.
std::vector<std::string> HeaderLines(const Request& request, const std::string& token);

// user and password are narrow code-page text.
Request TokenRequest(std::string_view user, std::string_view password);
Request CreateSubscriptionRequest(const SubscriptionInfo& info, int durationMinutes, const std::string& type);
Request CreateNotificationRequest(const SubscriptionInfo& info, bool changesOnly);
Request RenewRequest(const SubscriptionInfo& info, int renewMinutes);
// Polls the all-items notification when its id is not empty, else the changes notification,
// asking for one item more than the group has.
Request PollRequest(const SubscriptionInfo& info);
Request DeleteSubscriptionRequest(std::string_view id);
Request DeleteNotificationRequest(std::string_view id);
Request AllSubscriptionsRequest();

// Reply readers; each fails on a text that does not parse.
bool ParseToken(const std::string& reply, std::string& token);
// Stores "IsActive" and "Id"; succeeds with an id and active. On success the notification ids are
// emptied and the stage takes changesOnly. A failure keeps what was stored.
bool ParseCreateSubscription(const std::string& reply, SubscriptionInfo& info, bool changesOnly);
// Stores "IsActive" and "Id"; succeeds with an id and active; empties nothing.
bool ParseActiveSubscription(const std::string& reply, SubscriptionInfo& info);
// "SubscriptionId" must equal the record's id and "Id" be a string; it becomes the notification
// id (all: the all-items notification id).
bool ParseCreateNotification(const std::string& reply, SubscriptionInfo& info, bool all);
// Appends the string "Id" of every array element.
bool ParseAllSubscriptions(const std::string& reply, std::vector<std::string>& ids);

enum class PollRoot { kUnparsed, kNotArray, kArray };
// Empties the change table and fills it from an array reply: "ChangedItemId" and "Value" of every
// element with a non-empty string id (a later element wins). responses counts those elements.
// A reply the guarded reader refuses is kUnparsed, with the reason in refusal when given.
PollRoot ParsePollItems(const std::string& reply, SubscriptionInfo& info, int& responses,
                        std::string* refusal = nullptr);

}  // namespace web_protocol
