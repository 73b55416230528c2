#include "common/mq/realtime_data_store.h"

namespace {

// KEYS: the text's key, then the companion's (optional). ARGV: the stored length, the companion's
// value, then per range its offset, old bytes and new bytes. 1 when the ranges (and the companion)
// were written, 0 (nothing written) when the key does not hold the stored text: another length, or
// other bytes where the first or the last range goes (looking at every range would double the
// script's time for thousands of ranges).
constexpr std::string_view kPatchScript =
    "local n = tonumber(ARGV[1])\n"
    "if redis.call('STRLEN', KEYS[1]) ~= n then return 0 end\n"
    "if #ARGV >= 5 then\n"
    "  for _, i in ipairs({3, #ARGV - 2}) do\n"
    "    local at = tonumber(ARGV[i])\n"
    "    if redis.call('GETRANGE', KEYS[1], at, at + #ARGV[i + 1] - 1) ~= ARGV[i + 1] then return 0 end\n"
    "  end\n"
    "end\n"
    "for i = 3, #ARGV, 3 do redis.call('SETRANGE', KEYS[1], tonumber(ARGV[i]), ARGV[i + 2]) end\n"
    "if #KEYS > 1 then redis.call('SET', KEYS[2], ARGV[2]) end\n"
    "return 1\n";

}  // namespace

bool CRealtimeDataStore::Store(RedisManager& redis, const std::string& key,
                               const Zaftdatalink::CRealtimeDataText& text, const Companion* companion) {
  using Edit = Zaftdatalink::CRealtimeDataText::Edit;
  const std::string& whole = text.Text();
  const bool patchable = m_stored && text.Updates() == m_updates + 1 && redis.Connections() == m_connections &&
                         redis.IsConnected() && text.LastEdit() != Edit::kLaidOut;
  m_updates = text.Updates();
  if (patchable) {
    const auto& patches = text.Patches();
    m_offsets.resize(patches.size() + 1);
    m_args.clear();
    m_args.reserve(2 + 3 * patches.size());
    m_offsets[0] = std::to_string(whole.size());
    m_args.push_back(m_offsets[0]);
    m_args.push_back(companion != nullptr ? companion->value : std::string_view());
    for (size_t i = 0; i < patches.size(); ++i) {
      const auto& patch = patches[i];
      m_offsets[i + 1] = std::to_string(patch.offset);
      m_args.push_back(m_offsets[i + 1]);
      m_args.push_back(text.Replaced(patch));
      m_args.push_back(std::string_view(whole).substr(patch.offset, patch.length));
    }
    long long written = 0;
    m_keys.clear();
    m_keys.push_back(key);
    if (companion != nullptr) m_keys.push_back(companion->key);
    if (redis.eval_integer(kPatchScript, m_keys, m_args, written) && written == 1) {
      m_sent = patches.empty() ? Sent::kCheck : Sent::kRanges;
      return true;
    }
  }
  m_sent = Sent::kWhole;
  m_stored = redis.set_value(key, whole);
  m_connections = redis.Connections();
  if (companion != nullptr) redis.set_value(std::string(companion->key), std::string(companion->value));
  return m_stored;
}
