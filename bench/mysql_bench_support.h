// The administrator connection of the benchmarks that talk to MySQL directly: the server and account
// of scripts/services.sh (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their
// defaults).
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchdb {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Account {
  std::string host = Env("QOR_MYSQL_HOST", "127.0.0.1");
  int port = std::atoi(Env("QOR_MYSQL_PORT", "3306").c_str());
  std::string user = Env("QOR_ADMIN_USER", "root");
  std::string password = Env("QOR_ADMIN_PASSWORD", "KTW.lumo-1987");
};

// A connection with the utf8 character set to database (none: nullptr); nullptr when the server
// cannot be reached, which is printed.
inline MYSQL* OpenMysql(const char* database) {
  const Account a;
  MYSQL* mysql = mysql_init(nullptr);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8");
  if (!mysql_real_connect(mysql, a.host.c_str(), a.user.c_str(), a.password.c_str(), database, a.port, nullptr, 0)) {
    std::fprintf(stderr, "MySQL not reachable: %s\n", mysql_error(mysql));
    mysql_close(mysql);
    return nullptr;
  }
  return mysql;
}

// Runs one statement and drops its result; a failure is printed.
inline bool Run(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "%s\n", mysql_error(mysql));
    return false;
  }
  if (MYSQL_RES* result = mysql_store_result(mysql)) mysql_free_result(result);
  return true;
}

}  // namespace benchdb
