#include "platform/bacnet/invoke_id_table.h"

#include <algorithm>

namespace platform::bacnet {

namespace {

// Where a reply to a request sent to destination may come from. A request to a routed device
// goes to its router's MAC; the answer comes back through the router with the device's SNET/SADR.
bool SameStation(const Address& destination, const Address& source) {
  if (destination.net == 0) return source.net == 0 && destination.macLen == source.macLen &&
                                   std::equal(destination.mac.begin(), destination.mac.begin() + destination.macLen,
                                              source.mac.begin());
  return destination.net == source.net && destination.len == source.len &&
         std::equal(destination.adr.begin(), destination.adr.begin() + destination.len, source.adr.begin());
}

}  // namespace

uint8_t CInvokeIdTable::Acquire(const Address& destination, Clock::time_point now, uint32_t key) {
  for (int tries = 0; tries < 255; ++tries) {
    const uint8_t id = m_next;
    m_next = m_next == 255 ? 1 : static_cast<uint8_t>(m_next + 1);
    Entry& e = m_entries[id];
    if (e.active) continue;
    if (now < e.restUntil && (e.restForAll || e.restDestination == destination)) continue;
    e.active = true;
    e.key = key;
    e.destination = destination;
    e.taken = now;
    return id;
  }
  return 0;
}

bool CInvokeIdTable::IsActive(uint8_t id, const Address& source) const {
  return IsActive(id) && SameStation(m_entries[id].destination, source);
}

void CInvokeIdTable::Release(uint8_t id) {
  if (id != 0) m_entries[id].active = false;
}

void CInvokeIdTable::ReleaseAll() {
  for (Entry& e : m_entries) e = Entry{};
}

int CInvokeIdTable::ReleaseExpired(Clock::time_point now, Clock::duration timeout, std::vector<Expired>* expired) {
  int freed = 0;
  for (std::size_t id = 1; id < m_entries.size(); ++id) {
    Entry& e = m_entries[id];
    if (e.active && now - e.taken >= timeout) {
      e.active = false;
      // Still resting for another station (or for all): it rests for all until both periods end.
      const bool stillResting = now < e.restUntil;
      e.restForAll = stillResting && (e.restForAll || !(e.restDestination == e.destination));
      e.restUntil = stillResting ? std::max(e.restUntil, now + m_quiet) : now + m_quiet;
      e.restDestination = e.destination;
      if (expired != nullptr) expired->push_back({static_cast<uint8_t>(id), e.key, e.destination, e.taken});
      ++freed;
    }
  }
  return freed;
}

int CInvokeIdTable::ActiveCount() const {
  int count = 0;
  for (const Entry& e : m_entries) count += e.active ? 1 : 0;
  return count;
}

}  // namespace platform::bacnet
