#include "logicengine/plugin/plugin_policy.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStrategyFolders[] = {"importdll", "Temp", "qorpysite/syslogic"};

std::mutex g_defaultLock;
std::optional<CPluginPolicy> g_default;

bool WorldWritable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

bool IsBelow(const std::string& file, const std::string& folder) {
  return file.size() > folder.size() + 1 && file.compare(0, folder.size(), folder) == 0 &&
         file[folder.size()] == '/';
}

}  // namespace

CPluginPolicy CPluginPolicy::ForProgramFolder(const std::string& programFolder,
                                              std::vector<std::string> sha256) {
  CPluginPolicy policy;
  policy.m_checked = true;
  for (const char* sub : kStrategyFolders) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::path(programFolder) / sub, ec);
    if (!ec) policy.m_folders.push_back(folder.string());
  }
  for (auto& digest : sha256) {
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  policy.m_sha256 = std::move(sha256);
  return policy;
}

CPluginPolicy CPluginPolicy::FromIni(const std::string& programFolder, const std::string& iniPath) {
  std::wstring list = platform::ini::GetPrivateProfileString(L"plugins", L"sha256", L"", iniPath);
  return ForProgramFolder(programFolder, ParseDigestList(platform::text::WideToUtf8(list)));
}

CPluginPolicy CPluginPolicy::AsGiven() { return CPluginPolicy(); }

CPluginPolicy CPluginPolicy::Default() {
  std::lock_guard<std::mutex> lock(g_defaultLock);
  if (!g_default) g_default = ForProgramFolder(platform::files::ProgramFolder(), {});
  return *g_default;
}

void CPluginPolicy::SetDefault(const CPluginPolicy& policy) {
  std::lock_guard<std::mutex> lock(g_defaultLock);
  g_default = policy;
}

std::vector<std::string> CPluginPolicy::ParseDigestList(const std::string& text) {
  std::vector<std::string> digests;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) digests.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  flush();
  return digests;
}

bool CPluginPolicy::Check(const std::string& path, std::string& resolved, std::string& error) const {
  if (!m_checked) {
    resolved = path;
    return true;
  }
  if (path.empty() || path.front() != '/') {
    error = "not an absolute path: " + path;
    return false;
  }
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) {
    error = "cannot resolve " + path;
    return false;
  }
  resolved = real.string();
  if (!fs::is_regular_file(real, ec)) {
    error = "not a regular file: " + path;
    return false;
  }
  bool inside = std::any_of(m_folders.begin(), m_folders.end(),
                            [&](const std::string& folder) { return IsBelow(resolved, folder); });
  if (!inside) {
    error = "outside the strategy folders: " + path;
    return false;
  }
  if (WorldWritable(resolved) || WorldWritable(real.parent_path().string())) {
    error = "writable by everyone: " + path;
    return false;
  }
  if (!m_sha256.empty()) {
    std::string digest = FileSha256(resolved);
    if (digest.empty() || std::find(m_sha256.begin(), m_sha256.end(), digest) == m_sha256.end()) {
      error = "not in the [plugins] sha256 list: " + path + " (sha256 " + digest + ")";
      return false;
    }
  }
  return true;
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[65536];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount())) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace qorlogic
