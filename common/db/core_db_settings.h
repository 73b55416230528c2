#pragma once
// The connection settings of a data engine's own sessions, read from the project file's
// project_config and qorcore.ini beside the program. Shared by qorcore and qorSiemenseTCPCore.
#include <memory>
#include <string>

class CSqliteAcess;

// Connection settings of the core's own sessions. Texts are UTF-8.
struct CoreDBSettings {
  std::string host = "localhost";
  // Redundancy peer; the start-up code sets it from RedundencyIP. Connected when it has at least
  // 7 characters.
  std::string redundancyHost;
  std::string spareDbName;  // kept for the project-file tools; not used here
  std::string dbName = "zaftdata";
  std::string user = "qorcore";
  // The engine account's password. A secret: never logged or printed.
  std::string password;
  int projectValue1 = 0;  // project columns 10, 11 and 12; not used here
  int projectValue2 = 0;
  int projectValue3 = 0;
  int port = 3306;
};

// project_config columns, by position.
namespace project_config {
constexpr int kColumnHost = 6;
constexpr int kColumnSpareDbName = 7;
constexpr int kColumnDbName = 8;
constexpr int kColumnUser = 9;
constexpr int kColumnValue1 = 10;
constexpr int kColumnValue2 = 11;
constexpr int kColumnValue3 = 12;
constexpr int kColumnProjectHost = 13;
constexpr int kColumnPort = 14;
// SQLite's code for "another row is ready".
constexpr int kSqliteRow = 100;

// The project file open with the project-file key, or null when it does not exist (opening would
// create it) or cannot be opened.
std::unique_ptr<CSqliteAcess> OpenProjectFile(const std::wstring& path);
// Sets out to the column's text; false (out unchanged) for a NULL column.
bool ColumnText(const CSqliteAcess& file, int column, std::string& out);
}  // namespace project_config

// The settings of the project file's project_config (the last row wins; defaults without a file or
// a row). Makes core/dbpassword exist in qorcore.ini (empty, the file owner-only). Every session
// logs in with the engine account "qorcore" and the installation's enginepassword.
CoreDBSettings ReadDatabaseConfig(const std::wstring& projectFilePath);
