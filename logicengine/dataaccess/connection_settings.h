#pragma once
// Connection settings of the logic engine. Texts are narrow in code page 936; the password is a
// secret and is never printed or logged.
#include <string>

namespace qorlogic {

// The engine core's own settings.
struct ProjectDBConfig {
  std::string host = "localhost";
  std::string redundancyHost;
  std::string projectText;
  std::string database = "zaftdata";
  std::string user = "root";
  std::string password;
  int value1 = 0;
  int value2 = 0;
  int value3 = 0;
  int port = 3306;
};

// The connection record of the runtime and of the data-access facade.
struct DBConnectionSettings {
  std::string host = "localhost";
  std::string redundancyHost;
  std::string projectText;
  std::string database = "zaftdata";
  std::string user = "root";
  std::string password;
  int port = 3306;
  int value1 = 0;
  int value2 = 0;
  int value3 = 0;
  bool english = false;  // qorcore.ini [core] lang = "en"; any other value means Chinese
};

// Applies section "core" of the ini file at iniPath (nothing written back): defaultdb (empty or "0":
// "zaftdata"), dbpassword (empty: the installation's password of the configured user), server
// (empty or "0": "127.0.0.1"). Values are cut at 1024 characters. Always true.
bool ApplyCoreIni(ProjectDBConfig& config, const std::string& iniPath);

}  // namespace qorlogic
