#include "platform/bacnet/bip_port.h"

#include <array>
#include <cstdio>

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

namespace {

bool FromOurBbmd(const BipState& state, uint32_t senderAddress, uint16_t senderPort) {
  if (state.bbmdAddress != 0 && senderAddress == state.bbmdAddress && senderPort == state.bbmdPort) return true;
  for (const BipState::Endpoint& bbmd : state.trustedBbmds) {
    if (bbmd.address != 0 && senderAddress == bbmd.address && senderPort == bbmd.port) return true;
  }
  return false;
}

}  // namespace

Intake TakeDatagram(const BipState& state, uint32_t senderAddress, uint16_t senderPort,
                    std::span<const uint8_t> datagram, Address& source, std::span<const uint8_t>& npdu) {
  // Our own broadcasts come back on the wildcard socket.
  if (senderAddress == state.localAddress && senderPort == state.port) return Intake::kDropped;
  BvlcFrame frame;
  if (!DecodeBvlc(datagram, frame)) return Intake::kDropped;
  switch (frame.function) {
    case bvlc::kOriginalUnicastNpdu:
    case bvlc::kOriginalBroadcastNpdu:
      source = BipAddress(senderAddress, senderPort);
      break;
    case bvlc::kForwardedNpdu:
      if (!FromOurBbmd(state, senderAddress, senderPort)) return Intake::kForeignForward;
      source = BipAddress(frame.forwardedAddress, frame.forwardedPort);
      break;
    default:
      return Intake::kDropped;
  }
  if (frame.npdu.empty()) return Intake::kDropped;
  npdu = frame.npdu;
  return Intake::kTaken;
}

int CBipPort::Receive(Address& source, std::vector<uint8_t>& npdu, int timeoutMs) {
  std::array<uint8_t, bvlc::kMaxDatagram> buffer;
  const udp::Received r = udp::ReceiveFrom(m_state.socket, m_state.broadcastSocket, m_state.broadcastAddress,
                                           buffer.data(), buffer.size(), timeoutMs);
  if (r.length <= 0) return 0;
  const std::span<const uint8_t> datagram(buffer.data(), static_cast<std::size_t>(r.length));
  std::span<const uint8_t> carried;
  const Intake intake = TakeDatagram(m_state, r.sourceAddress, r.sourcePort, datagram, source, carried);
  if (intake != Intake::kTaken) {
    if (intake == Intake::kForeignForward && m_dropReport) {
      const auto* a = reinterpret_cast<const uint8_t*>(&r.sourceAddress);
      const auto* p = reinterpret_cast<const uint8_t*>(&r.sourcePort);
      char line[96];
      std::snprintf(line, sizeof line, "Forwarded-NPDU from %u.%u.%u.%u:%u dropped: not our BBMD", a[0], a[1], a[2],
                    a[3], (p[0] << 8) | p[1]);
      m_dropReport(line);
    }
    return 0;
  }
  npdu.assign(carried.begin(), carried.end());
  return static_cast<int>(npdu.size());
}

int CBipPort::SendRegisterForeignDevice(uint32_t bbmdAddress, uint16_t bbmdPort, uint16_t timeToLiveSeconds) {
  if (m_state.socket < 0) return -1;
  const std::vector<uint8_t> datagram = EncodeRegisterForeignDevice(timeToLiveSeconds);
  const long sent = udp::SendTo(m_state.socket, bbmdAddress, bbmdPort, datagram.data(), datagram.size());
  return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace platform::bacnet
