// Where the registry stand-in lives: the XDG config folder of the user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files/files.h"
#include "platform/registry/registry_os.h"

namespace platform::registry::os {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr long kFallbackPasswdBufferBytes = 16384;

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = kFallbackPasswdBufferBytes;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::string();
  }
  return found->pw_dir;
}

}  // namespace

std::string DefaultConfigFolder() {
  // The XDG rules ignore a relative $XDG_CONFIG_HOME.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const std::string home = HomeFolder();
  if (home.empty()) return std::string();
  return (home == "/" ? std::string() : home) + "/.config";
}

bool EnsureFolder(const std::string& path) {
  if (path.empty()) return false;
  if (platform::files::IsDirectory(path)) return true;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (platform::files::IsDirectory(part)) continue;
    if (::mkdir(part.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  }
  return platform::files::IsDirectory(path);
}

}  // namespace platform::registry::os
