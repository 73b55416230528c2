#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

bool WriteOperationRecordFile(const std::wstring& tag, const std::wstring& timeText, const std::wstring& fileName,
                              const std::wstring& content) {
  std::wstring programFolder;
  GetModuleDirectory(programFolder);
  const SystemTime today = platform::time::LocalNow();
  const std::wstring folder = platform::text::FormatW(L"%ls/log/oprecord-%d-%02d-%02d", programFolder.c_str(),
                                                      today.wYear, today.wMonth, today.wDay);
  if (!platform::files::IsDirectory(platform::text::WideToUtf8(folder)) && !CreateDirectoryChain(folder)) {
    return false;
  }
  const std::wstring path = folder + L"/" + SafeFileName(fileName) + L".txt";
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path),
                                          timeText + L"\t" + tag + L"\t" + content + L"\r\n");
}

}  // namespace qorlogic
