#pragma once
// BACnet/IP on the datalink's sockets: wraps each NPDU in BVLC (Original-Unicast, or
// Original-Broadcast to the broadcast address), takes Original-Unicast, Original-Broadcast and
// Forwarded-NPDU frames in (the source of a forwarded frame is the original sender), and ignores
// BVLC-Result and the other BBMD messages. The state belongs to the caller (the datalink start-up)
// and is read at each call.
#include <cstdint>

#include "platform/bacnet/stack.h"

namespace platform::bacnet {

struct BipState {
  uint32_t localAddress = 0;      // network byte order; 0 = not set
  uint32_t broadcastAddress = 0;  // network byte order; 0 = not set
  uint32_t netmask = 0;           // network byte order
  uint16_t port = 0;              // network byte order
  int socket = -1;                // bound to the local address: every send, unicast replies
  int broadcastSocket = -1;       // receive-only, wildcard address: broadcasts to us
};

class CBipPort final : public IDatalink {
 public:
  explicit CBipPort(const BipState& state) : m_state(state) {}

  int Send(const Address& dest, std::span<const uint8_t> npdu) override;
  int Receive(Address& source, std::vector<uint8_t>& npdu, int timeoutMs) override;
  // Register-Foreign-Device to a BBMD (address and port in network byte order); bytes sent or -1.
  int SendRegisterForeignDevice(uint32_t bbmdAddress, uint16_t bbmdPort, uint16_t timeToLiveSeconds);

 private:
  const BipState& m_state;
};

}  // namespace platform::bacnet
