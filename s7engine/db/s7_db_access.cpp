#include "s7engine/db/s7_db_access.h"

#include <mysql.h>

#include <algorithm>
#include <cmath>

#include "common/db/common_db_access_sql.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/date_parse.h"
#include "platform/time/ole_date_time.h"

namespace s7engine {

namespace {

using Zaftdatalink::sql::Quoted;

constexpr char kInputTable[] = "realtimedata_input_siemense_tcp";
constexpr char kOutputTable[] = "realtimedata_output_siemense_tcp";
constexpr char kHistoryBase[] = "historydata";
constexpr char kCoreStatus[] = "core_status";
constexpr char kWarningRecord[] = "warningrecord";
constexpr int kWarningExtendMinutes = 15;
constexpr int kCoreStatusIdOnFailure = 10;

std::string U8(const std::wstring& text) { return platform::text::WideToUtf8(text); }

std::string QuotedWide(CDatabaseSeesion& session, const std::wstring& text) { return Quoted(session, U8(text)); }

// Bytes the text takes once escaped for a quoted literal.
std::size_t EscapedBytes(unsigned char c) {
  switch (c) {
    case '\0': case '\n': case '\r': case '\\': case '\'': case '"': case '\x1a': return 2;
    default: return 1;
  }
}

// The longest start of the UTF-8 text, ending at a character boundary, whose escaped form takes at
// most budget bytes.
std::string CutUtf8ForEscape(const std::string& text, std::size_t budget) {
  std::size_t used = 0, end = 0, i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    if (i + length > text.size()) break;
    std::size_t cost = 0;
    for (std::size_t k = 0; k < length; ++k) cost += EscapedBytes(static_cast<unsigned char>(text[i + k]));
    if (used + cost > budget) break;
    used += cost;
    i += length;
    end = i;
  }
  return text.substr(0, end);
}

// Appends the UTF-8 text escaped and between single quotes, the bytes Quoted gives, without a
// text of its own.
void AppendQuoted(CDatabaseSeesion& session, std::string& out, std::string_view utf8) {
  out.push_back('\'');
  // ASCII without a character to escape stays as it is in every character set and escape mode.
  const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && EscapedBytes(u) == 1;
  });
  if (plain) {
    out.append(utf8);
  } else {
    const std::size_t at = out.size();
    out.resize(at + utf8.size() * 2 + 1);
    char* to = out.data() + at;
    unsigned long length = static_cast<unsigned long>(-1);
    if (st_mysql* mysql = session.GetConnection(); mysql != nullptr && session.IsConnected()) {
      length = mysql_real_escape_string(mysql, to, utf8.data(), utf8.size());
    }
    if (length == static_cast<unsigned long>(-1)) length = mysql_escape_string(to, utf8.data(), utf8.size());
    out.resize(at + length);
  }
  out.push_back('\'');
}

}  // namespace

void UseS7SessionSettings(CDatabaseSeesion& session) {
  session.SetConnectPolicy(1, false, true);
  session.SetErrorFiles(L"mysql_err", L"mysqlsql_err", L"...\r");
}

void ParseDateTimeText(SystemTime& value, const std::string& text) {
  SystemTime parsed{};
  if (platform::time::ParseDateText(platform::text::Utf8ToWide(text), parsed)) value = parsed;
}

std::string GetHistoryTableName(const SystemTime& time, int storeCycle) {
  using platform::text::Format;
  switch (storeCycle) {
    case 1: return Format("%s_5second_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 2: return Format("%s_minute_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 3: return Format("%s_5minute_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 5: return Format("%s_hour_%d_%02d", kHistoryBase, time.wYear, time.wMonth);
    case 6: return Format("%s_day_%d", kHistoryBase, time.wYear);
    case 8: return Format("%s_month_%02d", kHistoryBase, time.wYear);
    case 9: return Format("%s_year", kHistoryBase);
    default: return std::string();
  }
}

bool UpdateS7InputPoint(CDBAccessBase& access, const std::wstring& name, const std::wstring& value) {
  if (name.empty()) return false;
  Project::Tools::ScopedLock guard(access.GetStatementLock());
  return access.Execute("update " + access.QualifiedTable(kInputTable) + " set pointvalue = " +
                        QuotedWide(access, value) + " where pointname = " + QuotedWide(access, name));
}

// ---- real-time access

CRealTimeDBAccess::CRealTimeDBAccess() { UseS7SessionSettings(*this); }

bool CRealTimeDBAccess::InsertRealTimeDatas_Input_NoClear(const std::vector<CRealTimeDataEntry>& entries) {
  return InsertRealTimeDataRows(entries);
}

bool CRealTimeDBAccess::InsertRealTimeDataRows(std::span<const CRealTimeDataEntry> entries) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_lock);
  Execute("start transaction;");
  const std::string time = Quoted(*this, SystemTimeToText(entries.front().GetTime()));
  std::string sql = "replace into " + QualifiedTable(kInputTable) + " values ";
  sql.reserve(sql.size() + entries.size() * 64);
  bool first = true;
  std::string value;
  for (const CRealTimeDataEntry& entry : entries) {
    sql += first ? "(" : ",(";
    first = false;
    sql += time;
    sql += ',';
    AppendQuoted(*this, sql, entry.m_name);
    sql += ',';
    platform::text::WideToUtf8Into(entry.m_value, value);
    AppendQuoted(*this, sql, value);
    sql += ')';
  }
  const bool ok = Execute(sql);
  if (!ok) LogErrorWithData("insert realtimedata_input err", GetLastError(), sql);
  Execute("commit;");
  return ok;
}

