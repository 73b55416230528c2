// Fuzz target of the REST reply readers: the input, after one byte that chooses the reader, is a
// reply body of the subscription service. It goes through the reader the web source uses for that
// reply (all of them read through the guarded JSON reader), and the result is checked: ids and
// values are parts of what arrived, the change table holds no more entries than the poll counted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dataengine/sources/web/web_protocol.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "rest_reply invariant broken: %s\n", what);
    std::abort();
  }
}

// A text taken from the reply cannot be longer than the reply.
void CheckText(const std::string& text, const std::string& reply, const char* what) {
  Check(text.size() <= reply.size(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0];
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  SubscriptionInfo info;
  info.groupKey = "g";
  info.subscriptionId = "S1";
  info.AddItem("i1");
  switch (which % 6) {
    case 0: {
      std::string token;
      if (web_protocol::ParseToken(reply, token)) CheckText(token, reply, "token longer than the reply");
      break;
    }
    case 1:
      if (web_protocol::ParseCreateSubscription(reply, info, true)) {
        Check(!info.subscriptionId.empty() && info.active, "a subscription taken without id or active flag");
        CheckText(info.subscriptionId, reply, "subscription id longer than the reply");
      }
      break;
    case 2:
      web_protocol::ParseActiveSubscription(reply, info);
      CheckText(info.subscriptionId, reply + "S1", "subscription id longer than the reply");
      break;
    case 3:
      if (web_protocol::ParseCreateNotification(reply, info, (which & 0x80) != 0)) {
        Check(info.subscriptionId == "S1", "a notification of another subscription taken");
        CheckText(info.notificationId + info.notificationAllId, reply, "notification id longer than the reply");
      }
      break;
    case 4: {
      std::vector<std::string> ids;
      if (web_protocol::ParseAllSubscriptions(reply, ids)) {
        std::size_t total = 0;
        for (const auto& id : ids) total += id.size();
        Check(ids.size() <= reply.size() && total <= reply.size(), "more ids than the reply holds");
      }
      break;
    }
    default: {
      int responses = 0;
      std::string refusal;
      const auto root = web_protocol::ParsePollItems(reply, info, responses, &refusal);
      Check(root != web_protocol::PollRoot::kUnparsed || !refusal.empty(), "a refused poll without a reason");
      Check(responses >= 0 && static_cast<std::size_t>(responses) <= reply.size(), "more responses than bytes");
      Check(info.changes.size() <= static_cast<std::size_t>(responses), "more changes than responses");
      for (const auto& [id, value] : info.changes) {
        Check(!id.empty(), "a change without an item id");
        CheckText(id, reply, "item id longer than the reply");
        // A number's shortest text is at most 24 characters, whatever its JSON form.
        Check(value.size() <= reply.size() + 24, "value longer than the reply");
      }
      break;
    }
  }
  return 0;
}
