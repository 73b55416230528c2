/*
 * Wraps one MySQL client handle as a session that connects with retries, runs statements, escapes
 * text and names, and appends errors to log files. RealConnect builds a fresh handle for each
 * attempt; until one succeeds, Execute and the queries return false at once. The socket number is
 * kept apart under its own lock, so that InterruptIo can wake a call blocked on another thread.
 * The default retry pause and the check that aborts a connect are shared by the whole process.
 */
#include "common/db/database_session.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/log/log_text.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr char kCharacterSet[] = "utf8";
// The server's error text for a refused login, whatever the account.
constexpr char kAccessDenied[] = "Access denied";
// The server's own limit for the length of a database name.
constexpr size_t kMaxDatabaseNameLength = 64;

// Sessions keep a pointer to this value rather than a copy, so a change also reaches those that
// already exist.
std::atomic<int> g_retryPauseMs{3000};

// Null means that no check is set. The function is called on whichever thread is connecting, so it
// must not depend on a particular one.
std::atomic<bool (*)()> g_connectAbort{nullptr};
// Set while this thread is inside mysql_real_connect of a session.
thread_local bool t_connecting = false;
constexpr int kConnectAbortPollMs = 100;

bool ConnectAborted() {
  // Loaded once into a local: if the check is cleared at this moment, the pointer tested is still
  // the one called.
  bool (*check)() = g_connectAbort.load();
  return check != nullptr && check();
}

// The client library's socket wait while an abort check is set: the library's own time-out, in
// steps during a connect so that the check is seen.
int WaitUnlessConnectAborted(int socket, char forRead, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  // A negative time-out means no limit to the library. INT32_MAX milliseconds, nearly 25 days,
  // stands in for that and keeps the arithmetic simple.
  const auto end = start + std::chrono::milliseconds(timeoutMs < 0 ? INT32_MAX : timeoutMs);
  pollfd wait{socket, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    // 0 is also what a time-out returns, so the library gives up the connect in its usual way.
    if (t_connecting && ConnectAborted()) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    // With 5000 ms left, a connect waits 100 ms at a time and looks at the check in between.
    // Outside a connect the whole remaining time is waited in one go.
    if (t_connecting) left = std::min<long long>(left, kConnectAbortPollMs);
    // A remainder below one millisecond is cut to 0, and a poll of 0 would return at once and
    // spin; hence at least 1.
    const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (ready > 0) return ready;
    // A signal merely interrupts the wait, so the loop goes on with the time left. Other errors go
    // back to the library.
    if (ready < 0 && errno != EINTR) return ready;
  }
}

// Marks this thread as connecting for the life of the object.
class ConnectingScope {
 public:
  // The flag must be cleared on every way out of the connect, or later statements on this thread
  // would be cut short by the abort check. Scopes do not nest: the inner one would clear the flag
  // for the outer.
  ConnectingScope() { t_connecting = true; }
  ~ConnectingScope() { t_connecting = false; }
  ConnectingScope(const ConnectingScope&) = delete;
  ConnectingScope& operator=(const ConnectingScope&) = delete;
};
// How often the pause after a failed attempt looks at the stop flag.
constexpr std::chrono::milliseconds kStopPollStep{100};

// The client library's global set-up is not thread-safe; sessions may be created on any thread.
void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

}  // namespace

CDatabaseSeesion::CDatabaseSeesion() : m_retryPauseMs(&g_retryPauseMs) { InitHandle(); }

CDatabaseSeesion::~CDatabaseSeesion() {
  // Forgotten before the handle closes it. The system may give the number to another descriptor,
  // which InterruptIo would then shut down.
  SetSocket(-1);
  // Before the close as well, because a result that is still being read uses the connection.
  FreeMysqlResult(m_pendingResult);
  // Frees the handle too; for a handle that never connected there is nothing else to close.
  if (m_mysql) mysql_close(m_mysql);
  m_mysql = nullptr;
}

