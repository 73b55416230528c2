#include "dataengine/core/file_transfer/received_file_install.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kPlainName[] = L"qordb.4db";
constexpr wchar_t kKeyedName[] = L"qordb.s3db";
constexpr wchar_t kBackupFolder[] = L"DBFileVersion";
constexpr char kPartSuffix[] = ".part";

fs::path FileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return fs::path(platform::text::WideToUtf8(path));
}

bool IsPresent(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Copies file to the backup folder under its own name, replacing an older copy.
bool BackUp(const std::wstring& folder, const wchar_t* name) {
  const std::wstring backupFolder = folder + L"/" + kBackupFolder;
  if (!CreateDirectoryChain(backupFolder)) return false;
  std::error_code error;
  return fs::copy_file(FileSystemPath(folder + L"/" + name), FileSystemPath(backupFolder + L"/" + name),
                       fs::copy_options::overwrite_existing, error);
}

}  // namespace

bool InstallReceivedProjectFile(const std::wstring& receivedFile,
                                const std::function<void(const std::wstring&)>& printLog) {
  const auto report = [&](const std::wstring& text) {
    if (printLog) {
      printLog(text);
    } else {
      platform::console::Write(text);
    }
  };
  std::wstring folder;
  GetModuleDirectory(folder);
  const fs::path plainFile = FileSystemPath(folder + L"/" + kPlainName);
  const fs::path keyedFile = FileSystemPath(folder + L"/" + kKeyedName);

  if (receivedFile.empty() || !FileExists(receivedFile)) {
    report(L"DB File Copy Failed ERROR!!!\r\n");
    return false;
  }
  for (const wchar_t* name : {kPlainName, kKeyedName}) {
    if (!IsPresent(FileSystemPath(folder + L"/" + name))) continue;
    if (!BackUp(folder, name)) {
      report(platform::text::FormatW(L"ERROR: Backup Current DB File %ls Failed!\r\n", name));
      return false;
    }
  }

  fs::path part = keyedFile;
  part += kPartSuffix;
  std::error_code error;
  bool copied = fs::copy_file(FileSystemPath(receivedFile), part, fs::copy_options::overwrite_existing, error);
  if (copied) {
    fs::rename(part, keyedFile, error);
    copied = !error;
  }
  if (!copied) {
    fs::remove(part, error);
    report(L"DB File Copy Failed ERROR!!!\r\n");
    return false;
  }
  report(L"DB File Copy Success...\r\n");

  // The plain project file would be chosen before the new one.
  if (IsPresent(plainFile) && (!fs::remove(plainFile, error) || error)) {
    report(L"ERROR: Delete Current DB Files Failed!\r\n");
    return false;
  }
  return true;
}
