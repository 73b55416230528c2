#pragma once
// One MySQL connection. Every object that talks to the MySQL server is a session: the access
// classes, the user and record container, the temporary sessions of the schema operations and the
// MySQL point source.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/db/query_result.h"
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

  // Connects (closing a connection first); the wide texts go out as UTF-8, the character set of
  // the connection; an empty database means no default database. Two attempts, each followed by a
  // 3 s pause when it fails. Blocks up to ~6 s plus the time-outs.
  bool Connect(const std::wstring& host, const std::wstring& user, const std::wstring& password,
               const std::wstring& database, int port);
  // On "Access denied" the second attempt uses the administrator account of the installation
  // settings, but only when the setting adminFallback or this session's SetAdminFallbackAllowed
  // permits it; each such use is written to the hourly error file (never the password). With the
  // database-name check on, a name that is not a plain identifier is refused at once (console line,
  // no attempt, no pause, an open connection stays open).
  bool RealConnect(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& database, int port);
  // Closes the connection (when connected) and makes the handle ready for a new connect.
  void Close();

  // "set names utf8" once per server connection; true when accepted (or already set on it).
  bool SetNamesUtf8();
  // The text escaped for use inside single quotes, with the connection's character set.
  std::string EscapeString(const std::string& text);
  // The same escaped text appended to out (no allocation beyond out's growth).
  void AppendEscaped(std::string_view text, std::string& out);

  // Runs one statement and discards any result set; false when it failed or the session is not
  // connected. Logs nothing; the error text is GetLastError().
  bool Execute(const std::string& sql);
  // Runs one statement and stores its whole result set in result; false (result empty) when the
  // statement failed, gave no result set, or the session is not connected. Logs nothing.
  bool Query(const std::string& sql, CQueryResult& result);
  // The same with the rows fetched from the server as Next() reaches them: a large table never
  // sits in memory as a whole. The session runs nothing else until result is freed; RowCount()
  // says nothing before the last row, and GetLastErrorNumber() tells whether the rows ended early.
  bool QueryRowByRow(const std::string& sql, CQueryResult& result);

  // Appends a line to the hourly error file log/core_err_Y_MM_DD_HourHH.log beside the program.
  // The narrow texts are UTF-8; the file is written in code page 936. Thread-safe (log lock).
  bool LogError(const std::string& context, const std::string& error);
  bool LogErrorWithData(const std::string& context, const std::string& error, const std::string& statement);

  static void FreeMysqlResult(st_mysql_res*& result);
  // Narrow (code page 936) <-> wide; empty for an empty input.
  static std::wstring StringToWString(const std::string& text);
  static std::string WStringToString(const std::wstring& text);

  // A name as a backtick-quoted identifier (backticks inside doubled).
  static std::string QuoteIdentifier(std::string_view name);
  // The table qualified with the session's database: `db`.`table` (just `table` without one).
  std::string QualifiedTable(std::string_view table) const;

  bool IsConnected() const { return m_connected.load(); }
  // The database named at connect ("" when none). Any thread.
  std::string GetDatabaseName() const;
  st_mysql* GetConnection() { return m_mysql; }
  // Text of the last error on this connection.
  std::string GetLastError();
  // Server or client error number of the last statement on this connection; 0 when it succeeded.
  unsigned GetLastErrorNumber();
  // The server's id of the connection (it changes when the connection is rebuilt, also by the
  // library's automatic reconnect); 0 without one. Under the caller's statement lock.
  unsigned long GetConnectionId();

  void SetPublisher(IMessagePublisher* publisher) { m_publisher.store(publisher); }
  IMessagePublisher* GetPublisher() const { return m_publisher.load(); }

  // Lets this session fall back to the administrator account on "Access denied" whatever the
  // installation setting says (the schema operations' temporary sessions).
  void SetAdminFallbackAllowed(bool allowed) { m_adminFallbackAllowed = allowed; }
  bool IsAdminFallbackAllowed() const { return m_adminFallbackAllowed; }
  // Never falls back to the administrator account, whatever the installation setting says
  // (sessions to databases of other systems).
  void SetAdminFallbackForbidden(bool forbidden) { m_adminFallbackForbidden = forbidden; }

  // Per-object connect policy: attempts per RealConnect (2 by default), whether the administrator
  // fall-back may be used at all, and whether a failed attempt prints the server's error text.
  void SetConnectPolicy(int attempts, bool fallbackEnabled, bool printErrors) {
    m_connectAttempts = attempts < 1 ? 1 : attempts;
    m_fallbackEnabled = fallbackEnabled;
    m_printConnectErrors = printErrors;
  }
  // Per-object error files: LogError writes "<errorPrefix>_Y_MM_DD_HourHH.log", LogErrorWithData
  // "<dataErrorPrefix>_…", each line ending in lineEnd ("core_err", "core_err", "...\r\n" by default);
  // daily files drop the "_HourHH" part.
  void SetErrorFiles(std::wstring errorPrefix, std::wstring dataErrorPrefix, std::wstring lineEnd,
                     bool daily = false) {
    m_errorPrefix = std::move(errorPrefix);
    m_dataErrorPrefix = std::move(dataErrorPrefix);
    m_lineEnd = std::move(lineEnd);
    m_dailyErrorFiles = daily;
  }
  // Whether RealConnect refuses a database name that is not a plain identifier (off by default).
  void SetDatabaseNameCheck(bool on) { m_checkDatabaseName = on; }
  // 1 to 64 characters, each an ASCII letter, digit, '_' or '$'.
  static bool IsValidDatabaseName(std::string_view name);
  // A flag (borrowed, may be null) whose becoming non-zero ends the pause after a failed attempt.
  // Any thread.
  void SetStopFlag(const std::atomic<uint8_t>* stop) { m_stopFlag.store(stop); }

  // Milliseconds waited after a failed connect attempt (3000; tests shorten it). Editions with a
  // pause of their own (SetRetryPauseSource) do not follow it.
  static void SetRetryPauseMsForTesting(int ms);
  // A process-wide check that ends a connect in progress, and the pauses between its attempts, at
  // once while it answers true (a program sets it for its start-up, so that a stop is not held by
  // a database host that accepts and never answers). Null (the default): connects wait out their
  // time-out. Sessions with a socket wait of their own keep it.
  static void SetConnectAbortCheck(bool (*check)());
  // Whether that check is set and answers true now.
  static bool ConnectAbortRequested();

  // Per-session time-outs in seconds (20 each by default) and the client library's automatic
  // reconnect (on by default); they take effect at the next connect.
  void SetTimeouts(unsigned connectSeconds, unsigned readSeconds, unsigned writeSeconds, bool autoReconnect) {
    m_connectTimeoutSeconds = connectSeconds;
    m_readTimeoutSeconds = readSeconds;
    m_writeTimeoutSeconds = writeSeconds;
    m_autoReconnect = autoReconnect;
  }
  // Shuts the connection's socket down from any thread, so that a statement waiting on a peer that
  // stopped answering returns at once with an error. The session must be closed or reconnected
  // before it is used again. Does nothing while no connection is established, and for a session
  // with the automatic reconnect (the library may replace its socket at any statement).
  void InterruptIo();

 protected:
  // The pause after a failed attempt is read from pauseMs (borrowed, lives as long as the program)
  // at each failure instead of from the pause of SetRetryPauseMsForTesting.
  void SetRetryPauseSource(const std::atomic<int>* pauseMs) { m_retryPauseMs = pauseMs; }
  // The client library's wait for its socket (its I/O wait hook): socket, 1 for reading (0 for
  // writing), the library's time-out in ms; > 0 when ready, 0 on time-out, < 0 on error. Takes
  // effect at the next connect; null (the default) leaves the library its own wait.
  using IoWaitFunction = int (*)(int socket, char forRead, int timeoutMs);
  void SetIoWait(IoWaitFunction wait) { m_ioWait = wait; }

  st_mysql* m_mysql = nullptr;
  st_mysql_res* m_pendingResult = nullptr;
  // Written by the thread that connects, read by others (the manager tests the redundancy session's
  // flag from its history thread while the reconnect thread connects it).
  std::atomic<bool> m_connected{false};
  // The server thread whose character set SetNamesUtf8 has set (0: none).
  std::atomic<unsigned long> m_namesSetThread{0};
  std::atomic<IMessagePublisher*> m_publisher{nullptr};
  Project::Tools::Mutex m_logLock;
  bool m_adminFallbackAllowed = false;
  int m_connectAttempts = 2;
  bool m_fallbackEnabled = true;
  bool m_printConnectErrors = false;
  std::wstring m_errorPrefix = L"core_err";
  std::wstring m_dataErrorPrefix = L"core_err";
  std::wstring m_lineEnd = L"...\r\n";
  bool m_adminFallbackForbidden = false;
  unsigned m_connectTimeoutSeconds = 20;
  unsigned m_readTimeoutSeconds = 20;
  unsigned m_writeTimeoutSeconds = 20;
  bool m_autoReconnect = true;
  bool m_dailyErrorFiles = false;
  bool m_checkDatabaseName = false;
  IoWaitFunction m_ioWait = nullptr;

 private:
  // The socket of the established connection (-1 without one), guarded by m_socketLock so that
  // InterruptIo never touches a descriptor that was closed and reused.
  void SetSocket(int socket);
  Project::Tools::Mutex m_socketLock;
  int m_socket = -1;

  // Read by statement builders of other threads while a reconnect replaces it.
  mutable Project::Tools::Mutex m_nameLock;
  std::string m_database;
  std::atomic<const std::atomic<uint8_t>*> m_stopFlag{nullptr};
  const std::atomic<int>* m_retryPauseMs;

  void InitHandle();
  void SetDatabaseName(const std::string& name);
  // Waits the retry pause, ending early when the stop flag is raised.
  void PauseAfterFailedAttempt();
  bool WriteErrorLine(const std::wstring& prefix, const std::wstring& body);
};