// Overwrites m_mysql, so the caller must have closed the old handle. If the library cannot create
// one, m_mysql stays null and the other methods test for that.
void CDatabaseSeesion::InitHandle() {
  InitClientLibrary();
  m_mysql = mysql_init(nullptr);
  if (!m_mysql) return;
  my_bool reconnect = m_autoReconnect ? 1 : 0;
  mysql_options(m_mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &m_connectTimeoutSeconds);
  mysql_options(m_mysql, MYSQL_OPT_READ_TIMEOUT, &m_readTimeoutSeconds);
  mysql_options(m_mysql, MYSQL_OPT_WRITE_TIMEOUT, &m_writeTimeoutSeconds);
  mysql_options(m_mysql, MYSQL_SET_CHARSET_NAME, kCharacterSet);
  // A wait function of the session itself takes precedence. The abort wait is installed only if a
  // check is set when the handle is made; one set later works from the next handle on.
  if (m_ioWait) {
    mysql_optionsv(m_mysql, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(m_ioWait));
  } else if (g_connectAbort.load() != nullptr) {
    mysql_optionsv(m_mysql, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&WaitUnlessConnectAborted));
  }
}

void CDatabaseSeesion::SetSocket(int socket) {
  Project::Tools::ScopedLock guard(m_socketLock);
  m_socket = socket;
}

// Meant for a thread other than the one blocked in a call. shutdown makes the pending read or
// write return but leaves the descriptor open, since closing it is up to the library.
void CDatabaseSeesion::InterruptIo() {
  Project::Tools::ScopedLock guard(m_socketLock);
  // With the automatic reconnect the library may replace the descriptor behind our back.
  if (m_socket >= 0 && !m_autoReconnect) ::shutdown(m_socket, SHUT_RDWR);
}

void CDatabaseSeesion::Close() {
  SetSocket(-1);
  FreeMysqlResult(m_pendingResult);
  if (m_mysql) mysql_close(m_mysql);
  m_mysql = nullptr;
  m_connected = false;
  // Forces set names on the next connection, even if the server gives out the same thread id
  // again.
  m_namesSetThread = 0;
  SetDatabaseName({});
  // Leaves a new, unconnected handle, so that the session can connect again.
  InitHandle();
}

bool CDatabaseSeesion::Connect(const std::wstring& host, const std::wstring& user, const std::wstring& password,
                               const std::wstring& database, int port) {
  // The connection's character set is utf8, so names and passwords go out as UTF-8.
  return RealConnect(platform::text::WideToUtf8(host), platform::text::WideToUtf8(user),
                     platform::text::WideToUtf8(password), platform::text::WideToUtf8(database), port);
}

// Tries up to m_connectAttempts times and returns true on the first login. An existing connection
// is closed first, so a failed call leaves the session disconnected.
bool CDatabaseSeesion::RealConnect(const std::string& host, const std::string& user, const std::string& password,
                                   const std::string& database, int port) {
  if (m_checkDatabaseName && !database.empty() && !IsValidDatabaseName(database)) {
    platform::console::Write(
        L"ERROR: Database name is not valid (1-64 letters, digits, '_' or '$'), connect refused.\r\n");
    return false;
  }
  if (m_connected) Close();
  std::string attemptUser = user;
  std::string attemptPassword = password;
  // The prohibition outweighs both permissions: the account changes only if fallback is enabled,
  // not forbidden, and allowed either by the session or by the installation.
  const bool fallbackPermitted =
      m_fallbackEnabled && !m_adminFallbackForbidden && (m_adminFallbackAllowed || settings::Install().adminFallback);
  for (int attempt = 0; attempt < m_connectAttempts; ++attempt) {
    // A failed connect releases the handle's options, so every attempt starts from a fresh handle
    // with the options of the constructor.
    SetSocket(-1);
    if (m_mysql) mysql_close(m_mysql);
    m_mysql = nullptr;
    InitHandle();
    if (!m_mysql) return false;
    if (ConnectAborted()) return false;
    bool connected = false;
    {
      ConnectingScope connecting;
      // A null database connects without choosing one; QualifiedTable then returns the table name
      // alone.
      connected = mysql_real_connect(m_mysql, host.c_str(), attemptUser.c_str(), attemptPassword.c_str(),
                                     database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(port),
                                     nullptr, 0) != nullptr;
    }
    if (connected) {
      SetDatabaseName(database);
      m_connected = true;
      SetSocket(static_cast<int>(mysql_get_socket(m_mysql)));
      SetNamesUtf8();
      return true;
    }
    // Read now, because the text belongs to the handle that the next attempt closes.
    const std::string error = GetLastError();
    if (m_printConnectErrors) platform::console::Write(platform::text::Utf8ToWide(error + "\n"));
    // With 3 attempts, a refusal on the first or second switches the account. On the last there is
    // no attempt left to use it. Other errors, such as an unreachable host, keep the account.
    if (fallbackPermitted && attempt + 1 < m_connectAttempts && error.find(kAccessDenied) != std::string::npos) {
      const settings::InstallSettings install = settings::Install();
      LogError("connect fallback", "login of '" + attemptUser + "' at " + host +
                                       " refused, next attempt with the administrator account '" + install.adminUser +
                                       "'");
      attemptUser = install.adminUser;
      attemptPassword = install.adminPassword;
    }
    PauseAfterFailedAttempt();
  }
  return false;
}

