/*
 * Reads strategy libraries and their parameter bindings from an SQLite project file, loads them
 * and spreads them over logic threads. ReadDLLfromDB makes a host for each accepted row and writes
 * its library to disk, LoadDllDetails loads those libraries, and InitRelationships then groups the
 * hosts by thread name, creates their bindings and builds the pipelines. Hosts and threads stay in
 * m_dlls and m_threads until UnloadAll, which spares those of an abandoned thread. The methods
 * that touch the store open a connection of their own with the project key. The reload and update
 * methods replace the strategy inside an existing host, so pointers held by threads and bindings
 * stay valid.
 */
#include "logicengine/logic/logic_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/dataaccess/sqlite_access.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/json/guarded_json.h"

#include <json/json.h>

namespace qorlogic {

namespace {

using platform::text::Cp936ToWide;
using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToCp936;
using platform::text::WideToUtf8;

// SQLITE_OK, SQLITE_ROW and SQLITE_DONE by value, compared with what the database wrapper returns.
constexpr int kSqliteOk = 0;
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;
// mkstemp creates its file readable by the owner only; this mode lets other users read the library
// too.
constexpr mode_t kLibraryMode = 0644;

// list_dllstore columns by position.
enum DllColumn {
  // Positions count from 0 in the result of select *, so they depend on the column order of the
  // table. ImportDll writes by column name instead: version, description, file name and thread
  // name go to unitproperty01 to unitproperty04.
  kColName = 1,
  kColImportTime = 2,
  kColAuthor = 3,
  kColPeriod = 4,
  kColContent = 5,
  kColVersion = 7,
  kColDescription = 8,
  kColFileName = 9,
  kColThread = 10,
};
// Read for output rows only and appended behind the four text columns, which makes it index 4 of
// the row, where MakeBinding looks for it.
constexpr int kOutputPermitColumn = 6;
constexpr int kParameterTextColumns = 4;

void Print(const std::wstring& text) { platform::console::Write(text); }

// An SQL string literal of the bytes, single quotes doubled.
std::string Quote(const std::string& bytes) {
  // The text it's becomes 'it''s'. Callers convert the encoding first. Going byte by byte also
  // works for code page 936, whose second bytes start at 0x40 and so never look like a quote.
  std::string out = "'";
  for (char c : bytes) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string Ansi(const std::wstring& text) { return WideToCp936(text); }

// A period as text with six significant digits.
std::string PeriodText(double period) { return platform::text::Format("%g", period); }

std::string OpenKey() { return settings::Install().projectKey; }

// The text of a column from code page 936; present false for SQL NULL.
std::wstring ColumnText(CSqliteAcess& file, int column, bool* present = nullptr) {
  const char* text = file.getColumn_Text(column);
  if (present) *present = text != nullptr;
  if (!text) return {};
  // The text is fetched before its byte count, because in SQLite fetching it may convert the value
  // and change the length. Using the count keeps embedded zero characters, which IsPlainFileName
  // looks for.
  return Cp936ToWide(std::string(text, static_cast<size_t>(file.getColumn_Bytes(column))));
}

// The row data of one list_dllstore row, read as the store reads it.
struct DllRow {
  std::wstring name;
  std::wstring importTime;
  std::wstring author;
  std::wstring version;
  std::wstring description;
  std::wstring fileName;
  std::wstring threadName = L"default";
  double period = 0;
  // Points into the statement's current row, so the bytes have to be used before the next SqlStep
  // or SqlFinalize.
  const void* content = nullptr;
  int size = 0;
};

DllRow ReadRow(CSqliteAcess& file) {
  DllRow row;
  row.name = ColumnText(file, kColName);
  row.importTime = ColumnText(file, kColImportTime);
  row.author = ColumnText(file, kColAuthor);
  row.version = ColumnText(file, kColVersion);
  row.description = ColumnText(file, kColDescription);
  row.fileName = ColumnText(file, kColFileName);
  bool present = false;
  std::wstring thread = ColumnText(file, kColThread, &present);
  // SQL NULL keeps the preset name, and an empty text is turned into it on the next line, so a row
  // always names a thread.
  if (present) row.threadName = thread;
  if (row.threadName.empty()) row.threadName = L"default";
  row.period = file.getColumn_Double(kColPeriod);
  row.content = file.getColumn_Blob(kColContent);
  row.size = file.getColumn_Bytes(kColContent);
  return row;
}

// Copies the row's descriptive data only. The library itself reaches the host through
// SaveMemToFile, which sets its path.
void ApplyRow(CDLLObject& host, const DllRow& row) {
  host.SetDllName(row.name);
  host.SetAuthor(row.author);
  host.SetImportTime(row.importTime);
  host.m_period = row.period;
  host.m_status = 0;
  host.m_version = row.version;
  host.m_description = row.description;
  host.SetThreadName(row.threadName);
  // The store keeps the name without its ending: foo is shown as foo.dll here, and ImportDll cuts
  // the ending off again.
  host.SetFileName(row.fileName + L".dll");
}

// A name that stays one file inside its folder.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The length 3 is given explicitly because the zero character is one of those refused; without
  // it the set would end before that character. So a.b passes and a/b does not.
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

std::wstring NowText() {
  SystemTime now = platform::time::LocalNow();
  return FormatW(L"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                 now.wSecond);
}

// The strategy object of a host, exited and destroyed, its library freed; row data and bindings stay.
void DropStrategy(CDLLObject& host) { host.FreeDll(); }

}  // namespace

// Only keeps its arguments; the store is not opened before a method needs it. The context is
// passed to the strategies after they are loaded.
CLogicManager::CLogicManager(std::wstring projectPath, void* context, std::vector<std::wstring> prefixes,
                             std::vector<std::wstring> excludedPrefixes)
    : m_projectPath(std::move(projectPath)),
      m_prefixes(std::move(prefixes)),
      m_excludedPrefixes(std::move(excludedPrefixes)),
      m_context(context) {}

// Does not call UnloadAll, which is what frees the hosts, the threads and the schedule, so the
// owner has to call that first.
CLogicManager::~CLogicManager() = default;

void CLogicManager::Report(const std::wstring& text) {
  if (!m_consoleOnly) WriteErrorLog(text);
}

// ---------------------------------------------------------------- reading the store

bool CLogicManager::ReadDLLfromDB(const std::wstring& projectPath) {
  CSqliteAcess file(WideToUtf8(projectPath), OpenKey());
  if (!file.GetOpenState()) {
    Report(L"Sqlite GetOpenState return FALSE.\r\n");
    return false;
  }
  std::string sql = "select * from list_dllstore";
  // Without prefixes all rows are read. The prefixes A and B give the condition unitproperty04
  // like 'A%' or unitproperty04 like 'B%'.
  if (!m_prefixes.empty()) {
    sql += " where ";
    for (size_t i = 0; i < m_prefixes.size(); ++i) {
      if (i > 0) sql += " or ";
      // The prefix condition is compared in UTF-8.
      sql += "unitproperty04 like " + Quote(WideToUtf8(m_prefixes[i]) + "%");
    }
  }
  // The order by name fixes the order of m_dlls, and with it the order in which InitRelationships
  // creates and numbers the threads.
  sql += " order by DllName;";
  if (file.SqlQuery(sql) != kSqliteOk) {
    Report(L"ERROR SqlQuery Return not SQLITE_OK when select * from list_dllstore where unitproperty04 like...\r\n");
    return false;
  }
  while (file.SqlStep() == kSqliteRow) {
    DllRow row = ReadRow(file);
    Report(L"ReadDLLfromDB logic found: " + row.name + L"\r\n");
    // Exclusion is tested first, so a thread name matching both lists is left out.
    if (MatchesAnyPrefix(row.threadName, m_excludedPrefixes)) continue;
    // Tested again on the decoded name because the SQL condition is wider: LIKE ignores the case
    // of ASCII letters by default and takes % and _ inside a prefix as wildcards.
    if (!m_prefixes.empty() && !MatchesAnyPrefix(row.threadName, m_prefixes)) continue;
    if (row.name.find(L"[Thread:") != std::wstring::npos) {
      Print(FormatW(L"ERROR: Read One Logic(name:%ls) but is destroyed!!!!\r\n", row.name.c_str()));
      continue;
    }
    // The host goes into m_dlls before its library is written, so a strategy whose file could not
    // be saved is still listed.
    auto* host = new CDLLObject(m_access);
    ApplyRow(*host, row);
    m_dlls.push_back(host);
    // A library not written out leaves the path empty; the load then fails.
    if (row.content && row.size > 0) SaveMemToFile(row.content, host, row.size, row.name);
  }
  file.SqlFinalize();
  return true;
}

// Refreshes an existing host in place, so pointers to it stay valid. The caller frees the old
// library first and loads the new one afterwards.
bool CLogicManager::ReadDllByName(const std::wstring& projectPath, CDLLObject* host) {
  if (!host || host->GetDllName().empty()) return false;
  CSqliteAcess file(WideToUtf8(projectPath), OpenKey());
  if (!file.GetOpenState()) return false;
  // The name condition is compared in UTF-8.
  if (file.SqlQuery("select * from list_dllstore where DllName = " + Quote(WideToUtf8(host->GetDllName())) + ";") !=
      kSqliteOk) {
    return false;
  }
  if (file.SqlStep() != kSqliteRow) return false;
  DllRow row = ReadRow(file);
  ApplyRow(*host, row);
  // A false result can come after the row data has already been replaced: ApplyRow has run by
  // then, and only writing the library failed. SaveMemToFile must run before SqlFinalize, which
  // ends the life of the blob.
  bool saved = row.content && row.size > 0 && SaveMemToFile(row.content, host, row.size, row.name);
  file.SqlFinalize();
  return saved;
}

bool CLogicManager::SaveMemToFile(const void* content, CDLLObject* host, int size, const std::wstring& dllName) {
  // In console-only mode WriteErrorLog returns without writing, so the message is printed instead.
  auto report = [this](const std::wstring& text) {
    if (m_consoleOnly) {
      Print(text);
    } else {
      WriteErrorLog(text);
    }
  };
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/importdll";
  if (!CreateFolderIfMissing(folder)) {
    report(L"ERROR: SaveMemToFile CreateFolder failed.\r\n");
    return false;
  }
  // The name comes from the store and becomes part of a path. Refusing separators and dot names
  // keeps the file inside the importdll folder.
  if (!IsPlainFileName(dllName)) {
    std::wstring shown = dllName;
    // Zero characters are shown as question marks so that the message is not cut short at the
    // first one.
    std::replace(shown.begin(), shown.end(), L'\0', L'?');
    report(L"ERROR: SaveMemToFile refused the file name(" + shown + L").\r\n");
    return false;
  }
  std::wstring path = folder + L"/" + dllName;
  const std::string target = WideToUtf8(path);

  // The library goes into a file of its own and replaces the target in one rename: a loaded library
  // keeps its file, and no reader sees a half-written one.
  std::string temporary = WideToUtf8(folder) + "/.import-XXXXXX";
  // mkstemp replaces the X characters in the string itself, so it needs a writable buffer, and
  // later steps use the changed name. The file lies in the target's folder because rename cannot
  // move a file to another file system.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    host->SetDllPath(path);
    report(L"ERROR: SaveMemToFile _wfopen_s failed.\r\n");
    return false;
  }
  ::fchmod(fd, kLibraryMode);
  const auto* bytes = static_cast<const char*>(content);
  // A negative size counts as zero bytes.
  size_t left = size > 0 ? static_cast<size_t>(size) : 0;
  bool written = true;
  // One write may take fewer bytes than asked: with 10000 left and 4096 taken, the loop goes on
  // with the remaining 5904.
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n <= 0) {
      written = false;
      break;
    }
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  // Some write errors are only reported when the file is closed, so the result of close counts as
  // well.
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temporary.c_str());
    host->SetDllPath(path);
    report(L"ERROR: SaveMemToFile _wfopen_s failed.\r\n");
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    report(FormatW(L"ERROR: SaveMemToFile DeleteFile(%ls) failed.\r\n", path.c_str()));
    return false;
  }
  host->SetDllPath(path);
  return true;
}

