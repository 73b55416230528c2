#pragma once
// Network layer PDU header: version, control, destination and source networks for routed
// devices, hop count, network layer message type.
#include <cstdint>
#include <span>

#include "platform/bacnet/byte_cursor.h"
#include "platform/bacnet/types.h"

namespace platform::bacnet {

constexpr uint8_t kNpduVersion = 1;
constexpr uint8_t kDefaultHopCount = 255;

struct Npdu {
  bool networkMessage = false;     // a network layer message, not an APDU
  uint8_t messageType = 0;
  uint16_t vendorId = 0;           // proprietary network messages (type 0x80 and above)
  bool expectingReply = false;
  uint8_t priority = 0;
  bool hasDestination = false;
  uint16_t dnet = 0;
  uint8_t dlen = 0;                // 0: broadcast on dnet
  std::array<uint8_t, kMaxAddressLength> dadr{};
  bool hasSource = false;
  uint16_t snet = 0;
  uint8_t slen = 0;
  std::array<uint8_t, kMaxAddressLength> sadr{};
  uint8_t hopCount = 0;
};

// Decodes the header and hands back what follows it (the APDU or the network message's data).
// False on truncation, another version, an address longer than kept, SNET 0xFFFF or SLEN 0.
bool DecodeNpdu(std::span<const uint8_t> bytes, Npdu& npdu, std::span<const uint8_t>& payload);

// Writes the header for an APDU to dest (DNET/DADR when dest has a network number) with hop count
// 255. src, when given with a network number, adds SNET/SADR.
void EncodeNpdu(ByteWriter& writer, const Address* dest, const Address* src, bool expectingReply,
                uint8_t priority = 0);

}  // namespace platform::bacnet
