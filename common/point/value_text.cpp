#include "common/point/value_text.h"

#include <charconv>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string_view>

namespace {

constexpr int kFirstPassPrecision = 16;
// The longest "%.*g" text of a precision up to kMaxFastPrecision: the digits, a sign, a point, a
// leading "0.000" and an exponent.
constexpr int kMaxFastPrecision = 100;
constexpr size_t kFormatBufferBytes = 128;
constexpr int kIPv4Parts = 4;
constexpr int64_t kMaxOctet = 255;
// Any value above this is out of range; parsing stops growing there so long digit runs cannot
// overflow (and so cannot wrap back into range).
constexpr int64_t kSaturation = 1000000;

bool IsScanfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" conversion: skips white space, takes an optional sign and at least one digit.
bool ScanDecimal(std::string_view text, size_t& pos, int64_t& number) {
  while (pos < text.size() && IsScanfSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const size_t firstDigit = pos;
  int64_t magnitude = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (magnitude < kSaturation) magnitude = magnitude * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == firstDigit) return false;
  number = negative ? -magnitude : magnitude;
  return true;
}

// The value as a stream of the classic locale writes it with precision significant digits (the
// printf "%.*g" form; a negative precision is 6): by std::to_chars, which writes the same text
// without the cost of a stream. A precision too large for the buffer goes through the stream.
std::string FormatGeneral(double value, int precision) {
  if (precision < 0) precision = 6;
  char buffer[kFormatBufferBytes];
  if (precision <= kMaxFastPrecision) {
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    if (result.ec == std::errc()) return std::string(buffer, result.ptr);
  }
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(precision);
  out << value;
  return out.str();
}

}  // namespace

bool IsValidIPv4(const std::string& text) {
  size_t pos = 0;
  for (int part = 0; part < kIPv4Parts; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    int64_t number = 0;
    if (!ScanDecimal(text, pos, number)) return false;
    if (number < 0 || number > kMaxOctet) return false;
  }
  return pos == text.size();
}

std::wstring DoubleToWString(int decimals, double value) {
  const std::string first = FormatGeneral(value, kFirstPassPrecision);
  const size_t point = first.find('.');
  const int digits = point != std::string::npos ? static_cast<int>(point) + decimals
                                                : static_cast<int>(first.size());
  const std::string text = FormatGeneral(value, digits);
  // The stream writes only ASCII here, so a widening copy is exact.
  return std::wstring(text.begin(), text.end());
}
