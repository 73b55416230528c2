// The texts of the floors, written by hand. JSON: an object of string members one a line, three
// blanks of indentation, " : " between name and value and a line end after the closing brace (the
// styled form the queues and Redis keys carry), strings escaped as that form escapes them. Plain
// ASCII, the usual case, is copied in runs.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace floorjson {

inline void AppendEscapedUnit(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                        kHex[unit & 15]};
  out.append(text, 6);
}

inline void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendEscapedUnit(out, c); break;
      }
      ++i;
    } else {
      // UTF-8 sequence: its code point as \uXXXX (two units beyond the basic plane).
      const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      unsigned cp = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
      for (int k = 1; k < length && i + static_cast<size_t>(k) < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<size_t>(k)]) & 0x3F);
      }
      i += static_cast<size_t>(length);
      if (cp < 0x10000) {
        AppendEscapedUnit(out, cp);
      } else {
        cp -= 0x10000;
        AppendEscapedUnit(out, 0xD800 + (cp >> 10));
        AppendEscapedUnit(out, 0xDC00 + (cp & 0x3FF));
      }
    }
  }
  out.push_back('"');
}

// Builds an object member by member: Begin, Member for each (names in ascending byte order), End.
inline void Begin(std::string& out) { out.append("{\n"); }
inline void Member(std::string& out, std::string_view name, std::string_view value, bool last) {
  out.append("   ");
  AppendQuoted(out, name);
  out.append(" : ");
  AppendQuoted(out, value);
  out.append(last ? "\n" : ",\n");
}
inline void End(std::string& out) { out.append("}\n"); }

}  // namespace floorjson

namespace floortext {

// The number in general notation keeping its whole integer part plus `decimals` digits after the
// point, trailing zeros dropped: std::to_chars with 16 significant digits tells where the point
// falls, then std::to_chars with that many significant digits. Returns the length written into
// text (32 bytes are enough).
inline int FormatDecimals(char* text, size_t size, int decimals, double value) {
  char first[40];
  const char* end = std::to_chars(first, first + sizeof(first), value, std::chars_format::general, 16).ptr;
  const char* point = std::find(static_cast<const char*>(first), end, '.');
  const int digits = point != end ? static_cast<int>(point - first) + decimals : static_cast<int>(end - first);
  return static_cast<int>(std::to_chars(text, text + size, value, std::chars_format::general, digits).ptr - text);
}

// A wide text (UTF-32 code points) as UTF-8, replacing out.
inline void ToUtf8(std::wstring_view wide, std::string& out) {
  out.clear();
  for (const wchar_t w : wide) {
    const auto c = static_cast<uint32_t>(w);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// A narrow ASCII text as a wide one.
inline std::wstring Widen(const char* text, int length) { return std::wstring(text, text + length); }

}  // namespace floortext
