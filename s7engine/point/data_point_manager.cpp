/*
 * Loads the shared point table through a filter that binds each controller to one process number
 * and keeps the points of this process. The filter builds the binding while the rows pass through
 * it, so its result depends on their order. Conflicts are gathered on the way and become the error
 * text once the load is done.
 */
#include "s7engine/point/data_point_manager.h"

#include <cwchar>
#include <map>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace s7engine {

namespace {

constexpr wchar_t kS7SourceMark[] = L"simense";

}  // namespace

int ProcessNumberOf(const std::wstring& param7) {
  std::size_t i = 0;
  while (i < param7.size() && (param7[i] == L' ' || param7[i] == L'\t')) ++i;
  bool negative = false;
  if (i < param7.size() && (param7[i] == L'+' || param7[i] == L'-')) negative = param7[i++] == L'-';
  long long value = 0;
  for (; i < param7.size() && param7[i] >= L'0' && param7[i] <= L'9'; ++i) {
    value = value * 10 + (param7[i] - L'0');
    // Clamping after each digit keeps value far from overflow however long the text is:
    // 99999999999 ends as 2147483647.
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  return static_cast<int>(negative ? -value : value);
}

// The copies of the program share their folder: each keeps its own error log, so that one copy's
// start does not delete what another reported.
CDataPointManager::CDataPointManager()
    : ::CDataPointManager(L"PointError_" + platform::text::Utf8ToWide(platform::files::ProgramFileName()) + L".log") {
  SetNameLengthLimit(false);
}

bool CDataPointManager::Init(const std::vector<std::wstring>& skipNames, int processNumber) {
  std::map<std::wstring, int> binding;
  std::map<std::wstring, std::wstring> conflicts;
  // Every S7 row must update the binding, even one for another process. With rows (A, 1) and (A,
  // 2), process 1 keeps both and process 2 keeps neither.
  auto keep = [&](const DataPointEntry& point) {
    if (platform::text::ToLower(point.sourceType).find(kS7SourceMark) == std::wstring::npos) return false;
    int number = point.param7.empty() ? 0 : ProcessNumberOf(point.param7);
    const auto bound = binding.find(point.param3);
    if (bound == binding.end()) {
      binding.emplace(point.param3, number);
    } else if (bound->second != number) {
      // Keyed by controller, so several conflicting rows leave one line, that of the last.
      conflicts[point.param3] = platform::text::FormatW(L"    ERROR: PLC(%ls) ProcessNumber %d and %d Conflict!!",
                                                        point.param3.c_str(), number, bound->second);
      number = bound->second;
    }
    return number == processNumber;
  };
  ::CDataPointManager::Init(skipNames, keep);
  m_lastError.clear();
  for (const auto& [address, message] : conflicts) m_lastError += message + L"\r\n";
  return true;
}

bool CDataPointManager::GetEntry(const std::wstring& name, DataPointEntry& point) const {
  DataPointEntry found = ::CDataPointManager::GetEntry(name);
  // On a miss, point must stay as it was, so the result is checked before anything is moved into
  // it.
  if (found.name.empty() || found.name != name) return false;
  point = std::move(found);
  return true;
}

}  // namespace s7engine