bool CRealTimeDBAccess::UpdateRealTimeData_InputPoint(const std::wstring& name, const std::wstring& value) {
  return UpdateS7InputPoint(*this, name, value);
}

bool CRealTimeDBAccess::ReadRealTimeData_Output(std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  if (!Query("select * from " + QualifiedTable(kOutputTable), rows)) return false;
  const SystemTime now = platform::time::LocalNow();
  while (rows.Next()) {
    bool replaced = false;
    entries.emplace_back(now, rows.Text(0),
                         ReplaceAllW(platform::text::Utf8ToWide(rows.Text(1)), L"'", L"\"", replaced));
  }
  return true;
}

bool CRealTimeDBAccess::WriteRealTimeData_Output(const CRealTimeDataEntry& entry) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string name = Quoted(*this, entry.m_name);
  const std::string value = QuotedWide(*this, entry.m_value);
  if (Execute("insert into " + QualifiedTable(kOutputTable) + " values (" + name + "," + value + ")")) return true;
  if (Execute("update " + QualifiedTable(kOutputTable) + " set pointvalue = " + value + " where pointname = " + name)) {
    return true;
  }
  LogError("update realtimedata_output err", GetLastError());
  return false;
}

bool CRealTimeDBAccess::DeleteRealTimeData_Output(const std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_lock);
  if (!IsConnected() || GetDatabaseName().empty()) return false;
  Execute("start transaction;");
  for (const CRealTimeDataEntry& entry : entries) {
    // Only the command as it was read goes: a newer one for the same point (its row updated since
    // the read) stays for the next cycle. The value is compared as the read gave it (' as ").
    // Single quotes: a double-quoted text would be an identifier under ANSI_QUOTES.
    if (!Execute("delete from " + QualifiedTable(kOutputTable) + " where pointname = " +
                 Quoted(*this, entry.m_name) + " and replace(pointvalue, '''', '\"') = " +
                 QuotedWide(*this, entry.m_value))) {
      LogError("delete realtimedata_output err", GetLastError());
    }
  }
  return Execute("commit;");
}

// ---- log access

CLogDBAccess::CLogDBAccess() { UseS7SessionSettings(*this); }

std::string CLogDBAccess::LogTable(const SystemTime& date) const {
  return QuoteIdentifier(m_logDatabase) + "." +
         QuoteIdentifier(platform::text::Format("log_%d_%02d_%02d", date.wYear, date.wMonth, date.wDay));
}

bool CLogDBAccess::CreateLogTable(const std::string& table) {
  const std::string sql = "create table if not exists " + table +
                          " (`time` timestamp NOT NULL DEFAULT '2000-01-01 00:00:00',"
                          " `loginfo` varchar(20000) DEFAULT NULL,"
                          " `source` varchar(255) NOT NULL DEFAULT '',"
                          " `level` int(10) NOT NULL DEFAULT 0,"
                          " KEY `Index_t_s` (`time`,`source`)) ENGINE=InnoDB DEFAULT CHARSET=utf8";
  if (Execute(sql)) return true;
  LogError("create table err", GetLastError());
  return false;
}

bool CLogDBAccess::WriteCoreErrLog(const std::wstring& text) {
  Project::Tools::ScopedLock guard(m_lock);
  const SystemTime now = platform::time::LocalNow();
  const std::string table = LogTable(now);
  if (!CreateLogTable(table)) return false;
  SetNamesUtf8();
  return Execute("insert into " + table + " (`time`, loginfo) values (" + Quoted(*this, SystemTimeToText(now)) + "," +
                 QuotedWide(*this, text) + ")");
}

