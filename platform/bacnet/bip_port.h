#pragma once
// BACnet/IP on the datalink's sockets: wraps each NPDU in BVLC (Original-Unicast, or
// Original-Broadcast to the broadcast address), takes Original-Unicast, Original-Broadcast and
// Forwarded-NPDU frames in (the source of a forwarded frame is the original sender), and ignores
// BVLC-Result and the other BBMD messages. A Forwarded-NPDU names its source itself, so it is taken
// only from the BBMD this datalink registered with as a foreign device and from the BBMDs listed as
// trusted (the BBMD of our own subnet forwards other subnets' broadcasts without a registration):
// from anyone else it would let any host speak for any device (answers to our requests, I-Am
// bindings). The state belongs to the caller (the datalink start-up) and is read at each call.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bacnet/stack.h"

namespace platform::bacnet {

struct BipState {
  uint32_t localAddress = 0;      // network byte order; 0 = not set
  uint32_t broadcastAddress = 0;  // network byte order; 0 = not set
  uint32_t netmask = 0;           // network byte order
  uint16_t port = 0;              // network byte order
  int socket = -1;                // bound to the local address: every send, unicast replies
  int broadcastSocket = -1;       // receive-only, wildcard address: broadcasts to us
  uint32_t bbmdAddress = 0;       // network byte order; the BBMD we registered with, 0 = none
  uint16_t bbmdPort = 0;          // network byte order
  struct Endpoint {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;     // network byte order
  };
  std::vector<Endpoint> trustedBbmds;  // further BBMDs whose Forwarded-NPDUs are taken
};

enum class Intake {
  kTaken,           // an NPDU for the network layer
  kDropped,         // our own broadcast, not BVLC, a BBMD message, no NPDU
  kForeignForward,  // a Forwarded-NPDU from a sender that is none of our BBMDs
};

// What one received datagram from senderAddress:senderPort (network byte order) hands to the
// network layer: when taken, the NPDU (a view into datagram) and its BACnet source.
Intake TakeDatagram(const BipState& state, uint32_t senderAddress, uint16_t senderPort,
                    std::span<const uint8_t> datagram, Address& source, std::span<const uint8_t>& npdu);

class CBipPort final : public IDatalink {
 public:
  explicit CBipPort(const BipState& state) : m_state(state) {}

  int Send(const Address& dest, std::span<const uint8_t> npdu) override;
  int Receive(Address& source, std::vector<uint8_t>& npdu, int timeoutMs) override;
  // Register-Foreign-Device to a BBMD (address and port in network byte order); bytes sent or -1.
  int SendRegisterForeignDevice(uint32_t bbmdAddress, uint16_t bbmdPort, uint16_t timeToLiveSeconds);
  // Where a line about a dropped Forwarded-NPDU goes (the sender, dotted, and its port); none by
  // default. Set before the receiving thread starts.
  void SetDropReport(std::function<void(const std::string& line)> report) { m_dropReport = std::move(report); }

 private:
  const BipState& m_state;
  std::function<void(const std::string&)> m_dropReport;
};

}  // namespace platform::bacnet
