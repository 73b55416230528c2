#include "logicengine/dataaccess/connection_settings.h"

#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr wchar_t kSection[] = L"core";
constexpr size_t kMaxValueLength = 1024;
constexpr char kDefaultDatabase[] = "zaftdata";
constexpr char kDefaultServer[] = "127.0.0.1";

std::wstring CoreValue(const wchar_t* key, const std::string& iniPath) {
  std::wstring value = platform::ini::GetPrivateProfileString(kSection, key, L"", iniPath);
  if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
  return value;
}

bool EmptyOrZero(const std::wstring& value) { return value.empty() || value == L"0"; }

}  // namespace

bool ApplyCoreIni(ProjectDBConfig& config, const std::string& iniPath) {
  const std::wstring database = CoreValue(L"defaultdb", iniPath);
  config.database = EmptyOrZero(database) ? kDefaultDatabase : platform::text::WideToCp936(database);

  const std::wstring password = CoreValue(L"dbpassword", iniPath);
  config.password = password.empty()
                        ? platform::text::WideToCp936(platform::text::Utf8ToWide(settings::DefaultDatabasePassword(
                              platform::text::WideToUtf8(platform::text::Cp936ToWide(config.user)))))
                        : platform::text::WideToCp936(password);

  const std::wstring server = CoreValue(L"server", iniPath);
  config.host = EmptyOrZero(server) ? kDefaultServer : platform::text::WideToCp936(server);
  return true;
}

}  // namespace qorlogic
