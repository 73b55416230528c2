#pragma once
// Keeps a Redis key equal to a kept text (CRealtimeDataText): when the values changed in place
// since the text was stored, only the rewritten byte ranges go over, in one script that first
// checks that the key still holds the stored text (its length, and the old bytes of the first and
// the last range) and then rewrites them all at once, so a reader never sees half a change set.
// Anything else
// (the text laid out anew, a store missed or failed, a new connection that may reach a restarted
// server, a key that does not hold what was stored) goes as one SET of the whole text from its own
// storage. A call without changes sends the check alone: a key lost meanwhile comes back.
// A companion key (the time of the text, say) may go with it: the script sets it after the ranges,
// in the same round trip; after a whole SET it is set on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/realtime_data_text.h"
#include "common/mq/redis_manager.h"

class CRealtimeDataStore {
 public:
  // What the last Store sent.
  enum class Sent { kNothing, kCheck, kRanges, kWhole };

  // A key set to a value together with the text.
  struct Companion {
    std::string_view key;
    std::string_view value;
  };

  // Brings key on redis up to date with text, which the caller has updated since the last call,
  // and then sets the companion (when given). True when the key holds the text afterwards.
  bool Store(RedisManager& redis, const std::string& key, const Zaftdatalink::CRealtimeDataText& text,
             const Companion* companion = nullptr);
  Sent LastSent() const { return m_sent; }

 private:
  bool m_stored = false;       // the key held the text after the last call
  uint64_t m_updates = 0;      // the text's update count then
  uint64_t m_connections = 0;  // the client's connection count then
  Sent m_sent = Sent::kNothing;
  std::vector<std::string> m_offsets;  // working storage, kept for its capacity
  std::vector<std::string_view> m_args;
  std::vector<std::string_view> m_keys;
};
