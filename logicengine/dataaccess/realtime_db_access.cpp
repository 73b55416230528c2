#include "logicengine/dataaccess/realtime_db_access.h"

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/text/text.h"
#include "platform/time/date_parse.h"

namespace qorlogic::Zaftdatalink {

namespace {

// ER_DUP_ENTRY: the point has its row already.
constexpr unsigned kDuplicateKey = 1062;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int TwoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Reads the time column of a run of rows as CAccessObject::ParseTimeColumn does. The rows of a
// table share few dates: the date part is parsed once for each new date, and the time of day of the
// server's own form "YYYY-MM-DD HH:MM:SS" is read directly; any other form goes through the parser.
class CTimeColumnReader {
 public:
  SystemTime Read(std::string_view text) {
    constexpr size_t kDateLength = 10;
    if (!IsServerForm(text)) {
      SystemTime time{};
      return platform::time::ParseDateText(text, time) ? time : SystemTime{};
    }
    const std::string_view date = text.substr(0, kDateLength);
    if (!m_known || date != std::string_view(m_date, kDateLength)) {
      date.copy(m_date, kDateLength);
      m_known = true;
      m_dateTime = SystemTime{};
      m_dateValid = platform::time::ParseDateText(date, m_dateTime);
    }
    const int hour = TwoDigits(text.data() + 11);
    const int minute = TwoDigits(text.data() + 14);
    const int second = TwoDigits(text.data() + 17);
    if (!m_dateValid || hour >= 24 || minute >= 60 || second >= 60) return SystemTime{};
    SystemTime time = m_dateTime;
    time.wHour = static_cast<uint16_t>(hour);
    time.wMinute = static_cast<uint16_t>(minute);
    time.wSecond = static_cast<uint16_t>(second);
    return time;
  }

 private:
  // Digits in every place of "YYYY-MM-DD HH:MM:SS" but the separators.
  static bool IsServerForm(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
      return false;
    }
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      if (!IsDigit(text[i])) return false;
    }
    return true;
  }

  char m_date[10] = {};
  bool m_known = false;
  bool m_dateValid = false;
  SystemTime m_dateTime{};
};

// Takes the rows appended behind `before` back out of the list unless kept (also when a conversion
// throws).
struct InputRowsUndo {
  explicit InputRowsUndo(std::vector<CRealTimeDataEntry>& list) : entries(list), before(list.size()) {}
  InputRowsUndo(const InputRowsUndo&) = delete;
  InputRowsUndo& operator=(const InputRowsUndo&) = delete;
  ~InputRowsUndo() {
    if (!kept) entries.resize(before);
  }
  std::vector<CRealTimeDataEntry>& entries;
  const size_t before;
  bool kept = false;
};

}  // namespace

bool CRealTimeDBAccess::ReadRealTimeData_Input(std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_objectLock);
  // The rows are converted as the server sends them, so that converting overlaps sending and no
  // copy of the whole table is made first (a plain select of the InnoDB table is a consistent read:
  // nothing is locked meanwhile). Until the result is freed the connection takes no other
  // statement: every statement of this object waits for its lock, and nothing below talks to the
  // server. The result is freed on every way out (the destructor reads and drops any rows left).
  CQueryResult rows;
  if (!QueryRowByRow("select * from " + DatabasePrefix() + "realtimedata_input", rows)) return false;
  // Rows appended so far are taken back unless every row arrived.
  InputRowsUndo undo(entries);
  entries.reserve(undo.before + m_lastInputRows);
  CTimeColumnReader times;
  while (rows.Next()) {
    CRealTimeDataEntry& entry = entries.emplace_back();
    entry.m_time = times.Read(rows.View(0));
    entry.m_name.assign(rows.View(1));
    platform::text::Utf8ToWideInto(rows.View(2), entry.m_value);
  }
  // The rows end early when the server refuses one in the middle or the link breaks: no result,
  // as when a stored read fails.
  if (GetLastErrorNumber() != 0 || entries.size() == undo.before) return false;
  m_lastInputRows = entries.size() - undo.before;
  undo.kept = true;
  return true;
}

bool CRealTimeDBAccess::WriteRealTimeData_Output(const CRealTimeDataEntry& entry) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return WriteOneLocked(entry);
}

bool CRealTimeDBAccess::WriteOneLocked(const CRealTimeDataEntry& entry) {
  const std::string value = Escaped(entry.m_value);
  const std::string name = Escaped(entry.m_name);
  const std::string table = DatabasePrefix() + "realtimedata_output";
  // The insert is refused when the point has a row already; that refusal is expected and silent.
  if (Execute("insert into  " + table + "(pointname, pointvalue) values" + "('" + name + "', '" + value + "')")) {
    return true;
  }
  // Any other refusal leaves the point without a row, so an update would match nothing.
  if (GetLastErrorNumber() != kDuplicateKey) {
    LogLastError("insert realtimedata_output err");
    return false;
  }
  if (Execute("update  " + table + " set pointvalue= '" + value + "' where pointname='" + name + "'")) return true;
  LogLastError("update realtimedata_output err");
  return false;
}

