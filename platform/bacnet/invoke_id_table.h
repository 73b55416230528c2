#pragma once
// Invoke ids 1–255 of our confirmed requests. An id is taken when a request goes out and freed by
// the answer that ends its transaction (acknowledgement, Error, Reject, Abort) or by ReleaseAll.
// There are no timers: an unanswered request keeps its id until ReleaseAll. Not thread-safe; the
// stack guards it.
#include <array>
#include <cstdint>

#include "platform/bacnet/types.h"

namespace platform::bacnet {

class CInvokeIdTable {
 public:
  CInvokeIdTable() { ReleaseAll(); }

  // The next free id from the counter on, marked in use with the request's destination; 0 when all
  // 255 are in use.
  uint8_t Acquire(const Address& destination);
  // Whether id is in use for a request sent to source.
  bool IsActive(uint8_t id, const Address& source) const;
  bool IsActive(uint8_t id) const { return id != 0 && m_entries[id].active; }
  void Release(uint8_t id);
  void ReleaseAll();
  // The id the next Acquire tries first; 0 becomes 1.
  void SetNext(uint8_t id) { m_next = id == 0 ? 1 : id; }
  uint8_t Next() const { return m_next; }
  int ActiveCount() const;

 private:
  struct Entry {
    bool active = false;
    Address destination;
  };
  std::array<Entry, 256> m_entries{};
  uint8_t m_next = 1;
};

}  // namespace platform::bacnet
