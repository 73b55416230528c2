#pragma once
// One MySQL connection. Every object that talks to the MySQL server is a session: the access
// classes, the user and record container, the temporary sessions of the schema operations and the
// MySQL point source.
#include <atomic>
#include <memory>
#include <string>

#include "platform/sync/mutex.h"

struct st_mysql;
struct st_mysql_res;
class IMessagePublisher;

class CDatabaseSeesion {
 public:
  // Sets the client options before any connect: automatic reconnect, 20 s connect/read/write
  // time-outs, character set utf8.
  CDatabaseSeesion();
  ~CDatabaseSeesion();
  CDatabaseSeesion(const CDatabaseSeesion&) = delete;
  CDatabaseSeesion& operator=(const CDatabaseSeesion&) = delete;

  // Connects (closing a connection first); wide texts go out in code page 936; an empty database
  // means no default database. Two attempts 3 s apart. Blocks up to ~6 s plus the time-outs.
  bool Connect(const std::wstring& host, const std::wstring& user, const std::wstring& password,
               const std::wstring& database, int port);
  bool RealConnect(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& database, int port);

  // "set names utf8"; true when accepted.
  bool SetNamesUtf8();
  // The text escaped for use inside single quotes, with the connection's character set.
  std::string EscapeString(const std::string& text);

  // Appends a line to the hourly error file log/core_err_Y_MM_DD_HourHH.log beside the program.
  bool LogError(const std::string& context, const std::string& error);
  bool LogErrorWithData(const std::string& context, const std::string& error, const std::string& statement);

  static void FreeMysqlResult(st_mysql_res*& result);
  static std::wstring StringToWString(const std::string& text);
  static std::string WStringToString(const std::wstring& text);

  bool IsConnected() const { return m_connected; }
  // The database named at connect ("" when none).
  const std::string& GetDatabaseName() const { return m_database; }
  st_mysql* GetConnection() { return m_mysql; }
  // Text of the last error on this connection.
  std::string GetLastError();

  void SetPublisher(IMessagePublisher* publisher) { m_publisher.store(publisher); }
  IMessagePublisher* GetPublisher() const { return m_publisher.load(); }

  // Milliseconds waited between connect attempts (3000; tests shorten it).
  static void SetRetryPauseMsForTesting(int ms);

 protected:
  st_mysql* m_mysql = nullptr;
  st_mysql_res* m_pendingResult = nullptr;
  bool m_connected = false;
  std::string m_database;
  std::atomic<IMessagePublisher*> m_publisher{nullptr};
  Project::Tools::Mutex m_logLock;
};
