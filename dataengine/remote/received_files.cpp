#include "dataengine/remote/received_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/settings/install_settings.h"
#include "common/tools/tools_function.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace remote_files {

namespace {

constexpr const char* kFolders[] = {"UpdateFiles", "fileupdate", "filelog"};

uint64_t FolderBytes(const std::filesystem::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError) bytes += size;
    }
  }
  return bytes;
}

}  // namespace

uint64_t ReadMaxReceivedBytes(const std::string& iniPath) {
  const std::wstring text = platform::ini::GetPrivateProfileString(L"remote", L"maxreceivedbytes", L"", iniPath);
  const int64_t value = platform::text::WideToInt64(text);
  return value > 0 ? static_cast<uint64_t>(value) : kDefaultMaxReceivedBytes;
}

uint64_t MaxReceivedBytes() { return ReadMaxReceivedBytes(settings::CoreIniPath()); }

uint64_t ReceivedBytes() {
  const std::filesystem::path program(platform::text::WideToUtf8(CToolsFunction::GetProgramFolder()));
  uint64_t bytes = 0;
  for (const char* folder : kFolders) bytes += FolderBytes(program / folder);
  return bytes;
}

bool Fits(uint64_t bytes, std::string& reason) {
  const uint64_t cap = MaxReceivedBytes();
  const uint64_t held = ReceivedBytes();
  if (held + bytes <= cap) return true;
  reason = std::to_string(bytes) + " bytes more than the " + std::to_string(cap - std::min(cap, held)) +
           " left of the received files' " + std::to_string(cap) + " bytes";
  return false;
}

}  // namespace remote_files
