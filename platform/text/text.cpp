/*
 * Converts between UTF-8 and wide text, reads numbers leniently, compares and changes case, and
 * formats printf-style. A wchar_t is handled as a whole code point, so surrogate values are
 * invalid and become U+FFFD. The number readers skip leading blanks, ignore what follows the
 * number, give 0 when there is none, and saturate or overflow to infinity rather than fail. The
 * wide and narrow variants share ParseInteger and ParseDouble, so both follow the same rules.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <vector>

namespace platform::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Counts characters, with room for the terminator: both formatters return at most 999,999 and give
// an empty string for anything longer.
constexpr size_t kMaxFormattedLength = 1'000'000;

bool IsValidCodePoint(char32_t c) { return c <= kMaxCodePoint && (c < 0xD800 || c > 0xDFFF); }

size_t Utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// ---- number parsing

template <typename Char>
bool IsCSpace(Char c) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed; the
  // locale plays no part.
  return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

template <typename Char>
bool IsDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars reports a value outside the double range without telling which side. The decimal (or
// binary) order of the text decides: overflow needs an order above zero, underflow one far below.
double OutOfRangeValue(const char* first, const char* last, bool hex) {
  const int digitWeight = hex ? 4 : 1;
  const char exponentMark = hex ? 'p' : 'e';
  int64_t order = 0;
  bool seenNonZero = false;
  bool afterPoint = false;
  const char* p = first;
  for (; p < last; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    const int digit = hex ? HexValue(*p) : (IsDigit(*p) ? *p - '0' : -1);
    if (digit < 0) break;
    // Leading zeros carry no weight. "1e400" counts one digit, then adds 400: order 401, so
    // infinity.
    if (!afterPoint && (seenNonZero || digit != 0)) order += digitWeight;
    // Zeros between the point and the first non-zero digit lower the order: "0.001e-400" gives -2
    // - 400 = -402, so 0.0.
    if (afterPoint && !seenNonZero && digit == 0) order -= digitWeight;
    if (digit != 0) seenNonZero = true;
  }
  if (p < last && (*p | 0x20) == exponentMark) {
    ++p;
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t exponent = 0;
    for (; p < last && IsDigit(*p); ++p) {
      // Digits past this bound are consumed but not added, so the exponent stays below 10^10 and
      // cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    order += negative ? -exponent : exponent;
  }
  return order > 0 ? HUGE_VAL : 0.0;
}

// Text already stripped of leading blanks.
double ParseDouble(const char* first, const char* last) {
  bool negative = false;
  if (first < last && (*first == '+' || *first == '-')) negative = *first++ == '-';
  // from_chars would accept a minus of its own, so a second sign is refused here: "+-5" reads as
  // 0.0, not -5.
  if (first == last || *first == '+' || *first == '-') return 0.0;
  double value = 0.0;
  // from_chars knows no "0x" prefix, so it is skipped by hand, and only when a hex digit follows.
  // "0xz" takes the decimal branch and reads the 0.
  if (last - first > 2 && first[0] == '0' && (first[1] | 0x20) == 'x' && HexValue(first[2]) >= 0) {
    const auto [ptr, ec] = std::from_chars(first + 2, last, value, std::chars_format::hex);
    if (ec == std::errc::result_out_of_range) value = OutOfRangeValue(first + 2, ptr, true);
  } else {
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0.0;
    if (ec == std::errc::result_out_of_range) value = OutOfRangeValue(first, ptr, false);
  }
  return negative ? -value : value;
}

template <typename Char>
int64_t ParseInteger(const Char* p, const Char* end, int64_t minValue, int64_t maxValue) {
  while (p < end && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == Char('+') || *p == Char('-'))) negative = *p++ == Char('-');
  // Negating minValue directly would overflow for the smallest int64_t, hence the detour by one.
  // For int the limit is 2147483648 with a minus and 2147483647 without.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(minValue + 1)) + 1 : static_cast<uint64_t>(maxValue);
  uint64_t value = 0;
  bool saturated = false;
  for (; p < end && IsDigit(*p); ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - Char('0'));
    // Tests value * 10 + digit > limit without computing it. With limit 2147483647 and value
    // 214748364, digit 7 gives (limit - 7) / 10 = 214748364 and passes; digit 8 gives 214748363
    // and saturates.
    if (saturated || value > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? minValue : maxValue;
  // Negating in unsigned arithmetic also covers the minimum, whose magnitude has no positive
  // int64_t.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Characters that can belong to a strtod number: digits, letters (hex, exponent, inf, nan), the
// point, signs, and the parentheses and underscore of "nan(...)".
bool IsNumberChar(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'.' ||
         c == L'+' || c == L'-' || c == L'(' || c == L')' || c == L'_';
}

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c; }

}  // namespace

// ---- UTF-8

void Utf8ToWideInto(std::string_view utf8, std::wstring& out) {
  // Sized for the worst case so the loop can write through a bare pointer; the final resize cuts
  // the unused tail.
  out.resize(utf8.size());  // never more characters than bytes
  wchar_t* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = src + utf8.size();
  while (src < end) {
    const unsigned char lead = *src;
    if (lead < 0x80) {
      *dst++ = static_cast<wchar_t>(lead);
      ++src;
      continue;
    }
    // Valid ranges of the second byte exclude overlong forms, surrogates and code points above
    // U+10FFFF; an invalid sequence is replaced up to the first byte that does not fit.
    int trail = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      *dst++ = static_cast<wchar_t>(kReplacement);
      ++src;
      continue;
    }
    ++src;
    bool valid = true;
    for (int i = 0; i < trail; ++i) {
      // The byte that does not fit is left unread and starts the next round: E2 82 41 gives U+FFFD
      // and then "A". Input that ends inside a sequence gives one U+FFFD.
      if (src >= end || *src < low || *src > high) {
        valid = false;
        break;
      }
      // Each trail byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 = 0xE9. The
      // narrowed range applies to the second byte only, so it is widened again below.
      c = (c << 6) | (*src & 0x3F);
      ++src;
      low = 0x80;
      high = 0xBF;
    }
    *dst++ = static_cast<wchar_t>(valid ? c : kReplacement);
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  Utf8ToWideInto(utf8, out);
  return out;
}

void WideToUtf8Into(std::wstring_view wide, std::string& out) {
  // The first pass measures and the second writes unchecked, so both must choose the same byte
  // count for each character, replacements included.
  size_t length = 0;
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(w);
    length += IsValidCodePoint(c) ? Utf8Length(c) : Utf8Length(kReplacement);
  }
  out.resize(length);
  char* dst = out.data();
  for (wchar_t w : wide) {
    auto c = static_cast<char32_t>(w);
    if (c < 0x80) {
      *dst++ = static_cast<char>(c);
      continue;
    }
    if (!IsValidCodePoint(c)) c = kReplacement;
    // The branches write all but the last byte, which the line after them adds for every length.
    // U+20AC gives E2, 82 and then AC.
    if (c < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *dst++ = static_cast<char>(0xE0 | (c >> 12));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *dst++ = static_cast<char>(0xF0 | (c >> 18));
      *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  WideToUtf8Into(wide, out);
  return out;
}

std::size_t Utf16Length(std::wstring_view wide) {
  std::size_t units = wide.size();
  for (wchar_t w : wide) {
    // Characters above U+FFFF need a surrogate pair in UTF-16, so U+1F600 counts as two.
    if (static_cast<char32_t>(w) > 0xFFFF) ++units;
  }
  return units;
}

// ---- numbers

double NarrowToDouble(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && IsCSpace(*p)) ++p;
  return ParseDouble(p, end);
}

double WideToDouble(std::wstring_view text) {
  size_t start = 0;
  while (start < text.size() && IsCSpace(text[start])) ++start;
  // The run may reach past the number: "1.5kg" is copied whole and ParseDouble stops at the "k".
  // It only has to end before the first character that cannot be narrowed.
  size_t stop = start;
  while (stop < text.size() && IsNumberChar(text[stop])) ++stop;
  // The number characters are ASCII; narrow them on the stack for the common short value.
  constexpr size_t kStackChars = 64;
  char stackBuffer[kStackChars];
  std::string heapBuffer;
  char* buffer = stackBuffer;
  const size_t length = stop - start;
  if (length > kStackChars) {
    heapBuffer.resize(length);
    buffer = heapBuffer.data();
  }
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(text[start + i]);
  // The buffer has no terminator; the end pointer bounds the parse, and an empty run gives 0.0.
  return ParseDouble(buffer, buffer + length);
}

int WideToInt(std::wstring_view text) {
  // The cast loses nothing because the result is already limited to int: "3000000000" gives
  // 2147483647.
  return static_cast<int>(ParseInteger(text.data(), text.data() + text.size(), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}

int64_t WideToInt64(std::wstring_view text) {
  return ParseInteger(text.data(), text.data() + text.size(), std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
}

int NarrowToInt(std::string_view text) {
  return static_cast<int>(ParseInteger(text.data(), text.data() + text.size(), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}

int64_t NarrowToInt64(std::string_view text) {
  return ParseInteger(text.data(), text.data() + text.size(), std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
}

// ---- case

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // ASCII avoids the ToLowerChar call. Order follows the lowered codes, so "_" (0x5F) sorts
    // before "Z", which compares as "z" (0x7A).
    const wchar_t la = a[i] < 0x80 ? AsciiLower(a[i]) : ToLowerChar(a[i]);
    const wchar_t lb = b[i] < 0x80 ? AsciiLower(b[i]) : ToLowerChar(b[i]);
    if (la != lb) return la < lb ? -1 : 1;
  }
  // One text is a prefix of the other here, and the shorter sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = c < 0x80 ? AsciiLower(c) : ToLowerChar(c);
  return out;
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  // ASCII outside a-z stays as it is; only characters from 0x80 up go through ToUpperChar. Each
  // maps to one character, so the length is unchanged.
  for (wchar_t& c : out) c = (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : (c < 0x80 ? c : ToUpperChar(c));
  return out;
}

// ---- formatting

std::wstring FormatWV(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  // vswprintf cannot say how long the result would be: it fails alike for a small buffer and for a
  // conversion error, so the buffer grows until the text fits or the limit is reached.
  std::vector<wchar_t> buffer(256);
  while (true) {
    va_list copy;
    // Each attempt uses up its argument list, so every round formats from a fresh copy.
    va_copy(copy, args);
    const int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written >= 0) return std::wstring(buffer.data(), static_cast<size_t>(written));
    // The sizes run 256, 1024, 4096 and so on up to the limit, so a conversion error also goes
    // through all of them before it gives an empty string.
    if (buffer.size() >= kMaxFormattedLength) return {};
    buffer.resize(std::min(buffer.size() * 4, kMaxFormattedLength));
  }
}

std::wstring ToCrLf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 8);
  wchar_t previous = 0;
  for (const wchar_t c : text) {
    // Only a bare line feed gets a carriage return: "a\nb\r\n" becomes "a\r\nb\r\n", and
    // converting that again changes nothing.
    if (c == L'\n' && previous != L'\r') out += L'\r';
    out += c;
    previous = c;
  }
  return out;
}

std::wstring FormatW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = FormatWV(format, args);
  va_end(args);
  return out;
}

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[256];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0 || static_cast<size_t>(needed) >= kMaxFormattedLength) return {};
  // needed leaves out the terminator, so 255 characters still fit the stack buffer while 256 were
  // cut and are formatted again below.
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string out(static_cast<size_t>(needed), '\0');
  va_copy(copy, args);
  // The extra one lets vsnprintf put its terminator on the string's own; without it the last
  // character would be lost.
  std::vsnprintf(out.data(), out.size() + 1, format, copy);
  va_end(copy);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace platform::text
