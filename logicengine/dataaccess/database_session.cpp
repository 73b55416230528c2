#include "logicengine/dataaccess/database_session.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

constexpr unsigned kTimeoutSeconds = 20;
constexpr char kCharacterSet[] = "utf8";
constexpr size_t kMaxDatabaseNameLength = 64;

std::atomic<int> g_retryPauseMs{3000};
// How often the pause after a failed attempt looks at the stop flag.
constexpr std::chrono::milliseconds kStopPollStep{100};

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

}  // namespace

CDatabaseSeesion::CDatabaseSeesion() : m_connectTimeoutSeconds(kTimeoutSeconds) { InitHandle(); }

CDatabaseSeesion::~CDatabaseSeesion() { CloseHandle(); }

void CDatabaseSeesion::InitHandle() {
  InitClientLibrary();
  m_mysql = mysql_init(nullptr);
  if (!m_mysql) return;
  my_bool reconnect = 1;
  unsigned timeout = kTimeoutSeconds;
  unsigned connectTimeout = m_connectTimeoutSeconds.load();
  mysql_options(m_mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(m_mysql, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m_mysql, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(m_mysql, MYSQL_SET_CHARSET_NAME, kCharacterSet);
}

void CDatabaseSeesion::CloseHandle() {
  if (m_result) {
    mysql_free_result(m_result);
    m_result = nullptr;
  }
  if (m_mysql) mysql_close(m_mysql);
  m_mysql = nullptr;
  m_connected = false;
}

bool CDatabaseSeesion::Connect(const std::wstring& host, const std::wstring& user, const std::wstring& password,
                               const std::wstring& database, int port) {
  return RealConnect(platform::text::WideToUtf8(host), platform::text::WideToUtf8(user),
                     platform::text::WideToUtf8(password), platform::text::WideToUtf8(database), port);
}

bool CDatabaseSeesion::RealConnect(const std::string& host, const std::string& user, const std::string& password,
                                   const std::string& database, int port) {
  if (!database.empty() && !IsValidDatabaseName(database)) {
    platform::console::Write(
        L"ERROR: Database name is not valid (1-64 letters, digits, '_' or '$'), connect refused.\r\n");
    return false;
  }
  // A failed connect releases the handle's options, so every attempt starts from a fresh handle.
  CloseHandle();
  InitHandle();
  if (m_mysql && mysql_real_connect(m_mysql, host.c_str(), user.c_str(), password.c_str(),
                                    database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(port), nullptr,
                                    0) != nullptr) {
    {
      Project::Tools::ScopedLock guard(m_nameLock);
      m_database = database;
    }
    m_connected = true;
    SetNamesUtf8();
    return true;
  }
  const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_retryPauseMs.load());
  for (;;) {
    const std::atomic<uint8_t>* stop = m_stopFlag.load();
    const auto left = pauseEnd - std::chrono::steady_clock::now();
    if ((stop && stop->load() != 0) || left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopPollStep));
  }
  return false;
}

bool CDatabaseSeesion::SetNamesUtf8() {
  if (!m_mysql || !m_connected) return false;
  const std::string sql = std::string("set names ") + kCharacterSet;
  return mysql_real_query(m_mysql, sql.data(), sql.size()) == 0;
}

bool CDatabaseSeesion::LogError(const std::string& context, const std::string& message) {
  Project::Tools::ScopedLock guard(m_lock);
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return false;
  const SystemTime now = platform::time::LocalNow();
  const std::wstring path = platform::text::FormatW(L"%ls/qorlogic_mysql_err_%d_%02d_%02d.log", folder.c_str(),
                                                    now.wYear, now.wMonth, now.wDay);
  const std::wstring stamp = platform::text::FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay,
                                                     now.wHour, now.wMinute, now.wSecond);
  // Joined rather than formatted: a server message has no length bound.
  const std::wstring line =
      stamp + L"::" + platform::text::Utf8ToWide(context) + L"(" + platform::text::Utf8ToWide(message) + L")...\r\n";
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

std::string CDatabaseSeesion::EscapeString(const std::string& text) {
  if (text.empty()) return {};
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long length = static_cast<unsigned long>(-1);
  if (m_mysql && m_connected) length = mysql_real_escape_string(m_mysql, out.data(), text.data(), text.size());
  // Without a connection there is no character set yet; the plain escape is safe for UTF-8.
  if (length == static_cast<unsigned long>(-1)) length = mysql_escape_string(out.data(), text.data(), text.size());
  out.resize(length);
  return out;
}

bool CDatabaseSeesion::Execute(const std::string& sql) {
  if (!m_mysql || !m_connected) return false;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  if (MYSQL_RES* result = mysql_store_result(m_mysql)) {
    mysql_free_result(result);
    return true;
  }
  return mysql_field_count(m_mysql) == 0;
}

bool CDatabaseSeesion::Query(const std::string& sql, CQueryResult& result) {
  result.Reset();
  if (!m_mysql || !m_connected) return false;
  if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return false;
  MYSQL_RES* stored = mysql_store_result(m_mysql);
  if (!stored) return false;
  result.Reset(stored);
  return true;
}

std::string CDatabaseSeesion::GetLastError() { return m_mysql ? std::string(mysql_error(m_mysql)) : std::string(); }

unsigned CDatabaseSeesion::GetLastErrorNumber() { return m_mysql && m_connected ? mysql_errno(m_mysql) : 0; }

std::string CDatabaseSeesion::GetDatabaseName() const {
  Project::Tools::ScopedLock guard(m_nameLock);
  return m_database;
}

std::string CDatabaseSeesion::DatabasePrefix() const {
  Project::Tools::ScopedLock guard(m_nameLock);
  // The name was checked at connect, so quoting needs no escaping.
  return m_database.empty() ? std::string() : "`" + m_database + "`.";
}

bool CDatabaseSeesion::IsValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDatabaseNameLength) return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

void CDatabaseSeesion::SetRetryPauseMsForTesting(int ms) { g_retryPauseMs.store(ms < 0 ? 0 : ms); }

}  // namespace qorlogic
