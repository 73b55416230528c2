#pragma once
// Invoke ids 1–255 of our confirmed requests. An id is taken when a request goes out and freed by
// the answer that ends its transaction (acknowledgement, Error, Reject or Abort), by its time-out
// (ReleaseExpired) or by ReleaseAll. Without the time-out one silent device would end up holding
// every id. Not thread-safe; the stack guards it.
#include <array>
#include <chrono>
#include <cstdint>

#include "platform/bacnet/types.h"

namespace platform::bacnet {

class CInvokeIdTable {
 public:
  using Clock = std::chrono::steady_clock;

  CInvokeIdTable() { ReleaseAll(); }

  // The next free id from the counter on, marked in use with the request's destination and the
  // time it went out; 0 when all 255 are in use.
  uint8_t Acquire(const Address& destination, Clock::time_point now = {});
  // Whether id is in use for a request sent to source.
  bool IsActive(uint8_t id, const Address& source) const;
  bool IsActive(uint8_t id) const { return id != 0 && m_entries[id].active; }
  void Release(uint8_t id);
  void ReleaseAll();
  // Frees every id taken timeout or longer before now; the number freed.
  int ReleaseExpired(Clock::time_point now, Clock::duration timeout);
  // The id the next Acquire tries first; 0 becomes 1.
  void SetNext(uint8_t id) { m_next = id == 0 ? 1 : id; }
  uint8_t Next() const { return m_next; }
  int ActiveCount() const;

 private:
  struct Entry {
    bool active = false;
    Address destination;
    Clock::time_point taken;
  };
  std::array<Entry, 256> m_entries{};
  uint8_t m_next = 1;
};

}  // namespace platform::bacnet