bool CLogDBAccess::WriteCoreErrLogs(const std::vector<SystemTime>& times, const std::vector<std::wstring>& texts) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::string table = LogTable(platform::time::LocalNow());
  if (!CreateLogTable(table)) return false;
  SetNamesUtf8();
  Execute("start transaction;");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const SystemTime time = i < times.size() ? times[i] : platform::time::LocalNow();
    const std::string head =
        "insert into " + table + " (`time`, loginfo) values (" + Quoted(*this, SystemTimeToText(time)) + ",'";
    const std::string tail = "')";
    const std::size_t budget =
        head.size() + tail.size() < kMaxLineStatementBytes ? kMaxLineStatementBytes - head.size() - tail.size() : 0;
    const std::string text = CutUtf8ForEscape(U8(texts[i]), budget);
    if (!Execute(head + EscapeString(text) + tail)) LogError("insert log err", GetLastError());
  }
  Execute("commit;");
  return true;
}

// ---- common access

CCommonDBAccess::CCommonDBAccess() {
  UseS7SessionSettings(*this);
  // The facade's history readers take this program's table names (code 3: the 5-minute tables).
  SetHistoryTableNames([](int period, const SystemTime& time) { return GetHistoryTableName(time, period); });
}

bool CCommonDBAccess::UpdateRealTimeData_InputPoint(const std::wstring& name, const std::wstring& value) {
  return UpdateS7InputPoint(*this, name, value);
}

bool CCommonDBAccess::UpdateCoreStatus(const std::wstring& process) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string now = Quoted(*this, SystemTimeToText(platform::time::LocalNow()));
  const std::string name = QuotedWide(*this, process);
  CQueryResult rows;
  if (Query(std::string("select id, timeFrom, timeTo from ") + kCoreStatus + " where process = " + name +
                " order by id desc",
            rows) &&
      rows.Next()) {
    const std::string id = rows.Text(0);
    rows.Reset();
    Execute(std::string("update ") + kCoreStatus + " set timeTo = " + now + " where id = " + id +
            " and process = " + name);
    return true;
  }
  rows.Reset();
  int maxId = kCoreStatusIdOnFailure;
  if (Query(std::string("select max(id) from ") + kCoreStatus, rows) && rows.Next()) {
    maxId = rows.IsNull(0) ? 0 : rows.Int(0);
  }
  rows.Reset();
  Execute(std::string("insert into ") + kCoreStatus + " (id, timeFrom, timeTo, process, status) values (" +
          std::to_string(maxId + 1) + "," + now + "," + now + "," + name + ",1)");
  return true;
}

bool CCommonDBAccess::AddWarningRecord(const CWarningRecordEntry& record) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string info = QuotedWide(*this, record.info);
  const std::string timeText = Quoted(*this, SystemTimeToText(record.time));
  const std::string table = QualifiedTable(kWarningRecord);
  const std::string ruleId = std::to_string(record.ruleId);

  CQueryResult rows;
  if (Query("select confirmed, endtime, id from " + table + " where ruleId = " + ruleId + " and info = " + info +
                " order by `time` desc limit 1",
            rows) &&
      rows.Next()) {
    const int confirmed = rows.IsNull(0) ? 0 : rows.Int(0);
    SystemTime end{};
    ParseDateTimeText(end, rows.IsNull(1) ? std::string() : rows.Text(1));
    const std::string id = rows.Text(2);
    rows.Reset();
    const double seconds =
        (platform::time::OleDateTime(record.time) - platform::time::OleDateTime(end)).GetTotalSeconds();
    const auto minutes = static_cast<long long>(std::trunc((seconds + 0.5) / 60.0));
    if (confirmed == 0 && (seconds < 0 || minutes < kWarningExtendMinutes)) {
      if (Execute("update " + table + " set endtime = " + timeText + " where id = " + id)) return true;
      LogError("update warningrecord err", GetLastError());
      return false;
    }
  }
  rows.Reset();
  const int id = GetMaxId(kWarningRecord) + 1;
  const std::string sql =
      "insert into " + table +
      " (`time`, code, info, level, endtime, confirmed, confirmeduser, bindpointname, id, ruleId, ofPosition,"
      " ofSystem, ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02, unitproperty03,"
      " unitproperty04, unitproperty05) values (" +
      timeText + ", " + std::to_string(record.code) + ", " + info + ", " + std::to_string(record.level) + ", " +
      timeText + ", 0, '', " + QuotedWide(*this, record.bindPointName) + ", " + std::to_string(id) + ", " + ruleId +
      ", " + Quoted(*this, record.ofPosition) + ", " + Quoted(*this, record.ofSystem) + ", " +
      Quoted(*this, record.ofDepartment) + ", " + Quoted(*this, record.ofGroup) + ", " + Quoted(*this, record.tag) +
      ", " + QuotedWide(*this, record.infoDetail) + ", " + Quoted(*this, record.unitproperty01) + ", " +
      Quoted(*this, record.unitproperty02) + ", " + Quoted(*this, record.unitproperty03) + ", " +
      Quoted(*this, record.unitproperty04) + ", " + Quoted(*this, record.unitproperty05) + ")";
  if (Execute(sql)) return true;
  LogError("insert warningrecord err", GetLastError());
  return false;
}

}  // namespace s7engine