bool CRealTimeDBAccess::WriteRealTimeDatas_Output(const std::vector<CRealTimeDataEntry>& entries) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  Execute("start transaction;");
  const size_t serverLimit = StatementLimitLocked();
  const size_t limit = m_statementCap != 0 ? std::min(m_statementCap, serverLimit) : serverLimit;
  const std::string head = "insert into " + DatabasePrefix() + "realtimedata_output(pointname, pointvalue) values";
  constexpr std::string_view kTail = " on duplicate key update pointvalue = values(pointvalue)";
  bool allWritten = true;
  std::string statement = head;
  std::string utf8;
  size_t first = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t before = statement.size();
    statement += i == first ? "('" : ",('";
    AppendEscaped(statement, entries[i].m_name);
    statement += "','";
    platform::text::WideToUtf8Into(entries[i].m_value, utf8);
    AppendEscaped(statement, utf8);
    statement += "')";
    // A row that would take the statement over the server's limit starts the next one.
    if (i > first && statement.size() + kTail.size() > limit) {
      statement.resize(before);
      statement += kTail;
      if (!WriteBatchLocked(statement, entries, first, i)) allWritten = false;
      first = i;
      statement = head;
      --i;
    }
  }
  statement += kTail;
  if (!WriteBatchLocked(statement, entries, first, entries.size())) allWritten = false;
  const bool committed = Execute("commit;");
  if (!committed) LogLastError("commit realtimedata_output err");
  return allWritten && committed;
}

bool CRealTimeDBAccess::WriteBatchLocked(const std::string& statement, const std::vector<CRealTimeDataEntry>& entries,
                                         size_t first, size_t last) {
  if (Execute(statement)) return true;
  // One refused row takes the statement down: the rows go one by one, so that only it stays out.
  LogLastError("insert realtimedata_output batch err");
  std::string refused;
  for (size_t i = first; i < last; ++i) {
    if (WriteOneLocked(entries[i])) continue;
    if (!refused.empty()) refused += ", ";
    refused += entries[i].m_name;
  }
  if (refused.empty()) return true;
  LogError("realtimedata_output refused", refused);
  return false;
}

void CRealTimeDBAccess::AppendEscaped(std::string& sql, std::string_view utf8) {
  if (utf8.empty()) return;
  const size_t at = sql.size();
  sql.resize(at + utf8.size() * 2 + 1);
  st_mysql* connection = IsConnected() ? GetConnection() : nullptr;
  unsigned long length = static_cast<unsigned long>(-1);
  if (connection) length = mysql_real_escape_string(connection, sql.data() + at, utf8.data(), utf8.size());
  // Before a connect the handle has no character set yet; the plain escape is safe for UTF-8.
  if (length == static_cast<unsigned long>(-1)) length = mysql_escape_string(sql.data() + at, utf8.data(), utf8.size());
  sql.resize(at + length);
}

size_t CRealTimeDBAccess::StatementLimitLocked() {
  const unsigned long connection = GetConnectionId();
  if (connection != 0 && connection == m_settingsConnection) return m_statementLimit;
  m_statementLimit = kDefaultStatementLimit;
  m_settingsConnection = 0;
  CQueryResult row;
  if (!Query("select @@max_allowed_packet, @@session.sql_mode", row) || !row.Next()) return m_statementLimit;
  const unsigned long long packet = std::strtoull(row.Text(0).c_str(), nullptr, 10);
  // Room for the packet header and the protocol's command byte.
  if (packet > kPacketReserve * 2) m_statementLimit = static_cast<size_t>(packet - kPacketReserve);
  // Under STRICT_TRANS_TABLES alone a multi-row insert into a non-transactional table (the MEMORY
  // output table) stores a clipped value where a single-row insert is refused; STRICT_ALL_TABLES
  // refuses it in both, as the row-by-row writes always did. It changes nothing for the object's
  // single-row statements and selects.
  const std::string mode = row.Text(1);
  if (mode.find("STRICT_TRANS_TABLES") != std::string::npos && mode.find("STRICT_ALL_TABLES") == std::string::npos) {
    if (!Execute("set session sql_mode = concat(@@session.sql_mode, ',STRICT_ALL_TABLES')")) {
      // Without it a batch could keep a clipped value: one row per statement.
      m_statementLimit = 0;
      return m_statementLimit;
    }
  }
  m_settingsConnection = GetConnectionId();
  return m_statementLimit;
}

}  // namespace qorlogic::Zaftdatalink