void CDatabaseSeesion::PauseAfterFailedAttempt() {
  // A fixed end is set once, so that the short sleeps cannot add up to more than the pause. 250 ms
  // are slept as 100, 100 and 50.
  const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_retryPauseMs->load());
  for (;;) {
    const std::atomic<uint8_t>* stop = m_stopFlag.load();
    const auto left = pauseEnd - std::chrono::steady_clock::now();
    if ((stop && stop->load() != 0) || left <= std::chrono::steady_clock::duration::zero() || ConnectAborted()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopPollStep));
  }
}

bool CDatabaseSeesion::SetNamesUtf8() {
  if (!m_mysql || !m_connected) return false;
  // A server connection keeps its character set: it is set once on each (a reconnect of the
  // library is another server thread), not with every statement.
  const unsigned long thread = mysql_thread_id(m_mysql);
  // The thread id changes with each server connection, so an equal id means the character set is
  // already in place. 0 is no connection and is not taken as a match.
  if (thread != 0 && thread == m_namesSetThread) return true;
  const std::string sql = std::string("set names ") + kCharacterSet;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  // Stored only after success, so a failed attempt is repeated by the next call.
  m_namesSetThread = thread;
  return true;
}

std::string CDatabaseSeesion::EscapeString(const std::string& text) {
  std::string out;
  AppendEscaped(text, out);
  return out;
}

// Appends to out, which lets a long statement grow in one buffer. text must not point into out,
// because the resize may move its storage.
void CDatabaseSeesion::AppendEscaped(std::string_view text, std::string& out) {
  if (text.empty()) return;
  const size_t at = out.size();
  // In the worst case each byte gets a backslash, and the library adds a closing zero: 10 bytes
  // need 21. The last resize cuts back to what was written.
  out.resize(at + text.size() * 2 + 1);
  char* to = out.data() + at;
  unsigned long length;
  if (m_mysql && m_connected) {
    length = mysql_real_escape_string(m_mysql, to, text.data(), text.size());
  } else {
    // Before a connect the handle has no character set yet; the plain escape is safe for UTF-8.
    length = mysql_escape_string(to, text.data(), text.size());
  }
  // The library reports a failure as the highest unsigned value. Used as a length it would make
  // the final resize fail, so the plain escape is taken instead.
  if (length == static_cast<unsigned long>(-1)) length = mysql_escape_string(to, text.data(), text.size());
  out.resize(at + length);
}

bool CDatabaseSeesion::Execute(const std::string& sql) {
  if (!m_mysql || !m_connected) return false;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  // A result has to be fetched even though nobody reads it, or the connection would refuse the
  // next statement as out of sync.
  MYSQL_RES* result = mysql_store_result(m_mysql);
  if (result) {
    mysql_free_result(result);
    return true;
  }
  // No result set: fine for a statement without one, a failure when rows were due.
  return mysql_field_count(m_mysql) == 0;
}

// Fetches all rows into memory, so other statements can run while they are read. A statement that
// yields no result set returns false here; that kind belongs to Execute.
bool CDatabaseSeesion::Query(const std::string& sql, CQueryResult& result) {
  // Frees the former result first: if it was still being read row by row, it would block the
  // connection. After a failure the caller holds an empty result, not old rows.
  result.Reset();
  if (!m_mysql || !m_connected) return false;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  MYSQL_RES* stored = mysql_store_result(m_mysql);
  if (!stored) return false;
  result.Reset(stored);
  return true;
}

// Rows come from the server as they are read, which keeps a large result out of memory. Until the
// result is read to its end or released, this connection can run no other statement.
bool CDatabaseSeesion::QueryRowByRow(const std::string& sql, CQueryResult& result) {
  result.Reset();
  if (!m_mysql || !m_connected) return false;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  MYSQL_RES* rows = mysql_use_result(m_mysql);
  if (!rows) return false;
  result.Reset(rows);
  return true;
}

// The error and data parts may carry a whole statement or value: only their beginning is logged.
bool CDatabaseSeesion::LogError(const std::string& context, const std::string& error) {
  return WriteErrorLine(m_errorPrefix,
                         platform::text::Utf8ToWide(context) + L"(" + logtext::ClipUtf8ForLog(error) + L")");
}

