/*
 * Gives callers access to points by name, on top of an in-memory cache and three database
 * sessions. Typed reads go through GetStringValue, which takes the text from the cache under its
 * lock; typed writes become text in SetCommand, which stores a command row for names the cache
 * knows. Warnings, operation records and history pass to the common session, and log texts to the
 * log session. ConnectDatabases has to succeed before the calls that reach a database, while the
 * cache reads work without it.
 */
#include "s7engine/db/data_access.h"

#include <cmath>

#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace s7engine {

namespace {

constexpr wchar_t kConnectFailed[] = L"ERROR: Connect Mysql RealTime DB Fail！\r\n";

}  // namespace

// These defaults hold until a caller changes them through ConnectionSettings. That has to happen
// before ConnectDatabases, which reads them at the moment of the call. The log folder is fixed
// here, so WriteErrLog can work before any session is open.
CZAFTDataAccess::CZAFTDataAccess() {
  m_settings.host = "localhost";
  m_settings.host2.clear();
  m_settings.realTimeDbName.clear();
  m_settings.commonDbName.clear();
  m_settings.user = "root";
  m_settings.password.clear();
  m_settings.port = 3306;
  GetModuleDirectory(m_logFolder);
  m_logFolder += L"/log";
}

CZAFTDataAccess::~CZAFTDataAccess() = default;

// An unknown name returns false and leaves value as it was. The text is copied while the lock is
// held, so the caller's copy does not depend on later cache changes.
bool CZAFTDataAccess::GetStringValue(const std::wstring& pointName, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  const auto it = m_cache.find(pointName);
  if (it == m_cache.end()) return false;
  value = it->second;
  return true;
}

// False means that the name is not in the cache; it says nothing about whether the text is a
// number. The conversion runs after GetStringValue has released the lock.
bool CZAFTDataAccess::GetIntValue(const std::wstring& pointName, int32_t& value) {
  std::wstring text;
  if (!GetStringValue(pointName, text)) return false;
  value = platform::text::WideToInt(text);
  return true;
}

bool CZAFTDataAccess::GetDoubleValue(const std::wstring& pointName, double& value) {
  std::wstring text;
  if (!GetStringValue(pointName, text)) return false;
  value = platform::text::WideToDouble(text);
  return true;
}

// The text is read as a number and compared with a small tolerance, not with exact zero: "0.00"
// gives false, while "1" and "-2" give true.
bool CZAFTDataAccess::GetBoolValue(const std::wstring& pointName, bool& value) {
  double number = 0.0;
  if (!GetDoubleValue(pointName, number)) return false;
  value = std::fabs(number) > 1e-9;
  return true;
}

// Unknown names are refused before a row is written. The lock is released when IsPointExist
// returns, so it is not held during the database write. True reports the stored row, not that a
// controller has taken the value.
bool CZAFTDataAccess::SetCommand(const std::wstring& pointName, const std::wstring& value) {
  if (!IsPointExist(pointName)) return false;
  return m_realTime.WriteRealTimeData_Output(
      CRealTimeDataEntry(platform::time::LocalNow(), platform::text::WideToUtf8(pointName), value));
}

bool CZAFTDataAccess::SetStringValue(const std::wstring& pointName, std::wstring value) {
  return SetCommand(pointName, value);
}
// The value is stored with two decimals, so 21.456 is sent as "21.46" and 0.004 as "0.00".
bool CZAFTDataAccess::SetDoubleValue(const std::wstring& pointName, double value) {
  return SetCommand(pointName, platform::text::FormatW(L"%.2f", value));
}
bool CZAFTDataAccess::SetIntValue(const std::wstring& pointName, int32_t value) {
  return SetCommand(pointName, std::to_wstring(value));
}
// Uses the number texts that GetBoolValue can read back as true and false.
bool CZAFTDataAccess::SetBoolValue(const std::wstring& pointName, bool value) {
  return SetCommand(pointName, value ? L"1" : L"0");
}

// A point exists here when the cache has an entry for it, whatever its value; the database is not
// asked.
bool CZAFTDataAccess::IsPointExist(const std::wstring& pointName) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  return m_cache.count(pointName) > 0;
}

