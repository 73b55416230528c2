#include "common/mq/styled_json.h"

namespace styled_json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kReplacement = 0xFFFD;
constexpr std::string_view kIndent = "   ";

// Reads one code point at text[i] and advances i past the bytes it used, the way the library
// decodes: a truncated sequence gives U+FFFD and uses only its lead byte; an overlong form or a
// surrogate gives U+FFFD after using the whole sequence; continuation bytes are not checked.
unsigned DecodeUtf8(std::string_view text, size_t& i) {
  const unsigned lead = static_cast<unsigned char>(text[i]);
  const size_t left = text.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])) & 0x3F; };
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if (lead < 0xE0) {
    if (left < 2) {
      ++i;
      return kReplacement;
    }
    const unsigned cp = ((lead & 0x1F) << 6) | cont(1);
    i += 2;
    return cp < 0x80 ? kReplacement : cp;
  }
  if (lead < 0xF0) {
    if (left < 3) {
      ++i;
      return kReplacement;
    }
    const unsigned cp = ((lead & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
    if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
    return cp < 0x800 ? kReplacement : cp;
  }
  if (lead < 0xF8) {
    if (left < 4) {
      ++i;
      return kReplacement;
    }
    const unsigned cp = ((lead & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
    return cp < 0x10000 ? kReplacement : cp;
  }
  ++i;
  return kReplacement;
}

void AppendUnit(std::string& out, unsigned unit) {
  char buf[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                 kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
  out.append(buf, sizeof(buf));
}

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// At least the bytes AppendQuoted appends for text: a byte outside ASCII becomes at most six.
size_t QuotedSizeBound(std::string_view text) {
  size_t size = 2;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    size += IsPlain(u) ? 1 : (u >= 0x80 || u < 0x20) ? 6 : 2;
  }
  return size;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters are copied at once: the common case for names and numbers.
    size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const char c = text[i];
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\b': out.append("\\b"); ++i; continue;
      case '\f': out.append("\\f"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      default: break;
    }
    unsigned cp = DecodeUtf8(text, i);
    if (cp >= 0x20 && cp <= 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
      AppendUnit(out, cp);
    } else {
      cp -= 0x10000;
      AppendUnit(out, 0xD800 + ((cp >> 10) & 0x3FF));  // beyond U+10FFFF only the low bits count
      AppendUnit(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out.push_back('"');
}

void AppendObject(std::string& out, std::span<const Member> members) {
  if (members.empty()) {
    out.append("{}\n");
    return;
  }
  out.append("{\n");
  for (size_t k = 0; k < members.size(); ++k) {
    out.append(kIndent);
    // The library writes member names through a zero-terminated copy.
    std::string_view name = members[k].first;
    name = name.substr(0, name.find('\0'));
    AppendQuoted(out, name);
    out.append(" : ");
    AppendQuoted(out, members[k].second);
    if (k + 1 < members.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append("}\n");
}

std::string Object(std::span<const Member> members) {
  std::string out;
  // Room for the whole text at once: a value that is itself a text of megabytes would otherwise
  // grow the string by doubling, with both copies alive meanwhile.
  size_t size = 4;
  for (const Member& m : members) size += QuotedSizeBound(m.first) + QuotedSizeBound(m.second) + 8;
  out.reserve(size);
  AppendObject(out, members);
  return out;
}

}  // namespace styled_json
