#include "s7engine/core/core_log.h"

#include "common/log/debug_log.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace s7engine {

bool AppendSiemenseCoreLog(const std::wstring& line) {
  const SystemTime now = platform::time::LocalNow();
  std::wstring body = line;
  while (!body.empty() && (body.back() == L'\n' || body.back() == L'\r')) body.pop_back();
  const std::wstring text = platform::text::ToCrLf(body) + L"\r\n";
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return false;
  const std::wstring path =
      platform::text::FormatW(L"%ls/qorSiemenseCore_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path), text);
}

void WriteSiemenseCoreLog(const std::wstring& text, bool save) {
  const std::wstring line = SystemTimeToWideText(platform::time::LocalNow()) + L" - " + text;
  platform::console::Write(line);
  if (save) AppendSiemenseCoreLog(line);
}

void WriteDebugLine(const std::wstring& text) { CDebugLog::GetInstance()->WriteDebugFile(text); }

}  // namespace s7engine