// Needs the paths that ReadDLLfromDB sets through SaveMemToFile. The first load that fails ends
// the run, and the hosts after it stay unloaded; blocked hosts are passed over and do not count as
// failures.
bool CLogicManager::LoadDllDetails() {
  for (CDLLObject* host : m_dlls) {
    // A strategy that ended the process before with this library and these parameters: its code is
    // not run at all, not even its entry point.
    if (host->IsBlocked()) continue;
    WriteErrorLog(FormatW(L"Loading %ls.\r\n", host->GetDllName().c_str()));
    if (!host->Load(host->GetDllPath())) {
      WriteErrorLog(FormatW(L"ERROR In Loading %ls, Load Failed!!!\r\n", host->GetDllName().c_str()));
      return false;
    }
    std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
    if (CLogicBase* logic = host->GetLogic()) {
      // An exception from SetContext is swallowed: the strategy stays loaded and the next host is
      // taken.
      try {
        logic->SetContext(m_context);
      } catch (...) {
      }
    }
  }
  return true;
}

// With a null name it reads the bindings of all strategies in one pass, otherwise those of one. A
// store that cannot be opened or queried gives an empty map, just as a store without bindings
// does.
std::map<std::wstring, CLogicManager::ParameterLines> CLogicManager::ReadParameterLines(const std::wstring* dllName) {
  std::map<std::wstring, ParameterLines> lines;
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  if (!file.GetOpenState()) return lines;
  std::string sql = "select * from list_paramterConfig";
  if (dllName) sql += " where DllName = " + Quote(Ansi(*dllName));
  if (file.SqlQuery(sql + ";") != kSqliteOk) return lines;
  const int columns = file.getColumn_Count();
  constexpr int kDirectionColumn = 4;
  constexpr int kNameColumn = 5;
  while (file.SqlStep() == kSqliteRow) {
    // A table too narrow to hold the strategy name gives no lines at all.
    if (columns <= kNameColumn) break;
    const int direction = file.getColumn_Int(kDirectionColumn);
    // Only the two known directions go on, because the value is used below as an index into
    // ParameterLines.
    if (direction != kParameterInput && direction != kParameterOutput) continue;
    std::string line;
    for (int c : {0, 1, 2, 3, kOutputPermitColumn}) {
      if (c < columns) line += WideToUtf8(ColumnText(file, c));
      // Added for an absent column too, so that fields keep their places: ab followed by c gives
      // another line than a followed by bc.
      line += '\x1f';
    }
    lines[ColumnText(file, kNameColumn)][static_cast<size_t>(direction)].push_back(std::move(line));
  }
  file.SqlFinalize();
  return lines;
}

