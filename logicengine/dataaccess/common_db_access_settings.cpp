// The common object's unit01 settings and unit02 change events.
#include <map>

#include "logicengine/dataaccess/common_db_access.h"
#include "platform/text/text.h"

namespace qorlogic::Zaftdatalink {

namespace {

// unit01 columns by position.
constexpr unsigned kColumnKey = 0;
constexpr unsigned kColumnValue = 1;
constexpr unsigned kColumnNote = 2;
// Status range select: key, value, time (note column), id.
constexpr unsigned kColumnMarkTime = 2;
constexpr unsigned kColumnMarkId = 3;

constexpr char kInsertErr[] = "insert unit01 err";
constexpr char kUpdateErr[] = "update unit01 err";
constexpr char kEmptyTail[] = "','','','','','','','','','','','','')";
constexpr int kNoBeginId = -1;
constexpr int kNoEndId = -99;

// Runs under the caller's lock: the rows of the (escaped) key.
bool SelectKey(CDatabaseSeesion& session, const std::string& prefix, const std::string& key, CQueryResult& rows) {
  return session.Query("select * from " + prefix + "unit01 where unitproperty01 = '" + key + "'", rows);
}

std::string MarkTimeText(const SystemTime& t) {
  return platform::text::Format("%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                t.wSecond);
}

}  // namespace

bool CCommonDBAccess::ReadUnit01(const std::wstring& key, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!SelectKey(*this, DatabasePrefix(), Escaped(key), rows) || !rows.Next()) return false;
  value = rows.WideText(kColumnValue);
  return true;
}

bool CCommonDBAccess::ReadUnit01Property03(const std::wstring& key, const std::wstring& value, std::wstring& note) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + DatabasePrefix() + "unit01 where unitproperty01 = '" + Escaped(key) +
                 "' and unitproperty02 = '" + Escaped(value) + "'",
             rows) ||
      !rows.Next()) {
    return false;
  }
  note = rows.WideText(kColumnNote);
  return true;
}

std::wstring CCommonDBAccess::ReadUnit01OrInsertZero(const std::wstring& key) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string escapedKey = Escaped(key);
  CQueryResult rows;
  if (!SelectKey(*this, DatabasePrefix(), escapedKey, rows)) return std::wstring();
  if (rows.Next()) return rows.WideText(kColumnValue);
  if (!Execute("insert into  " + DatabasePrefix() + "unit01" + " value " + "('" + escapedKey + "', '0','" +
               kEmptyTail)) {
    LogLastError(kInsertErr);
  }
  return L"0";
}

std::wstring CCommonDBAccess::ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string escapedKey = Escaped(key);
  CQueryResult rows;
  if (!SelectKey(*this, DatabasePrefix(), escapedKey, rows)) return defaultValue;
  if (rows.Next()) return rows.WideText(kColumnValue);
  if (!Execute("insert into  " + DatabasePrefix() + "unit01" + " value " + "('" + escapedKey + "', '" +
               Escaped(defaultValue) + "','" + kEmptyTail)) {
    LogLastError(kInsertErr);
  }
  return defaultValue;
}

void CCommonDBAccess::ReadAllUnit01(const std::vector<std::wstring>& keys, std::vector<std::wstring>& values) {
  Project::Tools::ScopedLock guard(m_objectLock);
  values.assign(keys.size(), std::wstring());
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select unitproperty01, unitproperty02 from " + DatabasePrefix() + "unit01", rows)) return;
  std::map<std::wstring, std::wstring> byKey;
  while (rows.Next()) byKey[platform::text::ToLower(rows.WideText(0))] = rows.WideText(1);
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto found = byKey.find(platform::text::ToLower(keys[i]));
    if (found != byKey.end()) values[i] = found->second;
  }
}

bool CCommonDBAccess::WriteUnit01(const std::wstring& key, const std::wstring& value) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string k = Escaped(key);
  const std::string v = Escaped(value);
  const std::string table = DatabasePrefix() + "unit01";
  CQueryResult rows;
  if (!SelectKey(*this, DatabasePrefix(), k, rows)) return false;
  const bool exists = rows.Next();
  rows.Reset();
  if (!exists) {
    const bool inserted = Execute("insert into  " + table + " value " + "('" + k + "', '" + v + "','" + kEmptyTail);
    if (!inserted) LogLastError(kInsertErr);
    return inserted;
  }
  const bool updated =
      Execute("update  " + table + " set unitproperty02 = '" + v + "' where unitproperty01 ='" + k + "'");
  if (!updated) LogLastError(kUpdateErr);
  return updated;
}

bool CCommonDBAccess::WriteUnit01Property03(const std::wstring& key, const std::wstring& value,
                                            const std::wstring& note) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string k = Escaped(key);
  const std::string v = Escaped(value);
  const std::string n = Escaped(note);
  const std::string table = DatabasePrefix() + "unit01";
  CQueryResult rows;
  if (!Query("select * from " + table + " where unitproperty01 = '" + k + "' and unitproperty02 = '" + v + "'", rows)) {
    return false;
  }
  const bool exists = rows.Next();
  rows.Reset();
  if (!exists) {
    const bool inserted = Execute("insert into  " + table + " value " + "('" + k + "', '" + v + "', '" + n +
                                  "','','','','','','','','','','','','')");
    if (!inserted) LogLastError(kInsertErr);
    return inserted;
  }
  const bool updated = Execute("update  " + table + " set unitproperty03 = '" + n + "' where unitproperty01 ='" + k +
                               "' and unitproperty02 = '" + v + "'");
  if (!updated) LogLastError(kUpdateErr);
  return updated;
}

