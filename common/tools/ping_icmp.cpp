#include "common/tools/ping_icmp.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/tools/tools_function.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr std::size_t kMinIcmpBytes = 8;  // type, code, checksum, identifier, sequence
constexpr std::size_t kOffsetIdentifier = 4;
constexpr std::size_t kOffsetSequence = 6;
constexpr std::size_t kOffsetTick = 8;
constexpr uint8_t kIpHeaderLengthMask = 0x0F;
constexpr std::size_t kIpHeaderWordBytes = 4;

// Each complaint of DecodeResp is written once in the life of the process.
std::atomic<bool> g_shortReplyLogged{false};
std::atomic<bool> g_otherTypeLogged{false};

void LogOnce(std::atomic<bool>& logged, const std::string& line) {
  if (logged.exchange(true)) return;
  CToolsFunction tools;
  tools.SetLogFilePath();
  tools.WriteLogLine(line);
}

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

std::size_t IpHeaderLength(const uint8_t* datagram) {
  return (datagram[0] & kIpHeaderLengthMask) * kIpHeaderWordBytes;
}

}  // namespace

uint16_t CPingIcmp::CheckSum(const void* data, std::size_t byteCount) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < byteCount; i += 2) {
    uint16_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    sum += word;
  }
  if (i < byteCount) {
    // The odd byte is the first byte of a word whose second byte is zero.
    uint16_t word = 0;
    std::memcpy(&word, bytes + i, 1);
    sum += word;
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

void CPingIcmp::FillIcmpData(uint8_t* datagram, std::size_t length) {
  std::memset(datagram, 0, kIcmpHeaderBytes);
  datagram[0] = kEchoRequest;
  datagram[1] = 0;
  PutLe16(datagram + kOffsetIdentifier, ProcessIdentifier());
  if (length > kIcmpHeaderBytes) std::memset(datagram + kIcmpHeaderBytes, kPayloadByte, length - kIcmpHeaderBytes);
}

bool CPingIcmp::CheckEchoReply(const uint8_t* icmp, std::size_t icmpLength) {
  if (icmpLength < kMinIcmpBytes) {
    LogOnce(g_shortReplyLogged, "Received too few bytes in icmp ping.  \r\n");
    return false;
  }
  if (icmp[0] == kEchoReply) return true;
  LogOnce(g_otherTypeLogged, platform::text::Format("non-echo type %d recvd. GetLastError() return %d.  \r\n",
                                                    icmp[0], errno));
  return false;
}

bool CPingIcmp::DecodeResp(const uint8_t* reply, std::size_t length) {
  if (!reply || length == 0) return CheckEchoReply(reply, 0);
  const std::size_t ipLength = IpHeaderLength(reply);
  if (length < ipLength + kMinIcmpBytes) return CheckEchoReply(reply, 0);
  return CheckEchoReply(reply + ipLength, length - ipLength);
}

void CPingIcmp::DecodeResp(const uint8_t* reply, std::size_t length, const std::string& sender) {
  const std::size_t ipLength = (reply && length > 0) ? IpHeaderLength(reply) : 0;
  if (!reply || length < ipLength + kMinIcmpBytes) {
    platform::console::WriteNarrow(platform::text::Format("Too few bytes from %s.  \r\n", sender.c_str()));
    return;  // nothing further can be read
  }
  const uint8_t* icmp = reply + ipLength;
  if (icmp[0] != kEchoReply) {
    platform::console::WriteErrorNarrow(platform::text::Format("non-echo type %d recvd.  \r\n", icmp[0]));
    return;
  }
  if (GetLe16(icmp + kOffsetIdentifier) != ProcessIdentifier()) {
    platform::console::WriteErrorNarrow("someone else's packet!  \r\n");
    return;
  }
  platform::console::WriteNarrow(platform::text::Format("%zu bytes from %s:  \r\n", length, sender.c_str()));
  platform::console::WriteNarrow(platform::text::Format(" icmp_seq = %d.  \r\n", GetLe16(icmp + kOffsetSequence)));
  if (length >= ipLength + kIcmpHeaderBytes) {
    const uint32_t now = static_cast<uint32_t>(platform::time::SystemClock().MonotonicMs());
    platform::console::WriteNarrow(
        platform::text::Format(" time: %d ms.  \r\n", static_cast<int>(now - GetLe32(icmp + kOffsetTick))));
  }
}

void CPingIcmp::Usage(const std::string& programName) {
  platform::console::WriteErrorNarrow("Usage:  \r\n");
  platform::console::WriteErrorNarrow(platform::text::Format("%s [data_size].  \r\n", programName.c_str()));
  platform::console::WriteErrorNarrow("datasize can be up to 1Kb.  \r\n");
}

void CPingIcmp::ResetLogOnceForTesting() {
  g_shortReplyLogged.store(false);
  g_otherTypeLogged.store(false);
}

bool CPingIcmp::IsReplyTo(const uint8_t* icmp, std::size_t length, const uint8_t* request, bool checkIdentifier) {
  if (!icmp || length < kIcmpHeaderBytes || icmp[0] != kEchoReply) return false;
  if (checkIdentifier &&
      std::memcmp(icmp + kOffsetIdentifier, request + kOffsetIdentifier, kOffsetSequence - kOffsetIdentifier) != 0) {
    return false;
  }
  // Sequence number and tick count together tell this request from earlier ones.
  return std::memcmp(icmp + kOffsetSequence, request + kOffsetSequence, kIcmpHeaderBytes - kOffsetSequence) == 0;
}
