#pragma once
// Where each device is: device key (any 32-bit number the client chooses) → BACnet address and
// max APDU length, 1000 slots. When every slot is taken, a new entry replaces the oldest one that
// was only learned (entered by Add and never asked for by BindRequest); static entries and keys the
// client asked for are never replaced, so a flood of unknown devices cannot push out the devices
// that are read.
//
// A learned address is not moved by a claim: an I-Am (Add, AddBinding) for a key bound to another
// address is refused, so one forged datagram cannot take a device away from its real address.
// A device that really moved stops answering at the old one; the stack then drops the learned
// binding (Unbind) and searches for the device, whose next I-Am binds it again. A binding that
// never answered while another address claimed the key was taken as a false claim (one that came
// first in a search): its address may not claim the key again for kRefusePeriod or until the key
// answers at some address, so a forger who repeats its I-Am cannot win every search. Static entries keep their address. Not
// thread-safe; the stack guards it.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bacnet/types.h"

namespace platform::bacnet {

class CAddressCache {
 public:
  static constexpr int kCapacity = 1000;
  static constexpr uint32_t kNoInstance = 0xFFFFFFFFu;
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kRefusePeriod{30};

  // What AddBinding did.
  enum class Binding {
    kBound,    // the key is bound to the address now (newly, or it was already there)
    kKept,     // the key is bound to another address, which it keeps
    kRefused,  // the address made a false claim for the key before
    kIgnored,  // an unknown key, or a static entry
  };

  struct Slot {
    bool used = false;
    bool bindRequest = false;  // reserved by BindRequest, address not known yet
    bool bound = false;
    bool isStatic = false;     // from the static file; never replaced
    bool requested = false;    // asked for by BindRequest; never replaced by a learned entry
    uint64_t order = 0;        // when the entry was made; the smallest learned one goes first
    uint32_t key = 0;
    uint16_t maxApdu = 0;
    Address address;
    uint32_t instance = kNoInstance;  // device instance of the I-Am that bound it, when known
    std::chrono::steady_clock::time_point lastAnswer{};  // last answer to a request (stack clock)
    bool contested = false;  // another address claimed the key while it was bound here
    static constexpr std::size_t kRefusedLimit = 4;
    std::array<Address, kRefusedLimit> refused{};  // false claimants, newest last; until the key answers
    std::array<TimePoint, kRefusedLimit> refusedUntil{};
    std::size_t refusedCount = 0;
  };

  // Marks every slot free.
  void Clear();
  // True with the address when key is bound. An unknown key gets a slot reserved as a bind
  // request (a free one, else the oldest learned one) and false.
  bool BindRequest(uint32_t key, uint16_t& maxApdu, Address& address);
  // Binds a key that the cache already holds reserved, or refreshes one bound to the same
  // address; an unknown key is ignored, a key bound to another address keeps it, a false claimant
  // is refused. Static entries keep their address.
  Binding AddBinding(uint32_t key, uint16_t maxApdu, const Address& address, uint32_t instance = kNoInstance,
                     TimePoint now = {});
  // Enters key as bound, binds it when reserved or refreshes it at the same address. False when
  // the key is static, bound to another address, the address a false claimant, or the cache holds
  // nothing but static and asked-for entries.
  bool Add(uint32_t key, uint16_t maxApdu, const Address& address, uint32_t instance = kNoInstance,
           TimePoint now = {});
  // Drops the learned binding of key when it is still address: the key goes back to reserved (a
  // later I-Am binds it); a binding that never answered and was contested leaves its address
  // refused. Static entries and other addresses stay. True when dropped.
  bool Unbind(uint32_t key, const Address& address, TimePoint now = {});
  // Notes an answer from key's bound address at time; the key's false claimants are forgotten.
  void NoteAnswer(uint32_t key, const Address& address, TimePoint time);
  // Whether key is held but not bound (reserved by BindRequest or dropped by Unbind).
  bool AwaitsBinding(uint32_t key) const;
  // Whether address made a false claim for key.
  bool Refuses(uint32_t key, const Address& address, TimePoint now) const;
  // The whole slot of key; nullptr for an unknown key.
  const Slot* SlotOf(uint32_t key) const { return Find(key); }
  // The key of a bound entry with that address.
  bool KeyOf(const Address& address, uint32_t& key) const;
  // The bound address of key without reserving anything.
  bool Lookup(uint32_t key, uint16_t& maxApdu, Address& address) const;
  int BoundCount() const;
  // Slot walk: slot 0 … kCapacity-1 in order.
  const Slot& SlotAt(int index) const { return m_slots[static_cast<std::size_t>(index)]; }

  // Static bindings, one a line: device key (decimal), MAC as hex bytes joined by ":", network
  // number (decimal), address on that network in the same form (read only for a network number
  // other than 0), max APDU length (decimal). Lines starting with ";" and lines with fewer fields
  // are skipped, and so are lines with a field that does not read (a hex field of more than 6
  // bytes, a byte above ff, a number out of range). Returns the number of entries added.
  int LoadStaticText(std::string_view text);
  // The same from a file; a missing file adds nothing.
  int LoadStaticFile(const std::string& path);

 private:
  Slot* Find(uint32_t key);
  const Slot* Find(uint32_t key) const;
  Slot* FreeSlot();
  // A free slot, else the oldest learned one (emptied); nullptr when neither exists.
  Slot* SlotForNewEntry();

  std::array<Slot, kCapacity> m_slots{};
  uint64_t m_sequence = 0;
};

}  // namespace platform::bacnet
