#include "platform/bacnet/bip_port.h"

#include <array>

#include "platform/bacnet/bvlc.h"
#include "platform/bacnet/udp.h"

namespace platform::bacnet {

int CBipPort::Send(const Address& dest, std::span<const uint8_t> npdu) {
  if (m_state.socket < 0) return -1;
  uint32_t address = 0;
  uint16_t port = 0;
  std::vector<uint8_t> datagram;
  if (dest.macLen == 0) {
    address = m_state.broadcastAddress;
    port = m_state.port;
    datagram = EncodeOriginalBroadcast(npdu);
  } else if (BipEndpoint(dest, address, port)) {
    datagram = EncodeOriginalUnicast(npdu);
  } else {
    return -1;
  }
  if (datagram.empty()) return -1;
  const long sent = udp::SendTo(m_state.socket, address, port, datagram.data(), datagram.size());
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int CBipPort::Receive(Address& source, std::vector<uint8_t>& npdu, int timeoutMs) {
  std::array<uint8_t, bvlc::kMaxDatagram> buffer;
  const udp::Received r = udp::ReceiveFrom(m_state.socket, m_state.broadcastSocket, m_state.broadcastAddress,
                                           buffer.data(), buffer.size(), timeoutMs);
  if (r.length <= 0) return 0;
  // Our own broadcasts come back on the wildcard socket.
  if (r.sourceAddress == m_state.localAddress && r.sourcePort == m_state.port) return 0;
  BvlcFrame frame;
  if (!DecodeBvlc(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(r.length)), frame)) return 0;
  switch (frame.function) {
    case bvlc::kOriginalUnicastNpdu:
    case bvlc::kOriginalBroadcastNpdu:
      source = BipAddress(r.sourceAddress, r.sourcePort);
      break;
    case bvlc::kForwardedNpdu:
      source = BipAddress(frame.forwardedAddress, frame.forwardedPort);
      break;
    default:
      return 0;
  }
  if (frame.npdu.empty()) return 0;
  npdu.assign(frame.npdu.begin(), frame.npdu.end());
  return static_cast<int>(npdu.size());
}

int CBipPort::SendRegisterForeignDevice(uint32_t bbmdAddress, uint16_t bbmdPort, uint16_t timeToLiveSeconds) {
  if (m_state.socket < 0) return -1;
  const std::vector<uint8_t> datagram = EncodeRegisterForeignDevice(timeToLiveSeconds);
  const long sent = udp::SendTo(m_state.socket, bbmdAddress, bbmdPort, datagram.data(), datagram.size());
  return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace platform::bacnet
