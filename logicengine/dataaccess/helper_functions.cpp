#include "logicengine/dataaccess/helper_functions.h"

#include <algorithm>
#include <cstdio>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr wchar_t kProgramExtension[] = L".exe";

std::string FileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return platform::text::WideToUtf8(path);
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

std::wstring GetExeFileName() {
  return platform::text::Utf8ToWide(platform::files::ProgramFileName()) + kProgramExtension;
}

bool MatchesAnyPrefix(const std::wstring& name, const std::vector<std::wstring>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&name](const std::wstring& prefix) { return name.find(prefix) != std::wstring::npos; });
}

bool RenameFile(const std::wstring& oldPath, const std::wstring& newPath) {
  return std::rename(FileSystemPath(oldPath).c_str(), FileSystemPath(newPath).c_str()) == 0;
}

bool IsNumberText(const std::wstring& text) {
  if (text.empty()) return false;
  std::wstring_view rest(text);
  if (rest.front() == L'-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (!std::all_of(rest.begin(), rest.end(), [](wchar_t c) { return c == L'.' || IsDigit(c); })) return false;
  if (rest.front() == L'.' || rest.back() == L'.') return false;
  return std::count(rest.begin(), rest.end(), L'.') <= 1;
}

void SplitToIntegers(const std::string& text, std::vector<int>& out) {
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(platform::text::NarrowToInt(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
}

std::wstring SafeFileName(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out) {
    if (c == L'/' || c == L'\\' || c == L'\0') c = L'_';
  }
  return out;
}

}  // namespace qorlogic
