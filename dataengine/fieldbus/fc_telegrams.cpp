#include "dataengine/fieldbus/fc_telegrams.h"

namespace {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kShortLge = 0x06;
constexpr unsigned char kLongLge = 0x0E;
// PKE of the read: request type 1 (read a parameter value), parameter number 0x64D (1613).
constexpr unsigned char kReadPke[2] = {0x16, 0x4D};
constexpr uint16_t kControlStart = 0x047C;
constexpr uint16_t kControlStop = 0x1674;

unsigned char Bcc(const unsigned char* data, std::size_t count) {
  unsigned char bcc = 0;
  for (std::size_t i = 0; i < count; ++i) bcc ^= data[i];
  return bcc;
}

uint32_t ReadBigEndian32(const unsigned char* data) {
  return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
         (static_cast<uint32_t>(data[2]) << 8) | static_cast<uint32_t>(data[3]);
}

void WriteBigEndian16(uint16_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value & 0xFF);
}

std::size_t TelegramBytes(unsigned char lge) {
  if (lge == kShortLge) return kFCShortTelegramBytes;
  if (lge == kLongLge) return kFCLongTelegramBytes;
  return 0;
}

}  // namespace

void BuildFCReadTelegram(uint8_t address, unsigned char* out) {
  for (std::size_t i = 0; i < kFCLongTelegramBytes; ++i) out[i] = 0;
  out[0] = kStx;
  out[1] = kLongLge;
  out[2] = address;
  out[3] = kReadPke[0];
  out[4] = kReadPke[1];
  out[15] = Bcc(out, 15);
}

void BuildFCWriteTelegram(uint8_t address, uint32_t value, unsigned char* out) {
  out[0] = kStx;
  out[1] = kShortLge;
  out[2] = address;
  WriteBigEndian16(static_cast<uint16_t>(value >> 16), out + 3);
  WriteBigEndian16(static_cast<uint16_t>(value & 0xFFFF), out + 5);
  out[7] = Bcc(out, 7);
}

void BuildFCControlTelegram(uint8_t address, uint16_t reference, bool start, unsigned char* out) {
  out[0] = kStx;
  out[1] = kShortLge;
  out[2] = address;
  WriteBigEndian16(start ? kControlStart : kControlStop, out + 3);
  WriteBigEndian16(reference, out + 5);
  out[7] = Bcc(out, 7);
}

bool DecodeFCTelegram(const unsigned char* data, std::size_t count, FCReply& reply) {
  if (data == nullptr || count < 2 || data[0] != kStx) return false;
  const std::size_t length = TelegramBytes(data[1]);
  if (length == 0 || count != length) return false;
  if (Bcc(data, length - 1) != data[length - 1]) return false;
  reply.address = data[2];
  // The process data are the last four bytes before the BCC in both forms.
  reply.value = ReadBigEndian32(data + length - 5);
  return true;
}

void FCTelegramStream::Feed(const unsigned char* data, std::size_t count) {
  if (data == nullptr || count == 0) return;
  m_bytes.insert(m_bytes.end(), data, data + count);
}

bool FCTelegramStream::Next(FCReply& reply) {
  std::size_t start = 0;
  bool found = false;
  while (start < m_bytes.size()) {
    if (m_bytes[start] != kStx) {
      ++start;
      continue;
    }
    if (m_bytes.size() - start < 2) break;
    const std::size_t length = TelegramBytes(m_bytes[start + 1]);
    if (length == 0) {
      ++start;
      continue;
    }
    if (m_bytes.size() - start < length) break;
    if (DecodeFCTelegram(m_bytes.data() + start, length, reply)) {
      start += length;
      found = true;
      break;
    }
    ++start;
  }
  m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(start));
  return found;
}
