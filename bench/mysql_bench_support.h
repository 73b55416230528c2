// The administrator connection of the benchmarks that talk to MySQL directly: the server and account
// of scripts/services.sh (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their
// defaults).
#pragma once

#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// The rows of a query as text (NULL as an empty text); empty on a failure, which is printed.
inline std::vector<std::vector<std::string>> Rows(MYSQL* mysql, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "%s\n", mysql_error(mysql));
    return rows;
  }
  MYSQL_RES* result = mysql_store_result(mysql);
  if (!result) return rows;
  const unsigned columns = mysql_num_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    std::vector<std::string>& out = rows.emplace_back();
    for (unsigned c = 0; c < columns; ++c) out.emplace_back(row[c] ? std::string(row[c], lengths[c]) : std::string());
  }
  mysql_free_result(result);
  return rows;
}

// The application accounts the schema build creates or grants (with the engine password, which
// also resets the password of an account that exists) are shared by everything on the server. A
// benchmark that builds a schema takes a snapshot first and puts the accounts back afterwards:
// accounts it created are dropped, the password of the others is restored and their grants on the
// benchmark's databases (names starting with databasePrefix) are taken back; grants others gave
// meanwhile stay.
class CAccountSnapshot {
 public:
  explicit CAccountSnapshot(std::string databasePrefix) : m_prefix(std::move(databasePrefix)) {
    MYSQL* mysql = OpenMysql(nullptr);
    if (!mysql) return;
    for (const char* user : kUsers) {
      for (const char* host : {"%", "localhost"}) {
        Account account{user, host, false, {}, {}, {}};
        const auto rows = Rows(mysql, std::string("select plugin, authentication_string from mysql.user where user = '") +
                                          user + "' and host = '" + host + "'");
        if (!rows.empty()) {
          account.existed = true;
          account.plugin = rows[0][0];
          account.hash = rows[0][1];
          account.grants = Grants(mysql, account);
        }
        m_accounts.push_back(std::move(account));
      }
    }
    m_taken = true;
    mysql_close(mysql);
  }
  CAccountSnapshot(const CAccountSnapshot&) = delete;
  CAccountSnapshot& operator=(const CAccountSnapshot&) = delete;
  ~CAccountSnapshot() { Restore(); }

  bool Taken() const { return m_taken; }

  // Puts the accounts back as the snapshot found them (once).
  void Restore() {
    if (!m_taken) return;
    m_taken = false;
    MYSQL* mysql = OpenMysql(nullptr);
    if (!mysql) {
      std::fprintf(stderr, "could not restore the application accounts: MySQL not reachable\n");
      return;
    }
    for (const Account& account : m_accounts) {
      const std::string name = "'" + account.user + "'@'" + account.host + "'";
      if (!account.existed) {
        Run(mysql, "drop user if exists " + name);
        continue;
      }
      const auto rows = Rows(mysql, "select plugin, authentication_string from mysql.user where user = '" +
                                        account.user + "' and host = '" + account.host + "'");
      if (rows.empty()) continue;  // dropped by someone else meanwhile: not ours to bring back
      if (rows[0][0] != account.plugin || rows[0][1] != account.hash) {
        if (account.plugin == "mysql_native_password" || account.plugin.empty()) {
          Run(mysql, "alter user " + name + " identified by password '" + account.hash + "'");
        } else {
          std::fprintf(stderr, "the password of %s changed and cannot be restored (plugin %s)\n", name.c_str(),
                       account.plugin.c_str());
        }
      }
      // Grants on the benchmark's databases that are new since the snapshot are taken back.
      for (const std::string& grant : Grants(mysql, account)) {
        bool known = grant.find(" ON `" + m_prefix) == std::string::npos;
        for (const std::string& before : account.grants) known = known || before == grant;
        if (!known) {
          const std::string revoke = RevokeOf(grant);
          if (!revoke.empty()) Run(mysql, revoke);
        }
      }
    }
    Run(mysql, "flush privileges");
    mysql_close(mysql);
  }

 private:
  static constexpr const char* kUsers[] = {"qorpysite", "qorpysite01", "qorpysite02", "qorcore",
                                           "qorlogic",  "qortask",     "qorjobs"};
  struct Account {
    std::string user;
    std::string host;
    bool existed;
    std::string plugin;
    std::string hash;
    std::vector<std::string> grants;
  };

  static std::vector<std::string> Grants(MYSQL* mysql, const Account& account) {
    std::vector<std::string> grants;
    for (auto& row : Rows(mysql, "show grants for '" + account.user + "'@'" + account.host + "'")) {
      if (!row.empty()) grants.push_back(row[0]);
    }
    return grants;
  }

  // "GRANT <rights> ON <object> TO <account> ..." as "REVOKE <rights> ON <object> FROM <account>";
  // empty for the USAGE line (the account itself) and anything else.
  static std::string RevokeOf(const std::string& grant) {
    if (grant.rfind("GRANT ", 0) != 0) return {};
    const size_t on = grant.find(" ON ");
    const size_t to = grant.find(" TO ", on == std::string::npos ? 0 : on);
    if (on == std::string::npos || to == std::string::npos) return {};
    const std::string rights = grant.substr(6, on - 6);
    if (rights == "USAGE") return {};
    std::string who = grant.substr(to + 4);
    const size_t space = who.find(' ');
    if (space != std::string::npos) who.resize(space);
    return "REVOKE " + rights + (grant.find("WITH GRANT OPTION") != std::string::npos ? ", GRANT OPTION" : "") +
           " ON " + grant.substr(on + 4, to - on - 4) + " FROM " + who;
  }

  std::string m_prefix;
  std::vector<Account> m_accounts;
  bool m_taken = false;
};

// Databases the schema build creates beside the benchmark's own when they are missing (qorlog): the
// ones that did not exist before the run are dropped after it.
class CSharedDatabases {
 public:
  CSharedDatabases() {
    MYSQL* mysql = OpenMysql(nullptr);
    if (!mysql) return;
    for (const char* name : kNames) {
      if (Rows(mysql, std::string("show databases like '") + name + "'").empty()) m_missing.emplace_back(name);
    }
    mysql_close(mysql);
  }
  CSharedDatabases(const CSharedDatabases&) = delete;
  CSharedDatabases& operator=(const CSharedDatabases&) = delete;
  ~CSharedDatabases() {
    if (m_missing.empty()) return;
    MYSQL* mysql = OpenMysql(nullptr);
    if (!mysql) return;
    for (const std::string& name : m_missing) Run(mysql, "drop database if exists `" + name + "`");
    mysql_close(mysql);
  }

 private:
  static constexpr const char* kNames[] = {"qorlog"};
  std::vector<std::string> m_missing;
};

}  // namespace benchdb
