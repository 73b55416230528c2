#include "common/db/log_db_access.h"

#include "common/log/log_text.h"
#include "common/tools/path_functions.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

// The file is a text file with CR LF line ends, shared with the debug log's daily error lines.
using platform::text::ToCrLf;

}  // namespace

CLogDBAccess::CLogDBAccess() = default;
CLogDBAccess::~CLogDBAccess() = default;

bool CLogDBAccess::WriteCoreErrLog(const std::wstring& text) {
  Project::Tools::ScopedLock guard(m_lock);
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return true;
  const SystemTime now = platform::time::LocalNow();
  const std::wstring path =
      platform::text::FormatW(L"%ls/core_err_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
  const std::wstring stamp = platform::text::FormatW(L"%02d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), ToCrLf(stamp + L"::" + logtext::ClipForLog(text)));
  return true;
}

}  // namespace Zaftdatalink
