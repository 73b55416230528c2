#include "platform/bacnet/bvlc.h"

#include <cstring>

#include "platform/bacnet/byte_cursor.h"

namespace platform::bacnet {

namespace {

std::vector<uint8_t> Frame(uint8_t function, std::span<const uint8_t> head, std::span<const uint8_t> npdu) {
  std::vector<uint8_t> out;
  const std::size_t total = bvlc::kHeaderLength + head.size() + npdu.size();
  if (total > bvlc::kMaxDatagram) return out;
  ByteWriter w(out, bvlc::kMaxDatagram);
  w.PutU8(bvlc::kType);
  w.PutU8(function);
  w.PutU16(static_cast<uint16_t>(total));
  w.PutBytes(head);
  w.PutBytes(npdu);
  return out;
}

}  // namespace

bool DecodeBvlc(std::span<const uint8_t> datagram, BvlcFrame& frame) {
  ByteReader r(datagram);
  uint8_t type = 0, function = 0;
  uint16_t length = 0;
  if (!r.ReadU8(type) || !r.ReadU8(function) || !r.ReadU16(length)) return false;
  if (type != bvlc::kType || length != datagram.size()) return false;
  BvlcFrame f;
  f.function = function;
  switch (function) {
    case bvlc::kResult:
      if (!r.ReadU16(f.resultCode) || !r.AtEnd()) return false;
      break;
    case bvlc::kRegisterForeignDevice:
      if (!r.ReadU16(f.timeToLive) || !r.AtEnd()) return false;
      break;
    case bvlc::kForwardedNpdu: {
      std::span<const uint8_t> address, port;
      if (!r.ReadBytes(4, address) || !r.ReadBytes(2, port)) return false;
      std::memcpy(&f.forwardedAddress, address.data(), 4);
      std::memcpy(&f.forwardedPort, port.data(), 2);
      f.npdu = r.Rest();
      break;
    }
    case bvlc::kOriginalUnicastNpdu:
    case bvlc::kOriginalBroadcastNpdu:
      f.npdu = r.Rest();
      break;
    default:
      // Table management and other BBMD messages carry nothing for a client.
      break;
  }
  frame = f;
  return true;
}

std::vector<uint8_t> EncodeOriginalUnicast(std::span<const uint8_t> npdu) {
  return Frame(bvlc::kOriginalUnicastNpdu, {}, npdu);
}

std::vector<uint8_t> EncodeOriginalBroadcast(std::span<const uint8_t> npdu) {
  return Frame(bvlc::kOriginalBroadcastNpdu, {}, npdu);
}

std::vector<uint8_t> EncodeForwardedNpdu(uint32_t addressNetworkOrder, uint16_t portNetworkOrder,
                                         std::span<const uint8_t> npdu) {
  uint8_t head[6];
  std::memcpy(head, &addressNetworkOrder, 4);
  std::memcpy(head + 4, &portNetworkOrder, 2);
  return Frame(bvlc::kForwardedNpdu, head, npdu);
}

std::vector<uint8_t> EncodeRegisterForeignDevice(uint16_t timeToLiveSeconds) {
  const uint8_t ttl[2] = {static_cast<uint8_t>(timeToLiveSeconds >> 8), static_cast<uint8_t>(timeToLiveSeconds)};
  return Frame(bvlc::kRegisterForeignDevice, ttl, {});
}

std::vector<uint8_t> EncodeBvlcResult(uint16_t resultCode) {
  const uint8_t code[2] = {static_cast<uint8_t>(resultCode >> 8), static_cast<uint8_t>(resultCode)};
  return Frame(bvlc::kResult, code, {});
}

}  // namespace platform::bacnet
