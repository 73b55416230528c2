#include "common/db/values_package.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>

namespace Zaftdatalink {
namespace {

constexpr char kIndent[] = "   ";

// A text quoted and escaped exactly as the JSON library writes a string value.
void AppendQuotedValue(std::string& out, const std::string& text) {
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
    out += Json::valueToQuotedString(m_members[i].name->c_str());
    out += " : ";
    AppendQuotedValue(out, m_members[i].value);
  }
  out += "\n}\n";
  m_members.clear();
  return out;
}

}  // namespace Zaftdatalink
