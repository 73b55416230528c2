#include "dataengine/core/project_file_selection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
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

// The project file of that name beside the program, or empty. A file copied from Windows may carry
// any letter case: the exact name is preferred, then the first name in order that matches it without
// regard to case. A file counts only when it can be opened for reading. Variants not chosen stay.
std::wstring FindProjectFile(const std::wstring& folder, const wchar_t* name) {
  const std::string exact = platform::text::WideToUtf8(folder + L"/" + name);
  if (platform::files::CanOpenForReading(exact)) return folder + L"/" + name;

  const std::string wanted = platform::text::WideToUtf8(name);
  const auto sameIgnoringCase = [&wanted](const std::string& candidate) {
    return candidate.size() == wanted.size() &&
           std::equal(candidate.begin(), candidate.end(), wanted.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  std::vector<std::string> variants;
  std::error_code error;
  for (fs::directory_iterator it(fs::path(platform::text::WideToUtf8(folder)), error), end; !error && it != end;
       it.increment(error)) {
    std::string candidate = it->path().filename().string();
    if (sameIgnoringCase(candidate)) variants.push_back(std::move(candidate));
  }
  std::sort(variants.begin(), variants.end());
  for (const std::string& variant : variants) {
    const std::wstring path = folder + L"/" + platform::text::Utf8ToWide(variant);
    if (platform::files::CanOpenForReading(platform::text::WideToUtf8(path))) return path;
  }
  return {};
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
