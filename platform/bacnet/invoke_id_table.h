#pragma once
// Invoke ids 1–255 of our confirmed requests. An id is taken when a request goes out and freed by
// the answer that ends its transaction (acknowledgement, Error, Reject or Abort), by its time-out
// (ReleaseExpired) or by ReleaseAll. Without the time-out one silent device would end up holding
// every id. An id freed by its time-out is not taken again for a request to the same station
// until a quiet period has passed: a late answer to the old request must not be taken for the
// new one (requests to other stations may use it, their answers come from elsewhere). Not
// thread-safe; the stack guards it.
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/bacnet/types.h"

namespace platform::bacnet {

class CInvokeIdTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;  // a request not sent to a device key
  static constexpr std::chrono::seconds kDefaultQuietPeriod{30};

  // A request whose id its time-out freed.
  struct Expired {
    uint8_t id = 0;
    uint32_t key = kNoKey;
    Address destination;
    Clock::time_point taken;
  };

  CInvokeIdTable() { ReleaseAll(); }

  // The next free id from the counter on, marked in use with the request's destination, the
  // device key it was sent to and the time it went out; 0 when all 255 are in use or resting.
  uint8_t Acquire(const Address& destination, Clock::time_point now = {}, uint32_t key = kNoKey);
  // Whether id is in use for a request sent to source.
  bool IsActive(uint8_t id, const Address& source) const;
  bool IsActive(uint8_t id) const { return id != 0 && m_entries[id].active; }
  // The device key of an id in use (kNoKey for none).
  uint32_t KeyOf(uint8_t id) const { return IsActive(id) ? m_entries[id].key : kNoKey; }
  // Where the request of an id went (the last one for an id not in use).
  const Address& DestinationOf(uint8_t id) const { return m_entries[id].destination; }
  void Release(uint8_t id);
  // Frees every id, resting ones too.
  void ReleaseAll();
  // Frees every id taken timeout or longer before now; the number freed. Each freed id rests for
  // its station until the quiet period after now; expired (when given) gets the freed requests.
  int ReleaseExpired(Clock::time_point now, Clock::duration timeout, std::vector<Expired>* expired = nullptr);
  void SetQuietPeriod(Clock::duration quiet) { m_quiet = quiet; }
  // The id the next Acquire tries first; 0 becomes 1.
  void SetNext(uint8_t id) { m_next = id == 0 ? 1 : id; }
  uint8_t Next() const { return m_next; }
  int ActiveCount() const;

 private:
  struct Entry {
    bool active = false;
    uint32_t key = kNoKey;
    Address destination;
    Clock::time_point taken;
    // After a time-out: not for restDestination (for nobody when two stations timed out on the id
    // within the period) before restUntil. Outlives the id's use by other stations.
    Address restDestination;
    Clock::time_point restUntil;
    bool restForAll = false;
  };
  std::array<Entry, 256> m_entries{};
  uint8_t m_next = 1;
  Clock::duration m_quiet = kDefaultQuietPeriod;
};

}  // namespace platform::bacnet
