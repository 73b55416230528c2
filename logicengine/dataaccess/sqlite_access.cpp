#include "logicengine/dataaccess/sqlite_access.h"

#include <atomic>
#include <cstdlib>

#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr int kSqliteOk = 0;
constexpr int kOpenFailedExitCode = 1;
constexpr int kBusyTimeoutMs = 10000;

std::atomic<int> g_busyTimeoutMs{kBusyTimeoutMs};

}  // namespace

CSqliteAcess::CSqliteAcess(const std::string& path, const std::string& key)
    : ::CSqliteAcess(DeferOpen{}), m_path(path) {
  const bool plainFile = HasPlainFileMarker(path);
  if (!platform::files::CanOpenForReading(path)) {
    platform::console::WriteNarrow("ERROR: DB File Not Exist!!!\n");
    return;
  }
  OpenDataBase(path, plainFile ? std::string() : key);
  SetBusyTimeout(g_busyTimeoutMs.load());
}

void CSqliteAcess::SetBusyTimeoutMsForTesting(int ms) { g_busyTimeoutMs = ms < 0 ? 0 : ms; }

int CSqliteAcess::OpenDataBase(const std::string& path, const std::string& key) {
  if (path.size() > kMaxPathBytes) {
    platform::console::WriteErrorNarrow("Could not open database: path longer than 259 bytes");
    std::exit(kOpenFailedExitCode);
  }
  const bool wasOpen = GetOpenState();
  ::CSqliteAcess::OpenDataBase(path, key);
  // The shared open has printed SQLite's reason already.
  if (!wasOpen && !GetOpenState()) std::exit(kOpenFailedExitCode);
  m_path = path;
  return 0;
}

int CSqliteAcess::SqlQuery(const std::string& sql) {
  const int code = ::CSqliteAcess::SqlQuery(sql);
  if (code != kSqliteOk && GetOpenState()) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Project file query failed (%ls): %ls\r\n",
                                                     platform::text::Utf8ToWide(m_path).c_str(),
                                                     platform::text::Utf8ToWide(GetLastErrorText()).c_str()));
  }
  return code;
}

}  // namespace qorlogic
