#pragma once
// Where each device is: device key (any 32-bit number the client chooses) → BACnet address and
// max APDU length, 1000 slots. When every slot is taken, a new entry replaces the oldest one that
// was only learned (entered by Add and never asked for by BindRequest); static entries and keys the
// client asked for are never replaced, so a flood of unknown devices cannot push out the devices
// that are read. Not thread-safe; the stack guards it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bacnet/types.h"

namespace platform::bacnet {

class CAddressCache {
 public:
  static constexpr int kCapacity = 1000;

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
  };

  // Marks every slot free.
  void Clear();
  // True with the address when key is bound. An unknown key gets a slot reserved as a bind
  // request (a free one, else the oldest learned one) and false.
  bool BindRequest(uint32_t key, uint16_t& maxApdu, Address& address);
  // Binds a key that the cache already holds (bound or reserved); an unknown key is ignored.
  // Static entries keep their address.
  void AddBinding(uint32_t key, uint16_t maxApdu, const Address& address);
  // Enters or refreshes key as bound. False when the key is static or the cache holds nothing but
  // static and asked-for entries.
  bool Add(uint32_t key, uint16_t maxApdu, const Address& address);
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
