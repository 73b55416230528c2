#include "common/tools/path_functions.h"

#include <algorithm>

#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/text/text.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The Linux file name of a path written with either separator.
std::string FileSystemPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return platform::text::WideToUtf8(path);
}

}  // namespace

void GetModuleDirectory(std::wstring& out) {
  out = platform::text::Utf8ToWide(platform::files::ProgramFolder());
}

bool CreateFolderIfMissing(const std::wstring& path) {
  if (path.empty()) return false;
  const std::string target = FileSystemPath(path);
  // Under a trailing separator the folder is not found; creating it then fails when it exists.
  if (!IsSeparator(path.back()) && platform::files::IsDirectory(target)) return true;
  return platform::files::CreateOneFolder(target);
}

bool CreateDirectoryChain(const std::wstring& path) {
  if (path.empty()) return false;
  bool firstSeparator = true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!IsSeparator(path[i])) continue;
    // The part before the first separator (root, or the first folder of a relative path) is
    // taken to exist.
    if (firstSeparator) {
      firstSeparator = false;
      continue;
    }
    const std::string prefix = FileSystemPath(path.substr(0, i));
    if (!platform::files::IsDirectory(prefix) && !platform::files::CreateOneFolder(prefix)) {
      return false;
    }
  }
  const std::string whole = FileSystemPath(path);
  return platform::files::IsDirectory(whole) || platform::files::CreateOneFolder(whole);
}

bool FileExists(const std::wstring& path) {
  return platform::files::CanOpenForReading(FileSystemPath(path));
}

bool DeletePathSilently(const std::wstring& path) {
  if (path.empty()) return false;
  return platform::files::RemovePathRecursive(FileSystemPath(path));
}

std::vector<std::string> LocalIPv4FromAdapters(const std::vector<platform::net::AdapterInfo>& adapters) {
  std::vector<std::string> outside;
  std::vector<std::string> loopback;
  for (const platform::net::AdapterInfo& adapter : adapters) {
    if (!adapter.up) continue;
    std::vector<std::string>& list = adapter.loopback ? loopback : outside;
    for (const std::string& address : adapter.addresses) {
      if (!address.empty() && std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
    }
  }
  return outside.empty() ? loopback : outside;
}

void LocalIPv4List(std::vector<std::string>& out) {
  // The host name mostly resolves through the hosts file to the loopback address alone: the
  // resolver is asked only when the adapters give no address.
  std::vector<std::string> addresses = LocalIPv4FromAdapters(platform::net::ListAdapters());
  if (addresses.empty()) addresses = platform::net::LocalIPv4Addresses();
  out.insert(out.end(), addresses.begin(), addresses.end());
}
