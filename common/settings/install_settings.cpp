#include "common/settings/install_settings.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace settings {
namespace {

constexpr wchar_t kSection[] = L"install";

std::mutex g_lock;
std::shared_ptr<const InstallSettings> g_current;

std::mutex g_fallbackLock;
std::string g_fallbackPath;  // guarded by g_fallbackLock

// The key of the file, else of the fallback file (when one is named), else nothing.
std::optional<std::wstring> ReadValue(const std::string& path, const wchar_t* key) {
  auto value = platform::ini::ReadProfileValue(kSection, key, path);
  if (!value && !g_fallbackPath.empty()) value = platform::ini::ReadProfileValue(kSection, key, g_fallbackPath);
  return value;
}

std::string ReadText(const std::string& path, const wchar_t* key, const std::string& fallback) {
  auto value = ReadValue(path, key);
  if (!value) return fallback;
  return platform::text::WideToUtf8(*value);
}

int ReadInt(const std::string& path, const wchar_t* key, int fallback) {
  // A key present in the file wins as GetPrivateProfileInt reads it; only a missing one falls back.
  if (platform::ini::ReadProfileValue(kSection, key, path) || g_fallbackPath.empty()) {
    return platform::ini::GetPrivateProfileInt(kSection, key, fallback, path);
  }
  return platform::ini::GetPrivateProfileInt(kSection, key, fallback, g_fallbackPath);
}

InstallSettings Load() {
  const std::string path = CoreIniPath();
  std::lock_guard<std::mutex> guard(g_fallbackLock);
  InstallSettings d;
  InstallSettings s;
  s.adminUser = ReadText(path, L"adminuser", d.adminUser);
  s.adminPassword = ReadText(path, L"adminpassword", d.adminPassword);
  s.enginePassword = ReadText(path, L"enginepassword", d.enginePassword);
  s.appGrantAll = ReadInt(path, L"appgrantall", d.appGrantAll ? 1 : 0) != 0;
  s.adminFallback = ReadInt(path, L"adminfallback", d.adminFallback ? 1 : 0) != 0;
  s.operatorUser = ReadText(path, L"operatoruser", d.operatorUser);
  s.operatorPassword = ReadText(path, L"operatorpassword", d.operatorPassword);
  s.projectKey = ReadText(path, L"projectkey", d.projectKey);
  s.brokerHost = ReadText(path, L"brokerhost", d.brokerHost);
  s.brokerPort = ReadInt(path, L"brokerport", d.brokerPort);
  s.brokerUser = ReadText(path, L"brokeruser", d.brokerUser);
  s.brokerPassword = ReadText(path, L"brokerpassword", d.brokerPassword);
  s.redisHost = ReadText(path, L"redishost", d.redisHost);
  s.redisPort = ReadInt(path, L"redisport", d.redisPort);
  s.redisPassword = ReadText(path, L"redispassword", d.redisPassword);
  s.webHost = ReadText(path, L"webhost", d.webHost);
  s.webPort = ReadInt(path, L"webport", d.webPort);
  s.dtuModemLogin = ReadText(path, L"dtumodemlogin", d.dtuModemLogin);
  return s;
}

}  // namespace

std::string DefaultDatabasePassword(const std::string& user) {
  const InstallSettings install = Install();
  return user == install.adminUser ? install.adminPassword : install.enginePassword;
}

std::string CoreIniPath() { return platform::files::ProgramFolder() + "/qorcore.ini"; }

InstallSettings Install() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_current) g_current = std::make_shared<const InstallSettings>(Load());
  return *g_current;
}

void ReloadInstallSettings() {
  auto fresh = std::make_shared<const InstallSettings>(Load());
  std::lock_guard<std::mutex> guard(g_lock);
  g_current = std::move(fresh);
}

void SetFallbackIniPath(const std::string& path) {
  {
    std::lock_guard<std::mutex> guard(g_fallbackLock);
    g_fallbackPath = path;
  }
  ReloadInstallSettings();
}

void SetInstallSettingsForTesting(const InstallSettings& settings) {
  auto fresh = std::make_shared<const InstallSettings>(settings);
  std::lock_guard<std::mutex> guard(g_lock);
  g_current = std::move(fresh);
}

}  // namespace settings
