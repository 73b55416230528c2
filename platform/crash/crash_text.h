#pragma once
// Text building for the crash handler: no allocation, no locks, no locale, so it may run inside a
// signal handler.
#include <cstddef>
#include <cstdint>

namespace platform::crash::detail {

// Appends to a caller's buffer, keeping it NUL-terminated. Once an append does not fit, the text
// is marked failed and later appends do nothing.
class FixedText {
 public:
  FixedText(char* buffer, std::size_t size);
  void Append(const char* text);
  void Append(const char* text, std::size_t length);
  // Decimal, with at least minDigits digits (zeros in front), '-' before negative values.
  void AppendDecimal(int64_t value, int minDigits = 1);
  // "0x" and lower-case hex digits, at least minDigits of them.
  void AppendHex(uint64_t value, int minDigits = 1);
  bool Ok() const { return m_ok; }
  std::size_t Length() const { return m_length; }
  const char* Data() const { return m_buffer; }

 private:
  char* m_buffer;
  std::size_t m_size;
  std::size_t m_length = 0;
  bool m_ok;
};

struct CivilTime {
  int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Calendar date and time of a count of seconds since 1970-01-01 00:00:00 (proleptic Gregorian).
CivilTime CivilFromEpochSeconds(int64_t seconds);

// The local calendar time now, with the offset from UTC noted when a filter was last set;
// async-signal-safe.
CivilTime LocalCivilNow();

// Appends "YYYY-MM-DD hh:mm:ss".
void AppendCivilTime(FixedText& text, const CivilTime& time);

}  // namespace platform::crash::detail