std::string CLogicManager::Fingerprint(const CDLLObject& host, const ParameterLines& parameters) {
  std::string library;
  // An empty fingerprint means that the host has no library path or that its file could not be
  // read.
  if (host.GetDllPath().empty() || !platform::files::ReadWholeFile(WideToUtf8(host.GetDllPath()), library)) return {};
  // FNV-1a over the library, then the parameter rows of each direction in a fixed order.
  uint64_t hash = 14695981039346656037ull;
  // The end byte is hashed after each item, so moving bytes from one item to the next changes the
  // result. The multiplication wraps at 64 bits, as the hash intends.
  const auto add = [&hash](const std::string& bytes, char end) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ static_cast<unsigned char>(end)) * 1099511628211ull;
  };
  add(library, '\x1e');
  // Each list is copied and then sorted, so the order in which the database returns the rows has
  // no influence and the caller's lists stay as they were.
  for (std::vector<std::string> lines : parameters) {
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) add(line, '\x1e');
    // Closes one direction, so the same line gives another result as an input than as an output.
    add(std::string(), '\x1d');
  }
  // Always 16 digits, with leading zeros: 0x1f becomes 000000000000001f.
  return platform::text::Format("%016llx", static_cast<unsigned long long>(hash));
}

std::string CLogicManager::Fingerprint(const CDLLObject& host) {
  const std::wstring name = host.GetDllName();
  std::map<std::wstring, ParameterLines> lines = ReadParameterLines(&name);
  // A strategy without bindings gets empty lists from the map, and its library alone decides the
  // fingerprint.
  return Fingerprint(host, lines[name]);
}

