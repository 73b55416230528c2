#pragma once
// BACnet Virtual Link Control for BACnet/IP: the 4-byte header (type 0x81, function, length) in
// front of every datagram.
#include <cstdint>
#include <span>
#include <vector>

namespace platform::bacnet {

namespace bvlc {
constexpr uint8_t kType = 0x81;
constexpr uint8_t kResult = 0x00;
constexpr uint8_t kForwardedNpdu = 0x04;
constexpr uint8_t kRegisterForeignDevice = 0x05;
constexpr uint8_t kOriginalUnicastNpdu = 0x0A;
constexpr uint8_t kOriginalBroadcastNpdu = 0x0B;
constexpr std::size_t kHeaderLength = 4;
constexpr std::size_t kMaxDatagram = 1497;  // BVLC + NPDU + 1476-byte APDU, as on Ethernet
}  // namespace bvlc

struct BvlcFrame {
  uint8_t function = 0;
  // Forwarded-NPDU: the original sender (address and port in network byte order).
  uint32_t forwardedAddress = 0;
  uint16_t forwardedPort = 0;
  uint16_t resultCode = 0;            // BVLC-Result
  uint16_t timeToLive = 0;            // Register-Foreign-Device
  std::span<const uint8_t> npdu;      // the NPDU carried, empty for control messages
};

// Decodes one datagram. False when it is not BVLC for BACnet/IP, the length field differs from
// the datagram's size, or the function's fixed fields are missing.
bool DecodeBvlc(std::span<const uint8_t> datagram, BvlcFrame& frame);

// Whole datagrams; empty when the NPDU does not fit a datagram.
std::vector<uint8_t> EncodeOriginalUnicast(std::span<const uint8_t> npdu);
std::vector<uint8_t> EncodeOriginalBroadcast(std::span<const uint8_t> npdu);
std::vector<uint8_t> EncodeForwardedNpdu(uint32_t addressNetworkOrder, uint16_t portNetworkOrder,
                                         std::span<const uint8_t> npdu);
std::vector<uint8_t> EncodeRegisterForeignDevice(uint16_t timeToLiveSeconds);
std::vector<uint8_t> EncodeBvlcResult(uint16_t resultCode);

}  // namespace platform::bacnet
