#include "logicengine/dataaccess/log_db_access.h"

#include <algorithm>
#include <map>

#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic::Zaftdatalink {

namespace {

std::wstring LineTime(const SystemTime& t) {
  return platform::text::FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                 t.wSecond);
}

}  // namespace

CLogDBAccess::CLogDBAccess() : m_lastFlush(platform::time::LocalNow()) { GetModuleDirectory(m_programFolder); }

CLogDBAccess::~CLogDBAccess() {
  Project::Tools::ScopedLock guard(m_objectLock);
  if (!m_pendingNames.empty()) FlushLocked(platform::time::LocalNow());
}

bool CLogDBAccess::FindStrategyName(const std::wstring& text, std::wstring& name) {
  const size_t open = text.find(L'[');
  const size_t close = text.find(L']');
  if (open == std::wstring::npos || close == std::wstring::npos || close < open + 2) return false;
  name = text.substr(open + 1, close - open - 1);
  return true;
}

bool CLogDBAccess::AddLogText(const std::wstring& text) {
  Project::Tools::ScopedLock guard(m_objectLock);
  const SystemTime now = platform::time::LocalNow();
  std::wstring name;
  if (!FindStrategyName(text, name)) return false;
  m_pendingNames.push_back(std::move(name));
  m_pendingTimes.push_back(now);
  m_pendingTexts.push_back(text);
  if (m_batchSize > kMaxBatchSize || m_batchSize < 0) m_batchSize = kMaxBatchSize;
  if (m_pendingNames.size() >= static_cast<size_t>(m_batchSize) || now.wMinute != m_lastFlush.wMinute ||
      now.wHour != m_lastFlush.wHour) {
    FlushLocked(now);
  }
  return true;
}

void CLogDBAccess::FlushLocked(const SystemTime& now) {
  InsertLogToDiskFile(m_pendingNames, m_pendingTexts, m_pendingTimes);
  m_pendingNames.clear();
  m_pendingTimes.clear();
  m_pendingTexts.clear();
  m_lastFlush = now;
}

bool CLogDBAccess::InsertLogToDiskFile(const std::vector<std::wstring>& names, const std::vector<std::wstring>& texts,
                                       const std::vector<SystemTime>& times) {
  const size_t count = std::min({names.size(), texts.size(), times.size()});
  if (count == 0) return true;
  const SystemTime& first = times.front();
  const std::wstring folder = platform::text::FormatW(L"%ls/log/logic-%4d-%02d-%02d", m_programFolder.c_str(),
                                                      first.wYear, first.wMonth, first.wDay);
  if (!platform::files::IsDirectory(platform::text::WideToUtf8(folder))) CreateDirectoryChain(folder);

  std::map<std::wstring, std::wstring> byName;
  for (size_t i = 0; i < count; ++i) {
    std::wstring& lines = byName[names[i]];
    lines += LineTime(times[i]);
    lines += L' ';
    lines += texts[i];
    lines += L"\r\n";
  }
  for (const auto& [name, lines] : byName) {
    const std::wstring path = folder + L"/" + SafeFileName(name) + L".txt";
    if (!platform::files::AppendLineCp936(platform::text::WideToUtf8(path), lines)) {
      platform::console::Write(platform::text::FormatW(
          L"ERROR in InsertLogToDiskFile(%ls): CFileException\r\n\r\n\r\n\r\n\r\n", path.c_str()));
    }
  }
  return true;
}

void CLogDBAccess::SetBatchSize(int size) {
  Project::Tools::ScopedLock guard(m_objectLock);
  m_batchSize = size;
}

int CLogDBAccess::GetBatchSize() const {
  Project::Tools::ScopedLock guard(m_objectLock);
  return m_batchSize;
}

size_t CLogDBAccess::PendingCount() const {
  Project::Tools::ScopedLock guard(m_objectLock);
  return m_pendingNames.size();
}

}  // namespace qorlogic::Zaftdatalink