// Reads the parameter table once for all hosts. The library files must already be on disk, so this
// belongs after ReadDLLfromDB.
void CLogicManager::SetFingerprints() {
  std::map<std::wstring, ParameterLines> lines = ReadParameterLines(nullptr);
  for (CDLLObject* host : m_dlls) host->SetFingerprint(Fingerprint(*host, lines[host->GetDllName()]));
}

bool CLogicManager::ReadParameterRows(ParameterRows& rows, const std::wstring& dllName, int direction) {
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  if (!file.GetOpenState()) {
    Report(direction == kParameterInput ? L"GetInputParameterfromDB Sqlite GetOpenState return FALSE.\r\n"
                                        : L"GetOutputParameterfromDB Sqlite GetOpenState return FALSE.\r\n");
    return false;
  }
  const std::string sql = "select * from list_paramterConfig where INorOut = " + std::to_string(direction) +
                          " and DllName = " + Quote(Ansi(dllName)) + ";";
  if (file.SqlQuery(sql) != kSqliteOk) return false;
  // Cleared only after the query has succeeded, so a failure leaves the caller's rows untouched.
  // It also lets LoadDllThreadRelationship use one list for both directions.
  rows.clear();
  const int columns = file.getColumn_Count();
  while (file.SqlStep() == kSqliteRow) {
    std::vector<std::wstring> row;
    // Columns the table does not have become empty texts, so a row always has these four entries,
    // and an output row has a fifth.
    for (int c = 0; c < kParameterTextColumns; ++c) row.push_back(c < columns ? ColumnText(file, c) : L"");
    if (direction == kParameterOutput) {
      row.push_back(kOutputPermitColumn < columns ? ColumnText(file, kOutputPermitColumn) : L"");
    }
    rows.push_back(std::move(row));
  }
  file.SqlFinalize();
  return true;
}

