#include "platform/bacnet/address_cache.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::bacnet {

namespace {

constexpr std::size_t kStaticMacBytes = 6;  // the longest MAC the file may give

// "%x:%x:…" read the way a scanf with six "%x" reads it: groups until the first one that is not
// hex. False for no group, more than six, or a group above ff.
bool ParseHexBytes(std::string_view text, std::array<uint8_t, kMaxAddressLength>& bytes, uint8_t& count) {
  count = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(':', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (ec != std::errc() || part.empty()) break;
    if (count == kStaticMacBytes || value > 0xFF) return false;
    bytes[count++] = static_cast<uint8_t>(value);
    if (ptr != part.data() + part.size() || end == text.size()) break;
    pos = end + 1;
  }
  return count > 0;
}

template <typename T>
bool ParseDecimal(std::string_view text, T& value) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

void CAddressCache::Clear() {
  m_slots.fill(Slot{});
  m_sequence = 0;
}

CAddressCache::Slot* CAddressCache::Find(uint32_t key) {
  for (Slot& s : m_slots)
    if (s.used && s.key == key) return &s;
  return nullptr;
}

const CAddressCache::Slot* CAddressCache::Find(uint32_t key) const {
  for (const Slot& s : m_slots)
    if (s.used && s.key == key) return &s;
  return nullptr;
}

CAddressCache::Slot* CAddressCache::FreeSlot() {
  for (Slot& s : m_slots)
    if (!s.used) return &s;
  return nullptr;
}

CAddressCache::Slot* CAddressCache::SlotForNewEntry() {
  if (Slot* s = FreeSlot()) return s;
  Slot* oldest = nullptr;
  for (Slot& s : m_slots) {
    if (s.isStatic || s.requested) continue;
    if (oldest == nullptr || s.order < oldest->order) oldest = &s;
  }
  if (oldest != nullptr) *oldest = Slot{};
  return oldest;
}

bool CAddressCache::BindRequest(uint32_t key, uint16_t& maxApdu, Address& address) {
  if (Slot* s = Find(key)) {
    s->requested = true;
    if (!s->bound) return false;
    maxApdu = s->maxApdu;
    address = s->address;
    return true;
  }
  if (Slot* s = SlotForNewEntry()) {
    *s = Slot{};
    s->used = true;
    s->bindRequest = true;
    s->requested = true;
    s->order = ++m_sequence;
    s->key = key;
  }
  return false;
}

namespace {

bool IsRefused(const CAddressCache::Slot& s, const Address& address, CAddressCache::TimePoint now) {
  for (std::size_t i = 0; i < s.refusedCount; ++i)
    if (s.refused[i] == address && now < s.refusedUntil[i]) return true;
  return false;
}

}  // namespace

CAddressCache::Binding CAddressCache::AddBinding(uint32_t key, uint16_t maxApdu, const Address& address,
                                                uint32_t instance, TimePoint now) {
  Slot* s = Find(key);
  if (s == nullptr || s->isStatic) return Binding::kIgnored;
  if (s->bound && !(s->address == address)) {
    s->contested = true;
    return Binding::kKept;
  }
  if (!s->bound) {
    if (IsRefused(*s, address, now)) return Binding::kRefused;
    s->lastAnswer = {};
    s->contested = false;
  }
  s->bindRequest = false;
  s->bound = true;
  s->maxApdu = maxApdu;
  s->address = address;
  if (instance != kNoInstance) s->instance = instance;
  return Binding::kBound;
}

bool CAddressCache::Add(uint32_t key, uint16_t maxApdu, const Address& address, uint32_t instance,
                        TimePoint now) {
  Slot* s = Find(key);
  if (s != nullptr) {
    if (s->isStatic) return false;
    if (AddBinding(key, maxApdu, address, instance, now) != Binding::kBound) return false;
    s->order = ++m_sequence;
    return true;
  }
  s = SlotForNewEntry();
  if (s == nullptr) return false;
  *s = Slot{};
  s->used = true;
  s->bound = true;
  s->order = ++m_sequence;
  s->key = key;
  s->maxApdu = maxApdu;
  s->address = address;
  s->instance = instance;
  return true;
}

bool CAddressCache::Unbind(uint32_t key, const Address& address, TimePoint now) {
  Slot* s = Find(key);
  if (s == nullptr || s->isStatic || !s->bound || !(s->address == address)) return false;
  if (s->contested && s->lastAnswer == TimePoint{}) {
    // The oldest mark goes first; a mark of the same address is renewed.
    std::size_t at = 0;
    while (at < s->refusedCount && !(s->refused[at] == address)) ++at;
    if (at == Slot::kRefusedLimit) at = 0;
    for (std::size_t i = at; i + 1 < s->refusedCount; ++i) {
      s->refused[i] = s->refused[i + 1];
      s->refusedUntil[i] = s->refusedUntil[i + 1];
    }
    if (at < s->refusedCount) --s->refusedCount;
    s->refused[s->refusedCount] = address;
    s->refusedUntil[s->refusedCount] = now + kRefusePeriod;
    ++s->refusedCount;
  }
  s->bound = false;
  s->bindRequest = true;
  s->contested = false;
  s->maxApdu = 0;
  s->address = Address{};
  s->lastAnswer = {};
  return true;
}

void CAddressCache::NoteAnswer(uint32_t key, const Address& address, TimePoint time) {
  Slot* s = Find(key);
  if (s == nullptr || !s->bound || !(s->address == address)) return;
  s->lastAnswer = time;
  s->refusedCount = 0;
}

bool CAddressCache::Refuses(uint32_t key, const Address& address, TimePoint now) const {
  const Slot* s = Find(key);
  return s != nullptr && IsRefused(*s, address, now);
}

bool CAddressCache::AwaitsBinding(uint32_t key) const {
  const Slot* s = Find(key);
  return s != nullptr && !s->bound;
}

bool CAddressCache::KeyOf(const Address& address, uint32_t& key) const {
  for (const Slot& s : m_slots) {
    if (s.used && s.bound && s.address == address) {
      key = s.key;
      return true;
    }
  }
  return false;
}

bool CAddressCache::Lookup(uint32_t key, uint16_t& maxApdu, Address& address) const {
  const Slot* s = Find(key);
  if (s == nullptr || !s->bound) return false;
  maxApdu = s->maxApdu;
  address = s->address;
  return true;
}

int CAddressCache::BoundCount() const {
  int count = 0;
  for (const Slot& s : m_slots) count += (s.used && s.bound) ? 1 : 0;
  return count;
}

int CAddressCache::LoadStaticText(std::string_view text) {
  int added = 0;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == ';') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (f.size() < 5 && fields >> field) f.push_back(field);
    if (f.size() < 5) continue;
    int64_t key = 0;
    uint16_t net = 0, maxApdu = 0;
    Address address;
    if (!ParseDecimal(f[0], key) || key < INT32_MIN || key > int64_t{UINT32_MAX}) continue;
    if (!ParseHexBytes(f[1], address.mac, address.macLen)) continue;
    if (!ParseDecimal(f[2], net) || !ParseDecimal(f[4], maxApdu)) continue;
    if (net != 0) {
      if (!ParseHexBytes(f[3], address.adr, address.len)) continue;
      address.net = net;
    }
    const uint32_t deviceKey = static_cast<uint32_t>(key);
    if (Slot* old = Find(deviceKey)) *old = Slot{};
    Slot* s = FreeSlot();
    if (s == nullptr) break;
    s->used = true;
    s->bound = true;
    s->isStatic = true;
    s->key = deviceKey;
    s->maxApdu = maxApdu;
    s->address = address;
    ++added;
  }
  return added;
}

int CAddressCache::LoadStaticFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return LoadStaticText(text.str());
}

}  // namespace platform::bacnet
