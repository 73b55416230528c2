#include "platform/bacnet/npdu.h"

#include <algorithm>

namespace platform::bacnet {

namespace {
constexpr uint8_t kNetworkMessage = 0x80;
constexpr uint8_t kDestinationPresent = 0x20;
constexpr uint8_t kSourcePresent = 0x08;
constexpr uint8_t kExpectingReply = 0x04;
constexpr uint8_t kPriorityMask = 0x03;
constexpr uint8_t kFirstProprietaryMessage = 0x80;
}  // namespace

bool DecodeNpdu(std::span<const uint8_t> bytes, Npdu& npdu, std::span<const uint8_t>& payload) {
  ByteReader r(bytes);
  uint8_t version = 0, control = 0;
  if (!r.ReadU8(version) || !r.ReadU8(control) || version != kNpduVersion) return false;
  Npdu n;
  n.networkMessage = (control & kNetworkMessage) != 0;
  n.expectingReply = (control & kExpectingReply) != 0;
  n.priority = control & kPriorityMask;
  std::span<const uint8_t> address;
  if (control & kDestinationPresent) {
    n.hasDestination = true;
    if (!r.ReadU16(n.dnet) || !r.ReadU8(n.dlen) || n.dlen > kMaxAddressLength ||
        !r.ReadBytes(n.dlen, address))
      return false;
    std::copy(address.begin(), address.end(), n.dadr.begin());
  }
  if (control & kSourcePresent) {
    n.hasSource = true;
    if (!r.ReadU16(n.snet) || !r.ReadU8(n.slen) || n.slen == 0 || n.slen > kMaxAddressLength ||
        n.snet == kBroadcastNetwork || !r.ReadBytes(n.slen, address))
      return false;
    std::copy(address.begin(), address.end(), n.sadr.begin());
  }
  if (n.hasDestination && !r.ReadU8(n.hopCount)) return false;
  if (n.networkMessage) {
    if (!r.ReadU8(n.messageType)) return false;
    if (n.messageType >= kFirstProprietaryMessage && !r.ReadU16(n.vendorId)) return false;
  }
  npdu = n;
  payload = r.Rest();
  return true;
}

void EncodeNpdu(ByteWriter& writer, const Address* dest, const Address* src, bool expectingReply,
                uint8_t priority) {
  const bool routedDest = dest != nullptr && dest->net != 0;
  const bool routedSrc = src != nullptr && src->net != 0 && src->len > 0;
  uint8_t control = priority & kPriorityMask;
  if (routedDest) control |= kDestinationPresent;
  if (routedSrc) control |= kSourcePresent;
  if (expectingReply) control |= kExpectingReply;
  writer.PutU8(kNpduVersion);
  writer.PutU8(control);
  if (routedDest) {
    writer.PutU16(dest->net);
    const uint8_t len = dest->net == kBroadcastNetwork ? 0 : std::min<uint8_t>(dest->len, kMaxAddressLength);
    writer.PutU8(len);
    writer.PutBytes(std::span<const uint8_t>(dest->adr.data(), len));
  }
  if (routedSrc) {
    writer.PutU16(src->net);
    const uint8_t len = std::min<uint8_t>(src->len, kMaxAddressLength);
    writer.PutU8(len);
    writer.PutBytes(std::span<const uint8_t>(src->adr.data(), len));
  }
  if (routedDest) writer.PutU8(kDefaultHopCount);
}

}  // namespace platform::bacnet
