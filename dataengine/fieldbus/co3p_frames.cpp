/*
 * Builds read requests, checks and assembles their replies, and turns stored reply bytes into
 * value text. An assembler is restarted with Start for each request, fed with pieces by Feed, and
 * closed by Settle when the pieces stop; both judge the bytes held so far. Decoding is separate
 * and does not repeat the reply check, so the caller passes only replies it has accepted.
 */
#include "dataengine/fieldbus/co3p_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"

namespace {

constexpr unsigned char kRequestStart = 0xDB;
constexpr unsigned char kRequestEnd = 0xDD;
constexpr unsigned char kReplyExecuted = 0x55;  // 'U'
constexpr int kHighestBit = 15;

// One "offset.count" byte range; usable when it lies inside the reply (a count equal to the whole
// reply is not).
struct ByteRange {
  bool usable = false;
  int offset = 0;
  int count = 0;
};

// For a 10-byte reply, "3.2" selects bytes 3 and 4, while "8.3" is unusable because 8 + 3 exceeds
// 10. A count of 0 is usable and adds no digits.
ByteRange ParseRange(const std::wstring& text, wchar_t separator, std::size_t length) {
  ByteRange range;
  std::vector<std::wstring> parts;
  SplitString(text, separator, parts);
  if (parts.size() != 2) return range;
  range.offset = platform::text::WideToInt(parts[0]);
  range.count = platform::text::WideToInt(parts[1]);
  const long long len = static_cast<long long>(length);
  // The sum is formed in long long, so a large offset and count cannot overflow int.
  range.usable = range.offset >= 0 && range.count >= 0 && range.count < len &&
                 static_cast<long long>(range.offset) + range.count <= len;
  return range;
}

void AppendDigits(const unsigned char* reply, const ByteRange& range, std::string& digits) {
  char byte[8];
  for (int i = range.offset; i < range.offset + range.count; ++i) {
    // At least two decimal digits per byte: 5 gives "05", 0x12 gives "18", but 200 gives three
    // digits, "200".
    std::snprintf(byte, sizeof byte, "%02d", reply[i]);
    digits += byte;
  }
}

}  // namespace

void BuildCO3PRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4, unsigned char* out) {
  out[0] = kRequestStart;
  out[1] = static_cast<unsigned char>(a1 & 0xFF);
  out[2] = static_cast<unsigned char>(a2 & 0xFF);
  out[3] = static_cast<unsigned char>(a3 & 0xFF);
  out[4] = static_cast<unsigned char>(a4 & 0xFF);
  const unsigned sum = out[1] + out[2] + out[3] + out[4];
  // Addresses 1, 2, 3, 4 sum to 10, so check is 246 and the total 256. The outer mask turns 0x100
  // into 0 when the sum is already 0 modulo 256.
  out[5] = static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF);
  out[6] = 0x00;
  out[7] = kRequestEnd;
}

CO3PReplyCheck CheckCO3PReply(const unsigned char* data, std::size_t count) {
  if (data == nullptr || count < 4) return CO3PReplyCheck::kTooShort;
  // Tested before the sum, so a refusal is reported as such even when its sum is wrong.
  if (data[1] != kReplyExecuted) return CO3PReplyCheck::kNotExecuted;
  unsigned sum = 0;
  for (std::size_t i = 1; i + 1 < count; ++i) sum += data[i];
  return (sum & 0xFF) == 0 ? CO3PReplyCheck::kAccepted : CO3PReplyCheck::kBadSum;
}

void CO3PReplyAssembler::Start() {
  m_bytes.clear();
  m_complete = false;
  m_lastPieceMs = 0;
  m_longestGapMs = 0;
}

bool CO3PReplyAssembler::Feed(const unsigned char* data, std::size_t count, int64_t nowMs) {
  if (m_complete || data == nullptr || count == 0) return false;
  if (!m_bytes.empty()) m_longestGapMs = std::max(m_longestGapMs, nowMs - m_lastPieceMs);
  m_lastPieceMs = nowMs;
  // Cannot wrap below zero: reaching the limit sets m_complete, and later pieces return above.
  const std::size_t room = kCO3PMaxReplyBytes - m_bytes.size();
  m_bytes.insert(m_bytes.end(), data, data + std::min(count, room));
  const CO3PReplyCheck check = Check();
  // A partial reply can sum to 0 by chance, so an accepted sum also needs the end byte. A refusal
  // needs no further bytes.
  m_complete = check == CO3PReplyCheck::kNotExecuted ||
               (check == CO3PReplyCheck::kAccepted && m_bytes.back() == kRequestEnd) ||
               m_bytes.size() == kCO3PMaxReplyBytes;
  return m_complete;
}

bool CO3PReplyAssembler::Settle(int64_t nowMs, bool waitEnded) {
  // Fewer than 4 bytes stay incomplete even when the wait has ended.
  if (m_complete || m_bytes.size() < 4) return m_complete;
  // A longest gap of 400 ms demands 800 ms of quiet; one of 100 ms leaves the 500 ms minimum.
  const int64_t quietMs = std::max(kQuietMs, 2 * m_longestGapMs);
  m_complete = waitEnded || nowMs - m_lastPieceMs >= quietMs;
  return m_complete;
}

bool DecodeCO3PValue(const unsigned char* reply, std::size_t count, const std::wstring& range6,
                     const std::wstring& range7, int precision, std::wstring& text) {
  if (reply == nullptr || count == 0) return false;
  if (range7.find(L'_') != std::wstring::npos) {
    const ByteRange word = ParseRange(range6, L'.', count);
    if (!word.usable) return false;
    std::vector<std::wstring> parts;
    SplitString(range7, L'_', parts);
    if (parts.size() != 2) return false;
    const int bit = platform::text::WideToInt(parts[0]);
    if (bit < 0 || bit > kHighestBit) return false;
    std::string digits;
    AppendDigits(reply, word, digits);
    // Bytes 1 and 2 give "0102", hence 102, whose bit 1 is set. Larger numbers keep their low 16
    // bits.
    const uint16_t value = static_cast<uint16_t>(std::strtoull(digits.c_str(), nullptr, 10) & 0xFFFF);
    text = platform::text::FormatW(L"%d", (value >> bit) & 1);
    return true;
  }
  const ByteRange whole = ParseRange(range6, L'.', count);
  const ByteRange fraction = ParseRange(range7, L'.', count);
  // A point whose ranges both miss the reply has no value; a "0" would be shown as fresh.
  if (!whole.usable && !fraction.usable) return false;
  // The leading zero lets a fraction stand alone. Whole bytes 12 and 5 with fraction byte 50 read
  // "01205.50", which is 1205.5.
  std::string digits = "0";
  if (whole.usable) AppendDigits(reply, whole, digits);
  if (fraction.usable) {
    digits += '.';
    AppendDigits(reply, fraction, digits);
  }
  text = DoubleToWString(precision, std::strtod(digits.c_str(), nullptr));
  return true;
}