bool CLogicManager::GetInputParameterfromDB(ParameterRows& rows, const std::wstring& dllName) {
  return ReadParameterRows(rows, dllName, kParameterInput);
}

bool CLogicManager::GetOutputParameterfromDB(ParameterRows& rows, const std::wstring& dllName) {
  return ReadParameterRows(rows, dllName, kParameterOutput);
}

// Returns an empty text when the store cannot be opened, the query fails or no row has the name;
// callers cannot tell these cases apart. With several rows of the same name the last one read
// wins.
std::wstring CLogicManager::ReadLocalConfig(const std::wstring& name) {
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  std::wstring content;
  if (!file.GetOpenState()) return content;
  if (file.SqlQuery("select content from local_config where name = " + Quote(Ansi(name)) + ";") != kSqliteOk) {
    return content;
  }
  while (file.SqlStep() == kSqliteRow) content = ColumnText(file, 0);
  file.SqlFinalize();
  return content;
}

// ---------------------------------------------------------------- writing the store

bool CLogicManager::ImportDllFile(CDLLObject* host, const std::wstring& path) {
  std::string content;
  if (!host || !platform::files::ReadWholeFile(WideToUtf8(path), content)) return false;
  return ImportDll(host, content.data(), static_cast<int>(content.size()));
}

// Replaces the stored row of the host's name with the host's current data and the given bytes.
// Only the store changes; the library on disk and the loaded strategy follow when ReadDllByName
// and Load are called.
bool CLogicManager::ImportDll(CDLLObject* host, const void* content, int size) {
  if (!host) return false;
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  if (!file.GetOpenState()) {
    Print(L"ERROR: Open S3DB File Failed!\r\n");
    return false;
  }
  std::wstring fileName = host->GetFileName();
  // Cuts the ending that ApplyRow adds: foo.dll is stored as foo. A name that starts with .dll is
  // kept whole, so the stored name does not become empty.
  size_t dll = fileName.find(L".dll");
  if (dll != std::wstring::npos && dll > 0) fileName.resize(dll);

  // Delete and insert share one transaction, so a failed insert leaves the earlier row in the
  // store.
  if (file.BeginTransaction() != kSqliteOk) return false;
  // Deleting nothing also counts as success in SQLite, which lets a strategy be imported for the
  // first time.
  bool stored = file.SqlExe("delete from list_dllstore where DllName = " + Quote(Ansi(host->GetDllName())) + ";") ==
                kSqliteOk;
  // The texts go in as quoted literals, while the library is bound to the single question mark,
  // since arbitrary bytes cannot be written as a text literal.
  const std::string insert =
      "insert into list_dllstore (id, DllName, importtime, author, periodicity, dllcontent, runstatus, "
      "unitproperty01, unitproperty02, unitproperty03, unitproperty04, unitproperty05) values (1, " +
      Quote(Ansi(host->GetDllName())) + ", " + Quote(Ansi(host->GetImportTime())) + ", " +
      Quote(Ansi(host->GetAuthor())) + ", " + Quote(PeriodText(host->m_period)) + ", ?, 1, " +
      Quote(Ansi(host->m_version)) + ", " + Quote(Ansi(host->m_description)) + ", " + Quote(Ansi(fileName)) + ", " +
      Quote(Ansi(host->GetThreadName())) + ", '');";
  if (stored) {
    stored = false;
    const int prepared = file.SqlQuery(insert);
    if (prepared == kSqliteOk) {
      file.SqlBind_Blob(content, 1, size);
      const int code = file.SqlStep();
      // An insert returns no rows, so success is the done code and not the row code.
      stored = code == kSqliteDone;
      if (!stored) {
        Print(FormatW(L"Execute sql failed with error code:% d, wrong reasons%ls\n", code,
                      Utf8ToWide(file.GetLastErrorText()).c_str()));
      }
    } else {
      Print(FormatW(L"Execute sql failed with error code:% d, wrong reasons%ls\n", prepared,
                    Utf8ToWide(file.GetLastErrorText()).c_str()));
    }
    file.SqlFinalize();
  }
  if (stored) {
    stored = file.CommitTransaction() == kSqliteOk;
    // A commit that fails, for instance because the database is busy, can leave the transaction
    // open, so it is rolled back explicitly.
    if (!stored) file.RollbackTransaction();
  } else {
    file.RollbackTransaction();
  }
  return stored;
}

