/*
 * Polls one key/value table of an SQLite file and serves its rows as point values. The value
 * thread opens the file, copies the rows into m_cache and closes it again; the point thread copies
 * cache entries into the points by their param6 key; GetValueSet hands out the points' texts.
 * Writes go the other way: SetValue updates the row in the file, then the cache. m_valueLock
 * covers the cache and file work, m_pointLock the point list; where both are held, m_valueLock is
 * taken first. SetPointList must come before Init, which refuses an empty list.
 */
#include "dataengine/sources/db/sqlite_ctrl.h"

#include <algorithm>
#include <exception>

#include <sqlite3.h>

#include "common/project/sqlite_access.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/sources/db/db_addressing.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// The numbers of SQLITE_ROW and SQLITE_DONE: a step that yielded a row, and a statement that ran
// to its end.
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;

std::wstring EngineNumber(int index) { return std::to_wstring(index); }

// The file belongs to another program too: a lock it holds for a moment is waited for (up to a
// second) before a read or write gives up with "database is locked".
constexpr int kBusyWaitMs = 1000;

// The time-out belongs to one connection, and each read or write opens its own, so it is set again
// after every open.
void WaitWhileLocked(CSqliteAcess& file) {
  if (file.GetDB()) sqlite3_busy_timeout(file.GetDB(), kBusyWaitMs);
}

}  // namespace

// Starts at construction time, so GetValueSet has a real time to report before the first read.
CSqliteCtrl::CSqliteCtrl() : m_lastRead(platform::time::LocalNow()) {}

CSqliteCtrl::~CSqliteCtrl() { Exit(); }

void CSqliteCtrl::PrintLog(const std::wstring& text, bool /*flag*/) { platform::console::Write(text); }

void CSqliteCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock lock(m_pointLock);
  m_points = points;
}

// Returns a copy, so the caller can go through it without holding m_pointLock.
std::vector<DataPointEntry> CSqliteCtrl::GetPointList() {
  Project::Tools::ScopedLock lock(m_pointLock);
  return m_points;
}

bool CSqliteCtrl::ValidNames() const {
  auto name = [](const std::string& utf8) { return platform::text::Utf8ToWide(utf8); };
  return IsPlainDbIdentifier(name(m_table)) && IsPlainDbIdentifier(name(m_keyColumn)) &&
         IsPlainDbIdentifier(name(m_valueColumn));
}

// File, key, table, columns and interval come from the first point alone; the other points differ
// by their param6 row key. Returns false before any thread starts when a parameter, a name or the
// file fails its check.
bool CSqliteCtrl::Init() {
  try {
    std::vector<DataPointEntry> points = GetPointList();
    if (points.empty()) return false;
    {
      Project::Tools::ScopedLock lock(m_valueLock);
      // Values cached by an earlier Init must not reach the new points.
      m_cache.clear();
    }
    const DataPointEntry& first = points.front();
    m_path = platform::text::WideToUtf8(first.param1);
    m_key = platform::text::WideToUtf8(first.param2);
    m_table = platform::text::WideToUtf8(first.param3);
    m_keyColumn = platform::text::WideToUtf8(first.param4);
    m_valueColumn = platform::text::WideToUtf8(first.param5);
    if (!first.param7.empty()) m_interval = platform::text::WideToInt(first.param7);
    if (m_path.empty() || m_table.empty() || m_keyColumn.empty() || m_valueColumn.empty()) {
      PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") Param is not valid.\r\n", false);
      return false;
    }
    // Table and column names cannot be bound as statement parameters; they become part of the SQL
    // text, hence the check here and the quoting below.
    if (!ValidNames()) {
      PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") table(" + first.param3 + L") or column(" +
                   first.param4 + L", " + first.param5 + L") is not a plain name.\r\n",
               false);
      return false;
    }
    QuoteDbIdentifier(first.param3, SqlDialect::Sqlite, m_quotedTable);
    QuoteDbIdentifier(first.param4, SqlDialect::Sqlite, m_quotedKey);
    QuoteDbIdentifier(first.param5, SqlDialect::Sqlite, m_quotedValue);
    if (!FileExists(first.param1)) {
      PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") File is not exist.\r\n", false);
      return false;
    }
    // The path, names and interval are written without a lock, so they must be complete before the
    // threads that read them start.
    const bool value = m_valueThread.Start([this] { ThreadUpdateValueFunc(this); });
    const bool point = m_pointThread.Start([this] { ThreadUpdatePointFunc(this); });
    return value && point;
  } catch (const std::exception&) {
    return false;
  }
}

int CSqliteCtrl::ThreadUpdateValueFunc(CSqliteCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_valueThread.StopRequested()) {
    engine->UpdateValue();
    // The interval is slept in steps of m_secondMs, so that a stop is noticed between them: 5
    // gives five steps, and 0 or a negative number still gives one.
    const int pauses = std::max(engine->m_interval, 1);
    for (int i = 0; i < pauses; ++i) {
      if (!engine->m_valueThread.SleepFor(engine->m_secondMs) || engine->m_exit) return 0;
    }
  }
  return 0;
}

int CSqliteCtrl::ThreadUpdatePointFunc(CSqliteCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_pointThread.StopRequested()) {
    engine->UpdatePoint();
    if (!engine->m_pointThread.SleepFor(engine->m_pointMs)) break;
  }
  return 0;
}