// The arguments go on in the same order, and nearly all are strings, so two swapped ones would
// still compile. Keep this list in step with MakeWarningRecord.
bool CZAFTDataAccess::AddWarning(int32_t level, const std::wstring& info, const std::wstring& bindPointName,
                                 int32_t ruleId, const std::wstring& ofPosition, const std::wstring& ofSystem,
                                 const std::wstring& ofDepartment, const std::wstring& ofGroup,
                                 const std::wstring& tag, const std::wstring& infoDetail,
                                 const std::wstring& unitproperty01, const std::wstring& unitproperty02,
                                 const std::wstring& unitproperty03, const std::wstring& unitproperty04,
                                 const std::wstring& unitproperty05) {
  return m_common.AddWarningRecord(MakeWarningRecord(level, info, bindPointName, ruleId, ofPosition, ofSystem,
                                                    ofDepartment, ofGroup, tag, infoDetail, unitproperty01,
                                                    unitproperty02, unitproperty03, unitproperty04, unitproperty05));
}

// The order changes on the way: this method takes the user first, while InsertOperationRecord
// takes the remark before the user.
bool CZAFTDataAccess::InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) {
  return InsertOperationRecord(platform::time::LocalNow(), remark, user);
}

bool CZAFTDataAccess::InsertOperationRecord(const SystemTime& time, const std::wstring& remark,
                                            const std::wstring& user) {
  return m_common.InsertOperationRecord(time, remark, user);
}

bool CZAFTDataAccess::ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                                      int period, std::wstring& text) {
  return m_common.ReadHistoryData(pointName, start, end, period, text);
}

bool CZAFTDataAccess::ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                                std::wstring& value) {
  return m_common.ReadHistoryDataLastBefore(pointName, time, period, value);
}

// While m_logEnabled is off, the batch is refused with false and nothing reaches the log session.
bool CZAFTDataAccess::WriteLogs(const std::vector<SystemTime>& times, const std::vector<std::wstring>& texts) {
  if (!m_logEnabled) return false;
  return m_log.WriteCoreErrLogs(times, texts);
}

// An empty text returns false without touching the database.
bool CZAFTDataAccess::WriteLog(const std::wstring& text) {
  if (text.empty()) return false;
  return m_log.WriteCoreErrLog(text);
}

// All three sessions open on commonDbName with the same login. The first failure ends the loop,
// leaving earlier sessions connected and later ones untried, so a caller should treat false as a
// failure of the whole object.
bool CZAFTDataAccess::ConnectDatabases() {
  using platform::text::Utf8ToWide;
  const std::wstring host = Utf8ToWide(m_settings.host);
  const std::wstring user = Utf8ToWide(m_settings.user);
  const std::wstring password = Utf8ToWide(m_settings.password);
  const std::wstring database = Utf8ToWide(m_settings.commonDbName);
  const int port = m_settings.port;
  // The casts to the base class give the list a single element type; without them the three
  // different pointer types would not form one.
  for (CDatabaseSeesion* session : {static_cast<CDatabaseSeesion*>(&m_realTime),
                                    static_cast<CDatabaseSeesion*>(&m_common), static_cast<CDatabaseSeesion*>(&m_log)}) {
    if (!session->Connect(host, user, password, database, port)) {
      platform::console::Write(kConnectFailed);
      WriteErrLog(kConnectFailed);
      return false;
    }
  }
  return true;
}

// Writes to a file, so a failed database connection can still be recorded. If the folder is unset
// or cannot be created, the text is dropped. Month, day and time are padded to two digits: 7 March
// 2024 gives err_2024_03_07.log, and a line starts like 09:05:02::.
void CZAFTDataAccess::WriteErrLog(const std::wstring& text) {
  if (m_logFolder.empty() || !CreateFolderIfMissing(m_logFolder)) return;
  const SystemTime now = platform::time::LocalNow();
  const std::wstring path =
      platform::text::FormatW(L"%ls/err_%d_%02d_%02d.log", m_logFolder.c_str(), now.wYear, now.wMonth, now.wDay);
  const std::wstring line =
      platform::text::FormatW(L"%02d:%02d:%02d::%ls.\n", now.wHour, now.wMinute, now.wSecond, text.c_str());
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

std::wstring CZAFTDataAccess::ReadUnit01OrInsertZero(const std::wstring& key) {
  return m_common.ReadUnit01OrInsertZero(key);
}

// Adding a name here also makes IsPointExist true for it, so SetCommand then accepts it.
void CZAFTDataAccess::SetCachedValueForTesting(const std::wstring& pointName, const std::wstring& value) {
  Project::Tools::ScopedLock guard(m_cacheLock);
  m_cache[pointName] = value;
}

}  // namespace s7engine