// Changes the stored row only. A pipeline that is already built gets its new period through
// SetLogicPeriod.
bool CLogicManager::UpdateDllSetting(const std::wstring& dllName, double period) {
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  if (file.GetOpenState()) {
    file.SqlExe("update list_dllstore set periodicity = " + Quote(PeriodText(period)) +
                ", runstatus = 0 where DllName = " + Quote(Ansi(dllName)) + ";");
  }
  return true;
}

bool CLogicManager::UpdateParameter(int direction, const std::wstring& dllName, const std::wstring& parameterName,
                                    const std::wstring& value, const std::wstring& type) {
  CSqliteAcess file(WideToUtf8(m_projectPath), OpenKey());
  if (!file.GetOpenState()) return false;
  file.BeginTransaction();
  // A binding's name is matched against vname and its value is kept in pname, the columns that
  // MakeBinding receives as entries 0 and 1.
  const bool updated = file.SqlExe("update list_paramterConfig set pname = " + Quote(Ansi(value)) +
                                   ", ptype = " + Quote(Ansi(type)) + " where vname = " + Quote(Ansi(parameterName)) +
                                   " and DllName = " + Quote(Ansi(dllName)) +
                                   " and INorOut = " + std::to_string(direction) + ";") == kSqliteOk;
  const bool committed = file.CommitTransaction() == kSqliteOk;
  if (!committed || !updated) Print(L"Edit Dll Fails!\r\n");
  return updated;
}

// ---------------------------------------------------------------- reloads

bool CLogicManager::ReloadLogic(const std::wstring& fileName) {
  // Several hosts may share a file name, and each match is reloaded in turn. The first failure
  // ends the loop, and no match at all counts as success.
  for (CDLLObject* host : m_dlls) {
    Print(FormatW(L"Reload Logic: Compare %ls====%ls\r\n", host->GetFileName().c_str(), fileName.c_str()));
    if (host->GetFileName() != fileName) continue;
    Print(FormatW(L"Reload Logic: Unload %ls\r\n", host->GetDllName().c_str()));
    // The old strategy is dropped before the host is refilled, so a failure in the steps below
    // leaves the host without a loaded strategy.
    DropStrategy(*host);
    Print(FormatW(L"Reload Logic: Reload File from 4db %ls\r\n", host->GetDllName().c_str()));
    if (!ReadDllByName(m_projectPath, host)) {
      Print(L"Reload Logic: Reload File Failed\r\n");
      return false;
    }
    Print(L"Reload Logic: Reload File Successfully\r\n");
    if (!host->Load(host->GetDllPath())) {
      Print(L"Reload Logic: Reload All Content Failed\r\n");
      return false;
    }
    Print(L"Reload Logic: Reload All Content Successfully\r\n");
  }
  return true;
}

// With save set, the new library is imported into the store first and then read back from there;
// without it, the stored library is simply loaded again.
bool CLogicManager::UpdateLogicDll(const std::wstring& fileName, const std::wstring& newLibraryPath, bool save) {
  for (CDLLObject* host : m_dlls) {
    if (host->GetFileName() != fileName) continue;
    DropStrategy(*host);
    // A failed import still reloads the stored (old) library, but the replacement reports failure.
    bool imported = !save || ImportDllFile(host, newLibraryPath);
    if (!ReadDllByName(m_projectPath, host)) return false;
    if (!host->Load(host->GetDllPath())) return false;
    std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
    if (CLogicBase* logic = host->GetLogic()) {
      CStrategyCall call(*host);
      // An exception from Reset is ignored, and the new strategy stays loaded.
      try {
        logic->Reset();
      } catch (...) {
      }
    }
    if (!imported) return false;
  }
  return true;
}

// Returns the first host of that exact name, or null. MakeBinding passes a null on as the source
// of a link.
CDLLObject* CLogicManager::FindDllByName(const std::wstring& dllName) {
  for (CDLLObject* host : m_dlls) {
    if (host->GetDllName() == dllName) return host;
  }
  return nullptr;
}

// Appends to the list without clearing it, and returns true even when nothing matched.
bool CLogicManager::FindDllsByFileName(const std::wstring& fileName, std::vector<CDLLObject*>& list) {
  for (CDLLObject* host : m_dlls) {
    if (host->GetFileName() == fileName) list.push_back(host);
  }
  return true;
}

// ---------------------------------------------------------------- schedule worker, log, unload

