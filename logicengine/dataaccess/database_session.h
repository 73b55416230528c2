#pragma once
// The logic engine's MySQL session: one client connection, tried once per connect and never with
// another account, with a daily error log of its own (log/qorlogic_mysql_err_Y_MM_DD.log beside the
// program, code page 936). The access objects derive from it and add their own statement lock.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/query_result.h"
#include "platform/sync/mutex.h"

struct st_mysql;
struct st_mysql_res;

namespace qorlogic {

class CDatabaseSeesion {
 public:
  // Client options before any connect: automatic reconnect, 20 s connect/read/write time-outs,
  // character set utf8. Not connected.
  CDatabaseSeesion();
  ~CDatabaseSeesion();
  CDatabaseSeesion(const CDatabaseSeesion&) = delete;
  CDatabaseSeesion& operator=(const CDatabaseSeesion&) = delete;

  // The texts go out as UTF-8, the connection's character set; an empty database connects without
  // a default database.
  bool Connect(const std::wstring& host, const std::wstring& user, const std::wstring& password,
               const std::wstring& database, int port);
  // One attempt (an open connection is closed first). On failure waits 3 s and returns false. A
  // database name that is not a plain identifier (see IsValidDatabaseName) is refused with a console
  // line and no attempt. Nothing is logged; the password never appears anywhere.
  bool RealConnect(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& database, int port);
  // "set names utf8"; true when the server accepted it.
  bool SetNamesUtf8();
  // Appends "time::context(message)...\r\n" to today's error log (texts UTF-8; the file is code page
  // 936). Serialised by the session lock. False when the folder or file cannot be written.
  bool LogError(const std::string& context, const std::string& message);

  // The UTF-8 text escaped for a string literal on this connection.
  std::string EscapeString(const std::string& text);
  // Runs one statement, dropping any result; false when it failed or the session is not connected.
  bool Execute(const std::string& sql);
  // Runs one statement and stores its whole result; false (result empty) on failure or no result set.
  bool Query(const std::string& sql, CQueryResult& result);
  // The client library's text for the last error on this connection.
  std::string GetLastError();
  // The client library's number for the last error on this connection (0: none, or no connection).
  unsigned GetLastErrorNumber();

  bool IsConnected() const { return m_connected.load(); }
  // The database named at connect ("" without one).
  std::string GetDatabaseName() const;
  // "`db`." for statements that name a table of the connection's database ("" without one).
  std::string DatabasePrefix() const;

  // 1 to 64 characters, each an ASCII letter, digit, '_' or '$'.
  static bool IsValidDatabaseName(std::string_view name);
  // Milliseconds waited after a failed attempt (3000; tests shorten it).
  static void SetRetryPauseMsForTesting(int ms);
  // The connect time-out of the following attempts in seconds (20 by default).
  void SetConnectTimeoutSeconds(unsigned seconds) { m_connectTimeoutSeconds = seconds; }
  // A flag (borrowed, may be null) whose becoming non-zero ends the pause after a failed attempt.
  void SetStopFlag(const std::atomic<uint8_t>* stop) { m_stopFlag = stop; }

 protected:
  st_mysql* m_mysql = nullptr;
  st_mysql_res* m_result = nullptr;
  std::atomic<bool> m_connected{false};
  // Guards only the error log writer.
  Project::Tools::Mutex m_lock;

 private:
  void InitHandle();
  void CloseHandle();

  mutable Project::Tools::Mutex m_nameLock;
  std::string m_database;
  std::atomic<unsigned> m_connectTimeoutSeconds;
  std::atomic<const std::atomic<uint8_t>*> m_stopFlag{nullptr};
};

}  // namespace qorlogic
