#include "platform/files/files.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/text/text.h"

namespace platform::files {

namespace {

std::mutex g_overrideLock;
std::string g_programFolderOverride;

std::string WithoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Paths that must never be handed to a recursive delete: the root, the current and the parent
// folder (deleting "." would empty the working folder and then fail on "." itself).
bool IsProtectedFromDelete(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  const std::string text = normal.generic_string();
  if (text.empty() || text == "/" || text == "." || text == "./" || text == "..") return true;
  return normal.filename() == "..";
}

}  // namespace

std::string ProgramFileName() {
  const std::string path = ProgramPath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramFolder() {
  {
    std::lock_guard<std::mutex> guard(g_overrideLock);
    if (!g_programFolderOverride.empty()) return g_programFolderOverride;
  }
  const std::string path = ProgramPath();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash);
}

void SetProgramFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_overrideLock);
  std::string trimmed = WithoutTrailingSlashes(folder);
  if (trimmed.empty() && !folder.empty()) trimmed.push_back('/');  // the root folder itself
  g_programFolderOverride = std::move(trimmed);
}

bool RemovePathRecursive(const std::string& path) {
  if (IsProtectedFromDelete(path)) return false;
  std::error_code ec;
  // remove_all removes a symbolic link itself and never descends through one.
  const auto removed = std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec || removed == static_cast<std::uintmax_t>(-1)) return false;
  return removed > 0;
}

bool AppendLineCp936(const std::string& path, std::wstring_view text) {
  return AppendBytesToFile(path, platform::text::WideToCp936(text));
}

std::string InstanceLock::LockFileName(const std::string& name) {
  std::string file;
  file.reserve(name.size() + 5);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 0x80) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    file.push_back(keep ? c : '_');
  }
  // A leading dot would hide the file (or make "." / ".." out of a name).
  if (!file.empty() && file.front() == '.') file.front() = '_';
  return file + ".lock";
}

}  // namespace platform::files