bool CCommonDBAccess::WriteUnit01Property03ByKey(const std::wstring& key, const std::wstring& note) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string k = Escaped(key);
  const std::string n = Escaped(note);
  const std::string table = DatabasePrefix() + "unit01";
  CQueryResult rows;
  if (!SelectKey(*this, DatabasePrefix(), k, rows)) return false;
  const bool exists = rows.Next();
  rows.Reset();
  if (!exists) {
    const bool inserted = Execute("insert into  " + table + " value " + "('" + k + "', '', '" + n +
                                  "','','','','','','','','','','','','')");
    if (!inserted) LogLastError(kInsertErr);
    return inserted;
  }
  const bool updated =
      Execute("update  " + table + " set unitproperty03 = '" + n + "' where unitproperty01 ='" + k + "'");
  if (!updated) LogLastError(kUpdateErr);
  return updated;
}

bool CCommonDBAccess::DeleteUnit01(const std::wstring& key) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  return Execute("delete from " + DatabasePrefix() + "unit01 where unitproperty01 = '" + Escaped(key) + "'");
}

bool CCommonDBAccess::ReadLogicStatusRange(const std::wstring& strategyName, std::wstring& report) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select unitproperty01,unitproperty02,unitproperty03,unitproperty04 from " + DatabasePrefix() +
                 "unit01 where (unitproperty01 = 'LogicStatusBegin' or unitproperty01='LogicStatusEnd') and "
                 "unitproperty02 = '" +
                 Escaped(strategyName) + "'",
             rows) ||
      rows.RowCount() == 0) {
    return false;
  }
  int beginId = kNoBeginId;
  int endId = kNoEndId;
  std::string beginTime;
  std::string endTime;
  while (rows.Next()) {
    const std::string mark = rows.Text(kColumnKey);
    const bool isBegin = mark == "LogicStatusBegin";
    if (!isBegin && mark != "LogicStatusEnd") continue;
    const std::string time = MarkTimeText(ParseTimeColumn(rows.Text(kColumnMarkTime)));
    const int id = rows.Int(kColumnMarkId);
    if (isBegin) {
      beginTime = time;
      beginId = id;
    } else {
      endTime = time;
      endId = id;
    }
  }
  if (beginId == endId) return false;
  report = platform::text::Utf8ToWide(platform::text::Format("BeginId:%d, EndId:%d, BeginTime:%s, EndTime:%s", beginId,
                                                             endId, beginTime.c_str(), endTime.c_str()));
  return true;
}

bool CCommonDBAccess::ReadUnit02Events(Unit02Event& event) {
  Project::Tools::ScopedLock guard(m_objectLock);
  CQueryResult rows;
  if (!Query("select unitproperty01,unitproperty02,unitproperty03,unitproperty04,unitproperty05,unitproperty06,"
             "unitproperty07,unitproperty08,unitproperty09,"
             "unitproperty10,unitproperty11,unitproperty12,unitproperty13,unitproperty14,unitproperty15 from " +
                 DatabasePrefix() + "unit02",
             rows) ||
      !rows.Next()) {
    return false;
  }
  for (unsigned i = 0; i < event.size(); ++i) event[i] = rows.WideText(i);
  return true;
}

bool CCommonDBAccess::ReadUnit02EventRows(std::vector<Unit02Event>& events, size_t limit) {
  Project::Tools::ScopedLock guard(m_objectLock);
  events.clear();
  CQueryResult rows;
  if (!Query("select unitproperty01,unitproperty02,unitproperty03,unitproperty04,unitproperty05,unitproperty06,"
             "unitproperty07,unitproperty08,unitproperty09,"
             "unitproperty10,unitproperty11,unitproperty12,unitproperty13,unitproperty14,unitproperty15 from " +
                 DatabasePrefix() + "unit02 limit " + std::to_string(limit),
             rows)) {
    return false;
  }
  while (rows.Next()) {
    Unit02Event event;
    for (unsigned i = 0; i < event.size(); ++i) event[i] = rows.WideText(i);
    events.push_back(std::move(event));
  }
  return !events.empty();
}

bool CCommonDBAccess::DeleteUnit02Event(const std::wstring& c1, const std::wstring& c2, const std::wstring& c3,
                                        const std::wstring& c4, const std::wstring& c5, const std::wstring& c6) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return Execute("delete from " + DatabasePrefix() + "unit02 where unitproperty01 = '" + Escaped(c1) +
                 "' and unitproperty02 = '" + Escaped(c2) + "' and unitproperty03 = '" + Escaped(c3) +
                 "' and unitproperty04 = '" + Escaped(c4) + "' and unitproperty05 = '" + Escaped(c5) +
                 "' and unitproperty06 = '" + Escaped(c6) + "'");
}

bool CCommonDBAccess::ClearEvents() {
  Project::Tools::ScopedLock guard(m_objectLock);
  if (GetDatabaseName().empty()) return false;
  const bool events = Execute("delete from " + DatabasePrefix() + "unit02");
  const bool files = Execute("delete from " + DatabasePrefix() + "filestorage where filename = '';");
  return events && files;
}

}  // namespace qorlogic::Zaftdatalink
