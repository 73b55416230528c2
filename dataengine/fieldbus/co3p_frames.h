#pragma once
// CO3P frames: the 8-byte read request, the reply check and the decoding of a point's value out of
// a stored reply. A reply carries no address of its own: the driver binds it to the request it
// sent last. Pure functions, no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kCO3PRequestBytes = 8;
// Bytes of a reply the driver keeps; anything beyond is dropped.
constexpr std::size_t kCO3PMaxReplyBytes = 1024;

// DB a1 a2 a3 a4 check 00 DD (low bytes of the four address values); check makes bytes 1 to 5 sum
// to 0 modulo 256.
void BuildCO3PRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4, unsigned char* out);

enum class CO3PReplyCheck {
  kTooShort,     // fewer than 4 bytes: not a reply at all
  kNotExecuted,  // byte 1 is not 0x55
  kBadSum,       // bytes 1 to the last but one do not sum to 0 modulo 256
  kAccepted,
};
// Bytes 0 and the last byte are not tested.
CO3PReplyCheck CheckCO3PReply(const unsigned char* data, std::size_t count);

// Puts one reply together from the pieces in which it arrives. A reply names no length of its own,
// so it is complete when its bytes pass the checks and end with the end byte 0xDD, when byte 1
// says the command was not executed, or when no further piece has come for a quiet gap (500 ms, or
// twice the longest gap between its pieces so far) or the wait for it ends; what is held then is
// checked as it is. At most kCO3PMaxReplyBytes are held. Not locked: the owner serialises calls.
class CO3PReplyAssembler {
 public:
  static constexpr int64_t kQuietMs = 500;

  // A new request went out: the bytes held are dropped.
  void Start();
  // A piece of the reply received at nowMs. Pieces after the reply was complete are dropped (they
  // belong to no request). True when the reply is complete now.
  bool Feed(const unsigned char* data, std::size_t count, int64_t nowMs);
  // Completes a reply of at least 4 bytes whose pieces stopped for the quiet gap, or whatever the
  // gap when waitEnded. True when the reply is complete.
  bool Settle(int64_t nowMs, bool waitEnded);
  bool Complete() const { return m_complete; }
  CO3PReplyCheck Check() const { return CheckCO3PReply(m_bytes.data(), m_bytes.size()); }
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
  bool m_complete = false;
  int64_t m_lastPieceMs = 0;
  int64_t m_longestGapMs = 0;
};

// The value text of a point from a stored reply. range6 and range7 are the point's param6 and
// param7: "offset.count" byte ranges whose bytes give decimal digits ("%02d" per byte). Bit form
// (range7 "bit_x"): the range6 digits as a 16-bit word, text "0" or "1" of the bit (0 to 15).
// Number form: "0" + range6 digits + "." + range7 digits, printed with precision decimals; a range
// outside the reply leaves its part out. False when nothing usable is there: the bit form's range or
// bit is unusable, or (number form) neither range is usable.
bool DecodeCO3PValue(const unsigned char* reply, std::size_t count, const std::wstring& range6,
                     const std::wstring& range7, int precision, std::wstring& text);