void CLogicManager::StartSystemSchedule() {
  // A second call keeps the running schedule; UnloadAll stops and deletes it.
  if (m_schedule) return;
  std::map<std::wstring, std::wstring> defines;
  const std::string text = WideToUtf8(ReadLocalConfig(L"system_time_define"));
  Json::Value root;
  // Only null and object roots are accepted, because getMemberNames of JsonCpp is not meant for
  // other kinds of value.
  if (!text.empty() && platform::json::Parse(text, root) && (root.isNull() || root.isObject())) {
    for (const std::string& member : root.getMemberNames()) {
      const Json::Value& entry = root[member];
      std::wstring point;
      // The text {"open": {"point": "09:00"}} maps open to 09:00. An entry without a text point
      // keeps its name and gets an empty one.
      if (entry.isObject() && entry.isMember("point") && entry["point"].isString()) {
        point = Utf8ToWide(entry["point"].asString());
      }
      defines[Utf8ToWide(member)] = point;
    }
  }
  // The calendar is started even when the setting is absent or cannot be parsed; it then receives
  // no definitions.
  m_schedule = new ScheduleCalendar(m_access, std::move(defines));
  m_schedule->Start();
}

void CLogicManager::WriteErrorLog(const std::wstring& text) {
  if (m_consoleOnly) return;
  try {
    // Worked out at the first message and kept: a program file engine.exe gives engine, and its
    // log files start with engine_err_.
    if (m_baseName.empty()) {
      std::wstring name = GetProgramFileName();
      size_t exe = name.find(L".exe");
      m_baseName = exe == std::wstring::npos ? name : name.substr(0, exe);
    }
    std::wstring folder;
    GetModuleDirectory(folder);
    folder += L"/log";
    if (!CreateFolderIfMissing(folder)) return;
    SystemTime now = platform::time::LocalNow();
    std::wstring path = FormatW(L"%ls/%ls_err_%d_%02d_%02d.log", folder.c_str(), m_baseName.c_str(), now.wYear,
                                now.wMonth, now.wDay);
    platform::files::AppendLineCp936(WideToUtf8(path), NowText() + L"    " + text);
  } catch (...) {
    // The error log never fails its caller.
  }
}

// The threads must have been stopped before: StopThread is what marks a thread as abandoned, and a
// body still running would use hosts deleted here.
bool CLogicManager::UnloadAll() {
  bool result = true;
  // A thread given up in a strategy call may still come back into its pipelines and strategies:
  // they stay, loaded and unfreed, for the rest of the process.
  std::set<CDLLObject*> kept;
  for (CLogicDllThread* thread : m_threads) {
    if (thread->IsAbandoned()) kept.insert(thread->GetDlls().begin(), thread->GetDlls().end());
  }
  // All hosts are unloaded before the first one is deleted, because a link binding of one host may
  // point to another.
  for (CDLLObject* host : m_dlls) {
    if (kept.count(host) == 0 && !host->Unload()) result = false;
  }
  for (CDLLObject* host : m_dlls) {
    if (kept.count(host) == 0) delete host;
  }
  m_dlls.clear();
  for (CLogicDllThread* thread : m_threads) {
    if (thread->IsAbandoned()) {
      // An abandoned thread is deliberately not deleted, and the false result tells the caller
      // that something remains in memory.
      result = false;
    } else {
      delete thread;
    }
  }
  m_threads.clear();
  // Only the pointer is given up here; nothing is deleted through it.
  m_access = nullptr;
  if (m_schedule) {
    m_schedule->Stop();
    delete m_schedule;
    m_schedule = nullptr;
  }
  return result;
}

// ---------------------------------------------------------------- assembly

bool CLogicManager::InitRelationships() {
  // A thread is created when the first host names it, and later hosts of that name join it. The
  // hosts have to be loaded by now, because CLogicDllThread::AddDll tells a loaded strategy its
  // thread name.
  for (CDLLObject* host : m_dlls) {
    CLogicDllThread* thread = FindThreadByName(host->GetThreadName());
    if (!thread) {
      thread = new CLogicDllThread(host->GetThreadName());
      m_threads.push_back(thread);
    }
    thread->AddDll(host);
  }
  // A second loop, since each thread is told the total, which is known only once all hosts are
  // placed. The numbers start at 1, so the second of three threads logs itself as 02::3 and its
  // name.
  const int count = static_cast<int>(m_threads.size());
  for (int i = 0; i < count; ++i) {
    CLogicDllThread* thread = m_threads[static_cast<size_t>(i)];
    if (!LoadDllThreadRelationship(thread)) {
      WriteErrorLog(L"InitRelationships::LoadDllThreadRelationship Failed, quit");
      return false;
    }
    // Leaves the thread ready but not running; StartThread is left to the caller.
    thread->AddPipeline();
    thread->m_threadNumber = i + 1;
    thread->m_threadCount = count;
  }
  return true;
}

