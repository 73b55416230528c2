// The socket side of the ICMP ping: raw or datagram ICMP sockets, name resolution, sending and
// waiting for the reply with a deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/tools/ping_icmp.h"
#include "platform/time/clock.h"

namespace {

constexpr std::size_t kOffsetChecksum = 2;
constexpr std::size_t kOffsetSequence = 6;
constexpr std::size_t kOffsetTick = 8;
constexpr std::size_t kMinIpHeaderBytes = 20;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kIpHeaderLengthMask = 0x0F;
constexpr std::size_t kIpHeaderWordBytes = 4;

// Writes the low byte first on any host, so 1 becomes 01 00. The sequence number and the tick are
// stored this way.
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Takes the first address of the lookup, and parses the text itself as a dotted address when the
// lookup fails. address is meaningful only when true is returned.
bool ResolveIPv4(const std::string& host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
    // The AF_INET hint limits the list to IPv4 entries, which makes this cast valid.
    address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
  }
  if (list) ::freeaddrinfo(list);
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

enum class Wait { kReady, kTimeout, kError };

// Waits against a fixed point in time, so a signal that interrupts poll does not lengthen the
// wait. With a deadline at 1000 and an interruption at 400, the next pass waits 600.
Wait WaitReadable(int fd, int64_t deadlineMs) {
  for (;;) {
    const int64_t left = deadlineMs - NowMs();
    // A negative timeout would make poll wait without end, so a passed deadline has to be caught
    // first.
    if (left <= 0) return Wait::kTimeout;
    pollfd entry{fd, POLLIN, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left));
    if (rc > 0) return Wait::kReady;
    if (rc == 0) return Wait::kTimeout;
    if (errno != EINTR) return Wait::kError;
  }
}

}  // namespace

// Only the low 16 bits fit the ICMP identifier: process 70000 gives 4464.
uint16_t CPingIcmp::ProcessIdentifier() { return static_cast<uint16_t>(::getpid() & 0xFFFF); }

CPingIcmp::~CPingIcmp() { CloseSocket(); }

bool CPingIcmp::OpenSocket() {
  // The socket stays open between pings, and m_kernelSetsIdentifier keeps describing the kind that
  // was opened.
  if (m_socket >= 0) return true;
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  m_kernelSetsIdentifier = false;
  if (fd < 0 && (errno == EPERM || errno == EACCES)) {
    // Without the right to raw sockets: the unprivileged ping socket (net.ipv4.ping_group_range).
    fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    m_kernelSetsIdentifier = true;
  }
  if (fd < 0) return false;
  m_socket = fd;
  return true;
}

void CPingIcmp::CloseSocket() {
  if (m_socket < 0) return;
  ::close(m_socket);
  m_socket = -1;
}

// Sends up to kTries echo requests and returns true at the first reply that matches any of them. A
// timeout leads to the next attempt, while other socket errors end the ping at once.
bool CPingIcmp::Ping(const std::string& host, unsigned payloadSize) {
  if (!OpenSocket()) return false;
  in_addr address{};
  if (!ResolveIPv4(host, address)) return false;
  const unsigned payload = payloadSize == 0 ? kDefaultPayloadBytes : payloadSize;
  if (payload > kMaxPayloadBytes) return false;  // would not fit the datagram buffer

  std::array<uint8_t, kMaxDatagramBytes> request{};
  std::array<uint8_t, kMaxDatagramBytes> reply{};
  std::array<std::array<uint8_t, kIcmpHeaderBytes>, kTries> sent{};
  const std::size_t length = kIcmpHeaderBytes + payload;
  FillIcmpData(request.data(), length);

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;

  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The checksum is computed over the message with its own field at zero. Without this reset the
    // second attempt would sum in the checksum of the first.
    PutLe16(request.data() + kOffsetChecksum, 0);
    PutLe32(request.data() + kOffsetTick, static_cast<uint32_t>(NowMs()));
    PutLe16(request.data() + kOffsetSequence, static_cast<uint16_t>(attempt));
    const uint16_t checksum = CheckSum(request.data(), length);
    std::memcpy(request.data() + kOffsetChecksum, &checksum, sizeof checksum);
    // The header of each attempt is kept, since a slow reply to attempt 0 may arrive while attempt
    // 1 is waiting.
    std::memcpy(sent[attempt].data(), request.data(), kIcmpHeaderBytes);

    const int64_t deadline = NowMs() + kReceiveTimeoutMs;
    ssize_t rc;
    do {
      rc = ::sendto(m_socket, request.data(), length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (rc < 0 && errno == EINTR);
    bool timedOut = false;
    if (rc < 0) {
      // A full send buffer counts as a timed-out attempt, so the loop pauses and tries again.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      timedOut = true;
    }
    while (!timedOut) {
      const Wait wait = WaitReadable(m_socket, deadline);
      if (wait == Wait::kTimeout) {
        timedOut = true;
        break;
      }
      if (wait == Wait::kError) return false;
      ssize_t got;
      do {
        // A datagram announced by poll can still be discarded before it is read. A blocking recv
        // would then hang past the deadline.
        got = ::recv(m_socket, reply.data(), reply.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;  // e.g. host unreachable reported to a datagram ICMP socket
      }
      const uint8_t* icmp = reply.data();
      std::size_t icmpLength = static_cast<std::size_t>(got);
      if (!m_kernelSetsIdentifier) {
        // A raw socket delivers the IP header too.
        const std::size_t ipLength =
            got > 0 ? static_cast<std::size_t>(reply[0] & kIpHeaderLengthMask) * kIpHeaderWordBytes : 0;
        // The low four bits of the first byte count 4-byte words: 0x45 gives 5, hence 20 bytes,
        // the smallest valid header. An empty datagram gives 0 and is refused here too.
        if (ipLength < kMinIpHeaderBytes || icmpLength < ipLength) {
          DecodeResp(reply.data(), icmpLength);
          continue;
        }
        icmp += ipLength;
        icmpLength -= ipLength;
      }
      // Echo requests reach a raw socket too (ours on the loopback, or others pinging this host).
      if (icmpLength > 0 && icmp[0] == kEchoRequest) continue;
      if (!CheckEchoReply(icmp, icmpLength)) continue;
      for (int earlier = 0; earlier <= attempt; ++earlier) {
        // On a datagram socket the kernel puts in its own identifier, so the one in the sent
        // header can be compared only for a raw socket.
        if (IsReplyTo(icmp, icmpLength, sent[earlier].data(), !m_kernelSetsIdentifier)) return true;
      }
      // An echo reply to somebody else's request: keep waiting for ours.
    }
    // The pause follows the last attempt as well, so an unanswered ping lasts about kTries times
    // the receive timeout plus this pause, besides the name lookup.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterTimeoutMs));
  }
  return false;
}