void CSqliteCtrl::UpdateValue() {
  Project::Tools::ScopedLock lock(m_valueLock);
  try {
    {
      // The time has its own lock, so GetValueSet need not wait for m_valueLock, which is held for
      // the whole file read.
      std::lock_guard<std::mutex> time(m_readTimeLock);
      m_lastRead = platform::time::LocalNow();
    }
    // Opening creates a missing file: a file that has gone is a failed read, never a new file.
    bool opened = false;
    if (FileExists(platform::text::Utf8ToWide(m_path))) {
      CSqliteAcess file(m_path, m_key);
      opened = file.GetOpenState();
      if (opened) {
        WaitWhileLocked(file);
        if (file.SqlQuery("select " + m_quotedKey + "," + m_quotedValue + " from " + m_quotedTable) == 0) {
          while (file.SqlStep() == kSqliteRow) {
            const char* key = file.getColumn_Text(0);
            const char* value = file.getColumn_Text(1);
            // Rows are merged into the cache: a NULL becomes empty text, the last of several rows
            // with the same key wins, and a key no longer in the table keeps its last value.
            m_cache[platform::text::Utf8ToWide(key ? key : "")] = platform::text::Utf8ToWide(value ? value : "");
          }
        }
        file.SqlFinalize();
        file.CloseDataBase();
      }
    }
    if (!opened) PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") Query Failed.\r\n", false);
  } catch (const std::exception&) {
  }
}

void CSqliteCtrl::UpdatePoint() {
  try {
    Project::Tools::ScopedLock values(m_valueLock);
    Project::Tools::ScopedLock points(m_pointLock);
    for (DataPointEntry& point : m_points) {
      auto it = m_cache.find(point.param6);
      // A point whose key is not in the cache keeps the text it has.
      if (it != m_cache.end()) point.SetValueText(it->second);
    }
  } catch (const std::exception&) {
  }
}

// Appends to what the caller passes in. After the points comes one entry with the read time, named
// for example time_update_sqlite2 for index 2; without points nothing is added.
void CSqliteCtrl::GetValueSet(ValueSet& values) {
  Project::Tools::ScopedLock lock(m_pointLock);
  if (m_points.empty()) return;
  for (const DataPointEntry& point : m_points) values.emplace_back(point.name, point.valueText);
  SystemTime lastRead;
  {
    std::lock_guard<std::mutex> time(m_readTimeLock);
    lastRead = m_lastRead;
  }
  values.emplace_back(L"time_update_sqlite" + EngineNumber(m_index), SystemTimeToWideText(lastRead));
}

// Writes to the file and the cache, not to the point: with "1" stored and "2" set, the point shows
// "2" after the next UpdatePoint. A value equal to the point's text leaves the file untouched.
bool CSqliteCtrl::SetValue(const std::wstring& name, const std::wstring& value) {
  try {
    std::wstring row;
    bool unchanged = false;
    {
      // Released before m_valueLock is taken below; holding both in this order could deadlock with
      // UpdatePoint, which takes them the other way round.
      Project::Tools::ScopedLock lock(m_pointLock);
      auto it = std::find_if(m_points.begin(), m_points.end(), [&](const DataPointEntry& p) { return p.name == name; });
      if (it == m_points.end()) return false;
      row = it->param6;
      unchanged = it->valueText == value;
    }
    Project::Tools::ScopedLock lock(m_valueLock);
    if (!unchanged) {
      // The quoted table name is still empty until Init has accepted the names.
      if (m_quotedTable.empty() || !FileExists(platform::text::Utf8ToWide(m_path))) {
        PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") Query Failed.\r\n", false);
        return false;
      }
      CSqliteAcess file(m_path, m_key);
      if (!file.GetOpenState()) {
        PrintLog(L"ERROR: Sqlite Engine(" + EngineNumber(m_index) + L") Query Failed.\r\n", false);
        return false;
      }
      WaitWhileLocked(file);
      int code = file.SqlQuery("update " + m_quotedTable + " set " + m_quotedValue + " =? where " + m_quotedKey +
                               "= ?;");
      if (code == 0) {
        // Bound in the order of the question marks: 1 is the new value, 2 the row key. Quotes
        // inside either text therefore cannot alter the statement.
        file.SqlBind_Text(platform::text::WideToUtf8(value), 1);
        file.SqlBind_Text(platform::text::WideToUtf8(row), 2);
        code = file.SqlStep();
      }
      // Fetched before finalizing and closing, since the message belongs to the open connection.
      const std::string reason = file.GetLastErrorText();
      file.SqlFinalize();
      file.CloseDataBase();
      // Done means that the update ran to its end, not that a row had this key.
      if (code != kSqliteDone) {
        platform::console::WriteNarrow("Execute sql failed with error code:" + std::to_string(code) +
                                       ", wrong reasons" + reason + "\n");
        return false;
      }
    }
    // Without this the next UpdatePoint would copy the old value back until the file is read
    // again.
    m_cache[row] = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Ends this thread alone: m_exit stays unset, so the point thread goes on copying.
void CSqliteCtrl::TerminateUpdateValueThread() {
  m_valueThread.RequestStop();
  m_valueThread.Join();
}

void CSqliteCtrl::TerminateUpdatePointThread() {
  m_pointThread.RequestStop();
  m_pointThread.Join();
}

// Both threads are told to stop before either is waited for, so their last turns run out side by
// side.
bool CSqliteCtrl::Exit() {
  m_exit = true;
  m_valueThread.RequestStop();
  m_pointThread.RequestStop();
  m_valueThread.Join();
  m_pointThread.Join();
  return true;
}
