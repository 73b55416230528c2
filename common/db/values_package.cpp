#include "common/db/values_package.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>

namespace Zaftdatalink {
namespace {

constexpr char kIndent[] = "   ";

// Whether the library writes every byte of the text as it is: printable ASCII but the quote and
// the backslash.
bool IsPlain(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendPlainQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// A member name quoted as the library's styled writer quotes it (up to its first zero byte).
void AppendQuotedName(std::string& out, const std::string& name) {
  if (IsPlain(name)) {
    AppendPlainQuoted(out, name);
    return;
  }
  out += Json::valueToQuotedString(name.c_str());
}

// A text quoted and escaped exactly as the JSON library writes a string value.
void AppendQuotedValue(std::string& out, const std::string& text) {
  // Plain text, the usual case, stands as it is between the quotes.
  if (IsPlain(text)) {
    AppendPlainQuoted(out, text);
    return;
  }
  if (text.find('\0') == std::string::npos) {
    out += Json::valueToQuotedString(text.c_str());
    return;
  }
  // The library's quoting function stops at a zero byte; its writers do not.
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  out += writer.write(Json::Value(text));
}

}  // namespace

void CValuesPackage::Set(const std::string& name, std::string_view value) {
  m_members.push_back(Member{&name, std::string(value)});
}

std::string CValuesPackage::StyledJson() {
  if (m_members.empty()) return "null\n";
  // Ascending byte order of the names, as the library keeps object members; of equal names the
  // one set last stays.
  std::stable_sort(m_members.begin(), m_members.end(),
                   [](const Member& a, const Member& b) { return *a.name < *b.name; });
  size_t bytes = 4;
  for (const Member& member : m_members) bytes += member.name->size() + member.value.size() + 16;
  std::string out;
  out.reserve(bytes + bytes / 8);
  out += '{';
  for (size_t i = 0; i < m_members.size(); ++i) {
    if (i + 1 < m_members.size() && *m_members[i + 1].name == *m_members[i].name) continue;
    if (out.size() > 1) out += ',';
    out += '\n';
    out += kIndent;
    // The library's styled writer quotes member names up to their first zero byte.
    AppendQuotedName(out, *m_members[i].name);
    out += " : ";
    AppendQuotedValue(out, m_members[i].value);
  }
  out += "\n}\n";
  m_members.clear();
  return out;
}

}  // namespace Zaftdatalink
