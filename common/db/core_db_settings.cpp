/*
 * Gathers the connection settings from three sources, each laid over the one before. The struct's
 * defaults come first, then host, database names and port from the project file's rows, and last
 * the engine account, whose password comes from the installation settings. A project file that is
 * missing or cannot be opened is no error: the defaults then stand.
 */
#include "common/db/core_db_settings.h"

#include <optional>

#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace {

constexpr wchar_t kIniSection[] = L"core";
constexpr wchar_t kIniPasswordKey[] = L"dbpassword";
constexpr char kEngineUser[] = "qorcore";

}  // namespace

namespace project_config {

std::unique_ptr<CSqliteAcess> OpenProjectFile(const std::wstring& path) {
  if (path.empty()) return nullptr;
  const std::string utf8Path = platform::text::WideToUtf8(path);
  // Tested first, since opening a missing path with SQLite could create an empty file there.
  if (!platform::files::CanOpenForReading(utf8Path)) return nullptr;
  auto file = std::make_unique<CSqliteAcess>(utf8Path, settings::Install().projectKey);
  if (!file->GetOpenState()) return nullptr;
  return file;
}

bool ColumnText(const CSqliteAcess& file, int column, std::string& out) {
  const char* text = file.getColumn_Text(column);
  if (!text) return false;
  // Copied at once, because SQLite's text is valid only until the next step or finalize.
  out = text;
  return true;
}

}  // namespace project_config

CoreDBSettings ReadDatabaseConfig(const std::wstring& projectFilePath) {
  using namespace project_config;
  CoreDBSettings result;
  if (std::unique_ptr<CSqliteAcess> file = OpenProjectFile(projectFilePath)) {
    // 0 is SQLite's code for success; otherwise the row loop is skipped.
    if (file->SqlQuery("select * from project_config;") == 0) {
      while (file->SqlStep() == kSqliteRow) {
        ColumnText(*file, kColumnHost, result.host);
        ColumnText(*file, kColumnSpareDbName, result.spareDbName);
        ColumnText(*file, kColumnDbName, result.dbName);
        ColumnText(*file, kColumnUser, result.user);
        result.projectValue1 = file->getColumn_Int(kColumnValue1);
        result.projectValue2 = file->getColumn_Int(kColumnValue2);
        result.projectValue3 = file->getColumn_Int(kColumnValue3);
        result.port = file->getColumn_Int(kColumnPort);
      }
    }
    // Finalized before the file object goes out of scope and closes the database.
    file->SqlFinalize();
  }

  // dbpassword serves the start-up code's own connections; the key is made to exist.
  const std::string iniPath = settings::CoreIniPath();
  const std::optional<std::wstring> stored = platform::ini::ReadProfileValue(kIniSection, kIniPasswordKey, iniPath);
  if (!stored || stored->empty()) {
    platform::ini::WritePrivateProfileString(kIniSection, kIniPasswordKey, L"", iniPath,
                                             platform::ini::IniFileMode::kOwnerOnly);
  }

  // Every session of the core logs in with the engine account that the schema update creates.
  result.user = kEngineUser;
  result.password = settings::Install().enginePassword;
  return result;
}
