#include "dataengine/remote/datas_handle.h"

#include "platform/text/text.h"

namespace {

// Cut of a code page 936 text at most maxBytes long that does not split a two-byte character.
std::string CutCp936(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = 0;
  while (end < maxBytes) {
    const bool leadByte = static_cast<unsigned char>(text[end]) >= 0x81 && end + 1 < text.size();
    const std::size_t width = leadByte ? 2 : 1;
    if (end + width > maxBytes) break;
    end += width;
  }
  return text.substr(0, end);
}

// The pieces of text between separators; the piece after the last separator is not returned.
std::vector<std::string> CompletePieces(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) return pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  return pieces;
}

}  // namespace

void CDatasHandle::AppendField(std::string& out, const std::string& text) { out = text + "|"; }

void CDatasHandle::FormatIntPairs(std::string& out, const std::vector<std::pair<int, int>>& pairs) {
  out = m_prefix;
  for (const auto& [first, second] : pairs) out += platform::text::Format("%d,%d", first, second) + ";";
}

void CDatasHandle::FormatIntTextPairs(std::string& out, const std::vector<std::pair<int, std::wstring>>& pairs) {
  out = m_prefix;
  for (const auto& [number, text] : pairs) {
    out += platform::text::Format("%d,", number) + CutCp936(CToolsFunction::WideToAnsi(text), kMaxValueBytes) + ";";
  }
}

std::vector<std::pair<int, std::string>> CDatasHandle::SplitRecords(const std::string& text,
                                                                    const std::string& recordSeparator,
                                                                    const std::string& fieldSeparator) {
  std::vector<std::pair<int, std::string>> records;
  if (fieldSeparator.empty()) return records;
  for (const std::string& record : CompletePieces(text, recordSeparator)) {
    const std::size_t cut = record.find(fieldSeparator);
    if (cut == std::string::npos) continue;
    std::string value = record.substr(cut + fieldSeparator.size());
    const std::size_t nextCut = value.find(fieldSeparator);
    if (nextCut != std::string::npos) value.erase(nextCut);
    records.emplace_back(platform::text::NarrowToInt(record.substr(0, cut)), std::move(value));
  }
  return records;
}

std::map<int, std::wstring> CDatasHandle::ParseCommandList(const std::string& text, const std::string& recordSeparator,
                                                           const std::string& fieldSeparator) {
  std::map<int, std::wstring> commands;
  for (const auto& [key, value] : SplitRecords(text, recordSeparator, fieldSeparator)) {
    commands[key] = CToolsFunction::AnsiToWide(value.data(), value.size());
  }
  return commands;
}

std::map<int, bool> CDatasHandle::ParseResultList(const std::string& text, const std::string& recordSeparator,
                                                  const std::string& fieldSeparator) {
  std::map<int, bool> results;
  for (const auto& [key, value] : SplitRecords(text, recordSeparator, fieldSeparator)) {
    if (value == "1") {
      results[key] = true;
    } else if (value == "0") {
      results[key] = false;
    }
  }
  return results;
}