bool CDatabaseSeesion::LogErrorWithData(const std::string& context, const std::string& error,
                                        const std::string& statement) {
  return WriteErrorLine(m_dataErrorPrefix, platform::text::Utf8ToWide(context) + L"(" + logtext::ClipUtf8ForLog(error) + L")(" +
                         logtext::ClipUtf8ForLog(statement) + L")");
}

// Returns whether the line was written. The lock keeps lines from several threads of this session
// apart, and is separate from the one for the socket.
bool CDatabaseSeesion::WriteErrorLine(const std::wstring& prefix, const std::wstring& body) {
  Project::Tools::ScopedLock guard(m_logLock);
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return false;
  const SystemTime now = platform::time::LocalNow();
  // A prefix err gives err_2024_03_07.log with daily files and err_2024_03_07_Hour09.log
  // otherwise, so a new file starts by itself with the day or the hour.
  const std::wstring path =
      m_dailyErrorFiles
          ? platform::text::FormatW(L"%ls/%ls_%d_%02d_%02d.log", folder.c_str(), prefix.c_str(), now.wYear, now.wMonth,
                                    now.wDay)
          : platform::text::FormatW(L"%ls/%ls_%d_%02d_%02d_Hour%02d.log", folder.c_str(), prefix.c_str(), now.wYear,
                                    now.wMonth, now.wDay, now.wHour);
  // Built by joining: a failing batch statement can be longer than any format buffer.
  const std::wstring line = SystemTimeToWideText(now) + L"::" + body + m_lineEnd;
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

// Sets the caller's pointer to null, so a second call does nothing.
void CDatabaseSeesion::FreeMysqlResult(st_mysql_res*& result) {
  if (!result) return;
  mysql_free_result(result);
  result = nullptr;
}

// This pair works in code page 936, whereas SQL text is UTF-8; mixing the two garbles any text
// beyond ASCII.
std::wstring CDatabaseSeesion::StringToWString(const std::string& text) {
  return text.empty() ? std::wstring() : platform::text::Cp936ToWide(text);
}

std::string CDatabaseSeesion::WStringToString(const std::wstring& text) {
  return text.empty() ? std::string() : platform::text::WideToCp936(text);
}

std::string CDatabaseSeesion::QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (const char c : name) {
    // A backtick inside the name is doubled, so a`b becomes `a``b` and cannot end the quoting
    // early.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Naming the database gives `zaftdata`.`warningrecord`, which does not depend on the connection's
// current database.
std::string CDatabaseSeesion::QualifiedTable(std::string_view table) const {
  const std::string database = GetDatabaseName();
  if (database.empty()) return QuoteIdentifier(table);
  return QuoteIdentifier(database) + "." + QuoteIdentifier(table);
}

// Returns a copy made under the lock, so another thread may ask while a connect or a close changes
// the name.
std::string CDatabaseSeesion::GetDatabaseName() const {
  Project::Tools::ScopedLock guard(m_nameLock);
  return m_database;
}

void CDatabaseSeesion::SetDatabaseName(const std::string& name) {
  Project::Tools::ScopedLock guard(m_nameLock);
  m_database = name;
}

// Accepts ASCII letters, digits, _ and $. Each is one byte, so the size equals the number of
// characters: 64 pass, 65 do not.
bool CDatabaseSeesion::IsValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseNameLength) return false;
  return std::all_of(name.begin(), name.end(), IsNameCharacter);
}

std::string CDatabaseSeesion::GetLastError() { return m_mysql ? std::string(mysql_error(m_mysql)) : std::string(); }

unsigned CDatabaseSeesion::GetLastErrorNumber() { return m_mysql ? mysql_errno(m_mysql) : 0; }

// 0 without a connection. The number changes when the library reconnects, so it should be asked
// for anew rather than kept.
unsigned long CDatabaseSeesion::GetConnectionId() { return m_mysql && IsConnected() ? mysql_thread_id(m_mysql) : 0; }

// A negative value becomes 0, with which the pause ends at its first look at the clock.
void CDatabaseSeesion::SetRetryPauseMsForTesting(int ms) { g_retryPauseMs.store(ms < 0 ? 0 : ms); }

void CDatabaseSeesion::SetConnectAbortCheck(bool (*check)()) { g_connectAbort.store(check); }

bool CDatabaseSeesion::ConnectAbortRequested() { return ConnectAborted(); }