namespace {

// Chooses the kind of binding from the type text and returns a new object, which
// LoadDllThreadRelationship hands straight to the host.
CLogicParameter* MakeBinding(CLogicManager& store, const std::vector<std::wstring>& row, int direction,
                             CLogicDataAccess* access) {
  // An entry beyond the end of the row reads as an empty text instead of going out of range.
  auto at = [&row](size_t i) { return i < row.size() ? row[i] : std::wstring(); };
  const std::wstring name = at(0);
  const std::wstring value = at(1);
  const std::wstring type = at(2);
  const std::wstring permit = direction == kParameterOutput ? at(4) : std::wstring();
  if (type == L"logiclink") {
    // Split at the first colon; without one the binding names no source.
    size_t colon = value.find(L':');
    CDLLObject* source = nullptr;
    std::wstring output;
    if (colon != std::wstring::npos) {
      // The value A:out:1 names the strategy A and its output out:1. The lookup goes through
      // m_dlls, so all hosts must have been read before; a name not found gives a null source.
      source = store.FindDllByName(value.substr(0, colon));
      output = value.substr(colon + 1);
    }
    return new CLogicParameterLink(name, direction, type, access, source, output);
  }
  // Constants exist for inputs only; an output row of such a type becomes a point binding below.
  if ((type == L"const" || type == L"strconst") && direction == kParameterInput) {
    return new CLogicParameterConst(name, direction, type, access, value);
  }
  return new CLogicParameterPoint(name, direction, type, access, value, permit);
}

}  // namespace

bool CLogicManager::LoadDllThreadRelationship(CLogicDllThread* thread) {
  if (!thread) return false;
  std::wstring versions;
  for (CDLLObject* host : thread->GetDlls()) {
    // Each version is followed by the separator, the last one too: 1.0 and 2.0 give 1.0|||2.0|||.
    versions += host->m_version + L"|||";
    // Old bindings go first, so that a repeated call does not add the same ones twice.
    host->ClearParameters();
    ParameterRows rows;
    if (!GetInputParameterfromDB(rows, host->GetDllName())) {
      WriteErrorLog(L"ERROR in LoadDllThreadRelationship:GetInputParameterfromDB return failed.\r\n");
      return false;
    }
    for (const auto& row : rows) host->AddInputParameter(MakeBinding(*this, row, kParameterInput, m_access));
    if (!GetOutputParameterfromDB(rows, host->GetDllName())) {
      WriteErrorLog(L"ERROR in LoadDllThreadRelationship:GetOutputParameterfromDB return failed.\r\n");
      return false;
    }
    for (const auto& row : rows) host->AddOutputParameter(MakeBinding(*this, row, kParameterOutput, m_access));
  }
  if (m_access) m_access->Common().WriteUnit01Property03ByKey(thread->GetName(), versions);
  return true;
}

CLogicDllThread* CLogicManager::FindThreadByName(const std::wstring& name) {
  for (CLogicDllThread* thread : m_threads) {
    if (thread->GetName() == name) return thread;
  }
  return nullptr;
}

// Sets the period of the pipeline that holds the strategy, not the host's own m_period or the
// stored row. The thread uses the shortest period of its pipelines, so with pipelines of 2 s and 5
// s, raising the 5 to 8 leaves the limit at 20 ticks.
bool CLogicManager::SetLogicPeriod(CDLLObject* host, double period) {
  if (!host) return false;
  CLogicDllThread* thread = FindThreadByName(host->GetThreadName());
  if (!thread) return false;
  for (LogicPipeline* pipeline : thread->GetPipelines()) {
    for (CDLLObject* member : pipeline->GetDlls()) {
      if (member->GetDllName() == host->GetDllName()) {
        pipeline->SetPeriod(period);
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------- the parser's use

bool CLogicManager::InitLogicDllByName(const std::wstring& name) {
  // Looks only among hosts that are already listed, so ReadDLLfromDB has to come first.
  if (m_dlls.empty()) return false;
  for (CDLLObject* host : m_dlls) {
    if (host->GetDllName() != name) continue;
    // The host's load brings the same checks as at start-up; its messages are the ones printed.
    if (!host->Load(host->GetDllPath())) {
      Print(L"LoadLibrary Failed");
      continue;
    }
    std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
    if (CLogicBase* logic = host->GetLogic()) {
      // An exception from SetContext is swallowed, and the strategy stays loaded without a
      // message.
      try {
        logic->SetContext(m_context);
      } catch (...) {
      }
    }
  }
  return true;
}

}  // namespace qorlogic
