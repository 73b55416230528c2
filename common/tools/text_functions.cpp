/*
 * Converts text between code page 936, UTF-8 and wide characters, and turns times and numbers into
 * text and back, mostly as a thin layer over platform::text and platform::time. Functions taking a
 * pointer answer null with an empty result before calling the converter. Of those taking a view,
 * the code page ones cut it at the first zero, while the UTF-8 ones pass it on whole. The time
 * functions build on each other: an OleDateTime becomes a SystemTime, which is then formatted.
 */
#include "common/tools/text_functions.h"

#include <charconv>
#include <cstring>
#include <cwchar>

#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/date_parse.h"

namespace {

// Longer wide texts are refused by the UTF-8 conversion, as the 32-bit size arithmetic of the
// Windows conversion would overflow for them.
constexpr size_t kMaxUtf8Input = size_t{1} << 30;
// The timestamped text is built in a 256-byte buffer: 19 characters of time, "--", the text and
// the terminating zero must fit.
constexpr size_t kMaxTimestampedInput = 226;

// The result points into the caller's memory and lives no longer than that.
std::string_view UpToZero(std::string_view text) {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

std::wstring_view UpToZero(std::wstring_view text) {
  const size_t zero = text.find(L'\0');
  return zero == std::wstring_view::npos ? text : text.substr(0, zero);
}

}  // namespace

std::wstring AnsiToWideString(const char* text) {
  if (text == nullptr) return {};
  return platform::text::Cp936ToWide(text);
}

std::string WideToAnsiString(const wchar_t* text) {
  if (text == nullptr) return {};
  return platform::text::WideToCp936(text);
}

std::wstring AnsiToWide(std::string_view text) { return platform::text::Cp936ToWide(UpToZero(text)); }

std::string WideToAnsi(std::wstring_view text) { return platform::text::WideToCp936(UpToZero(text)); }

std::wstring Utf8ToWideString(const char* text) {
  if (text == nullptr) return {};
  return platform::text::Utf8ToWide(text);
}

void Utf8StringToWide(std::string_view utf8, std::wstring& out) { platform::text::Utf8ToWideInto(utf8, out); }

void WideStringToUtf8(std::wstring_view wide, std::string& out) { platform::text::WideToUtf8Into(wide, out); }

std::string WideToUtf8String(const wchar_t* text) {
  if (text == nullptr) return {};
  size_t length = 0;
  while (text[length] != L'\0') {
    // Stops the scan at the limit, so a text of 2^30 - 1 characters is the longest converted and
    // an overlong one is not read to its end.
    if (++length >= kMaxUtf8Input) return {};
  }
  return platform::text::WideToUtf8(std::wstring_view(text, length));
}

std::string AnsiToUtf8String(const char* text) {
  if (text == nullptr) return {};
  return platform::text::WideToUtf8(platform::text::Cp936ToWide(text));
}

std::string SystemTimeToText(const SystemTime& t) {
  return platform::text::Format("%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                t.wSecond);
}

std::wstring SystemTimeToWideText(const SystemTime& t) {
  return platform::text::FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                 t.wSecond);
}

std::wstring DateTimeToWideText(const platform::time::OleDateTime& time) {
  // An invalid time leaves these zeros in place and comes out as "   0-00-00 00:00:00".
  SystemTime fields;  // all zero
  time.GetAsSystemTime(fields);
  return SystemTimeToWideText(fields);
}

bool ParseDateTimeText(SystemTime& out, std::string_view text) {
  return platform::time::ParseDateText(platform::text::Utf8ToWide(text), out);
}

std::string FormatTimestampedText(std::string_view text) {
  // The whole view is measured, before the cut at a zero byte: 300 bytes with a zero at position
  // 10 are refused. The longest accepted text, 225 bytes, needs 19 + 2 + 225 + 1 = 247 bytes.
  if (text.size() >= kMaxTimestampedInput) return {};
  const SystemTime now = platform::time::LocalNow();
  std::string out = SystemTimeToText(now);
  out += "--";
  out += UpToZero(text);  // written with %s: the text ends at a zero byte
  return out;
}

std::string Int64ToText(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminating zero, hence the end taken from result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::wstring Int64ToWideText(int64_t value) {
  const std::string narrow = Int64ToText(value);
  // Digits and the minus sign are plain ASCII, so widening them one by one is a correct
  // conversion.
  return std::wstring(narrow.begin(), narrow.end());
}

void SplitString(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& out) {
  // out is emptied before text is read, so text must not be an element of out.
  out.clear();
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t found = text.find(separator, start);
    if (found == std::wstring::npos) {
      // After a trailing separator start equals the length and this adds an empty piece: "a,,b,"
      // gives "a", "", "b" and "".
      out.emplace_back(text, start);
      return;
    }
    out.emplace_back(text, start, found - start);
    start = found + 1;
  }
}

std::wstring ReplaceAllW(std::wstring_view text, std::wstring_view search, std::wstring_view replacement,
                         bool& replaced) {
  replaced = false;
  // An empty search text would be found at the same place again and again, and the loop would
  // never end.
  if (search.empty()) return std::wstring(text);
  std::wstring out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t found = text.find(search, start);
    if (found == std::wstring_view::npos) break;
    out.append(text, start, found - start);
    out.append(replacement);
    // The search goes on in the source text, so inserted text is not searched again and replacing
    // "a" by "aa" ends. Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    start = found + search.size();
    replaced = true;
  }
  out.append(text, start);
  return out;
}

bool ParseCommandNumber(const std::wstring& text, double& value) {
  const wchar_t* start = text.c_str();
  wchar_t* end = nullptr;
  value = std::wcstod(start, &end);
  // wcstod leaves end at start when it finds no number. Text after the number is accepted, so
  // "12abc" gives 12; "abc" gives false, with value set to 0.
  return end != nullptr && end != start;
}
