/*
 * Builds the crash handler's text in buffers the caller owns, without allocating. FixedText does
 * the appending and remembers the first failure, so a caller can chain appends and test Ok() once
 * at the end. CivilFromEpochSeconds turns a second count into calendar fields by integer
 * arithmetic alone, and the two formatting functions write such fields as a readable time or a
 * dump file name.
 */
#include "platform/crash/crash.h"

#include <cstring>

#include "platform/crash/crash_text.h"

namespace platform::crash {

namespace detail {

FixedText::FixedText(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size), m_ok(buffer && size > 0) {
  if (m_ok) m_buffer[0] = '\0';
}

void FixedText::Append(const char* text) { Append(text, text ? std::strlen(text) : 0); }

void FixedText::Append(const char* text, std::size_t length) {
  if (!m_ok) return;
  // Keeps one byte for the NUL: 8 bytes hold at most 7 characters. m_length stays below m_size, so
  // the subtraction cannot wrap. A piece that does not fit is dropped whole.
  if (length >= m_size - m_length) {
    m_ok = false;
    return;
  }
  std::memcpy(m_buffer + m_length, text, length);
  m_length += length;
  m_buffer[m_length] = '\0';
}

void FixedText::AppendDecimal(int64_t value, int minDigits) {
  char digits[24];
  int count = 0;
  // Works on the magnitude as unsigned, so the most negative value is written correctly too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    // Digits come out lowest first and are appended in reverse. For -7 with minDigits 2 the array
    // holds '7', '0' and the text is "-07"; the sign is not counted.
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count < minDigits && count < static_cast<int>(sizeof digits)) digits[count++] = '0';
  if (value < 0) Append("-", 1);
  while (count > 0) Append(&digits[--count], 1);
}

void FixedText::AppendHex(uint64_t value, int minDigits) {
  static const char kHexDigits[] = "0123456789abcdef";
  char digits[20];
  int count = 0;
  do {
    digits[count++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count < minDigits && count < static_cast<int>(sizeof digits)) digits[count++] = '0';
  Append("0x", 2);
  while (count > 0) Append(&digits[--count], 1);
}

CivilTime CivilFromEpochSeconds(int64_t seconds) {
  constexpr int64_t kSecondsPerDay = 86400;
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0, rest
  // -1, corrected to day -1, 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  CivilTime time;
  time.hour = static_cast<int>(rest / 3600);
  time.minute = static_cast<int>(rest % 3600 / 60);
  time.second = static_cast<int>(rest % 60);
  // Days to civil date in 400-year eras of 146097 days, counted from 0000-03-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 2000-02-29, dayOfEra is 146096, giving
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, one year too far.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
  time.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  time.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // The counted year starts in March, so January and February belong to the next calendar year.
  time.year = yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0);
  return time;
}

void AppendCivilTime(FixedText& text, const CivilTime& time) {
  text.AppendDecimal(time.year);
  text.Append("-");
  text.AppendDecimal(time.month, 2);
  text.Append("-");
  text.AppendDecimal(time.day, 2);
  text.Append(" ");
  text.AppendDecimal(time.hour, 2);
  text.Append(":");
  text.AppendDecimal(time.minute, 2);
  text.Append(":");
  text.AppendDecimal(time.second, 2);
}

}  // namespace detail

std::size_t FormatCrashDumpFileName(char* out, std::size_t size, int year, int month, int day, int hour, int minute,
                                    int second) {
  detail::FixedText text(out, size);
  text.Append("CrashDumpFile_");
  text.AppendDecimal(year);
  text.AppendDecimal(month, 2);
  text.AppendDecimal(day, 2);
  text.Append("_");
  text.AppendDecimal(hour, 2);
  text.AppendDecimal(minute, 2);
  text.AppendDecimal(second, 2);
  text.Append(".dmp");
  // The parts that did fit are still in out, so it is emptied on failure. A four-digit year makes
  // 33 characters and needs 34 bytes.
  if (!text.Ok()) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  return text.Length();
}

}  // namespace platform::crash
