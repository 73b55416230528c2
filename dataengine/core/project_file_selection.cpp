#include "dataengine/core/project_file_selection.h"

#include <filesystem>
#include <system_error>

#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kPlainName[] = L"qordb.4db";
constexpr wchar_t kKeyedName[] = L"qordb.s3db";
constexpr wchar_t kDemoFile[] = L"DBFileVersion/demo1.4db";
constexpr const wchar_t* kWorkingFolders[] = {L"Temp", L"DBFileVersion"};

std::wstring ProgramFolder() {
  std::wstring folder;
  GetModuleDirectory(folder);
  return folder;
}

// The project file of that name beside the program, or empty. Linux names are exact, so there is
// at most one match and nothing surplus to remove.
std::wstring FindProjectFile(const std::wstring& folder, const wchar_t* name) {
  const std::wstring path = folder + L"/" + name;
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(platform::text::WideToUtf8(path)), error);
  if (error || !fs::exists(status) || fs::is_directory(status)) return {};
  return path;
}

void EnsureWorkingFolders(const std::wstring& folder) {
  for (const wchar_t* name : kWorkingFolders) CreateDirectoryChain(folder + L"/" + name);
}

// Building from the demonstration file is allowed before the first database check has run: the ini
// file is missing or core/dbbuild is "0".
bool BuildAllowed() {
  const std::string iniPath = settings::CoreIniPath();
  std::error_code error;
  if (!fs::exists(fs::path(iniPath), error)) return true;
  return platform::ini::GetPrivateProfileString(L"core", L"dbbuild", L"", iniPath) == L"0";
}

}  // namespace

std::wstring PrepareDBFile4db(const std::function<void(const std::wstring&)>& printLog) {
  const std::wstring folder = ProgramFolder();
  std::wstring result = FindProjectFile(folder, kPlainName);
  EnsureWorkingFolders(folder);
  if (!result.empty() || !BuildAllowed()) return result;

  const std::wstring target = folder + L"/" + kPlainName;
  const std::wstring demo = folder + L"/" + kDemoFile;
  if (FileExists(demo) && !FileExists(target)) {
    const std::wstring line = L"INFO : Init build qordb.4db by demo1.4db.\r\n";
    if (printLog) {
      printLog(line);
    } else {
      platform::console::Write(line);
    }
    std::error_code error;
    if (fs::copy_file(fs::path(platform::text::WideToUtf8(demo)), fs::path(platform::text::WideToUtf8(target)),
                      fs::copy_options::none, error)) {
      result = target;
    }
  }
  return result;
}

std::wstring PrepareDBFileS3db() {
  const std::wstring folder = ProgramFolder();
  const std::wstring result = FindProjectFile(folder, kKeyedName);
  EnsureWorkingFolders(folder);
  return result;
}
