#pragma once
// The data-access facade of qorSiemenseTCPCore: its own real-time, common and log access objects
// on one database, a value cache that nothing in this program fills (no worker thread), warnings
// raised through the common object, log lines into the log tables and a daily err_ file.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/db/db_records.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"
#include "s7engine/db/s7_db_access.h"

namespace s7engine {

class CZAFTDataAccessBase {
 public:
  virtual ~CZAFTDataAccessBase() = default;
  virtual bool GetStringValue(const std::wstring& pointName, std::wstring& value) = 0;
  virtual bool GetIntValue(const std::wstring& pointName, int32_t& value) = 0;
  virtual bool GetDoubleValue(const std::wstring& pointName, double& value) = 0;
  virtual bool GetBoolValue(const std::wstring& pointName, bool& value) = 0;
  virtual bool SetStringValue(const std::wstring& pointName, std::wstring value) = 0;
  virtual bool SetDoubleValue(const std::wstring& pointName, double value) = 0;
  virtual bool SetIntValue(const std::wstring& pointName, int32_t value) = 0;
  virtual bool SetBoolValue(const std::wstring& pointName, bool value) = 0;
  virtual bool IsPointExist(const std::wstring& pointName) = 0;
  virtual bool AddWarning(int32_t level, const std::wstring& info, const std::wstring& bindPointName, int32_t ruleId,
                          const std::wstring& ofPosition, const std::wstring& ofSystem,
                          const std::wstring& ofDepartment, const std::wstring& ofGroup, const std::wstring& tag,
                          const std::wstring& infoDetail, const std::wstring& unitproperty01,
                          const std::wstring& unitproperty02, const std::wstring& unitproperty03,
                          const std::wstring& unitproperty04, const std::wstring& unitproperty05) = 0;
  virtual bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) = 0;
  virtual bool ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                               int period, std::wstring& text) = 0;
  virtual bool ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                         std::wstring& value) = 0;
  virtual bool WriteLogs(const std::vector<SystemTime>& times, const std::vector<std::wstring>& texts) = 0;
  virtual bool WriteLog(const std::wstring& text) = 0;
  virtual bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark,
                                     const std::wstring& user) = 0;
};

class CZAFTDataAccess : public CZAFTDataAccessBase {
 public:
  // Not connected; the log flag is set; errors go to log/ beside the program.
  CZAFTDataAccess();
  ~CZAFTDataAccess() override;

  // Value getters read the cache only (false for a point not in it); setters write a command
  // through the real-time object only for a point in the cache.
  bool GetStringValue(const std::wstring& pointName, std::wstring& value) override;
  bool GetIntValue(const std::wstring& pointName, int32_t& value) override;
  bool GetDoubleValue(const std::wstring& pointName, double& value) override;
  bool GetBoolValue(const std::wstring& pointName, bool& value) override;
  bool SetStringValue(const std::wstring& pointName, std::wstring value) override;
  bool SetDoubleValue(const std::wstring& pointName, double value) override;
  bool SetIntValue(const std::wstring& pointName, int32_t value) override;
  bool SetBoolValue(const std::wstring& pointName, bool value) override;
  bool IsPointExist(const std::wstring& pointName) override;
  bool AddWarning(int32_t level, const std::wstring& info, const std::wstring& bindPointName, int32_t ruleId,
                  const std::wstring& ofPosition, const std::wstring& ofSystem, const std::wstring& ofDepartment,
                  const std::wstring& ofGroup, const std::wstring& tag, const std::wstring& infoDetail,
                  const std::wstring& unitproperty01, const std::wstring& unitproperty02,
                  const std::wstring& unitproperty03, const std::wstring& unitproperty04,
                  const std::wstring& unitproperty05) override;
  bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) override;
  bool ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end, int period,
                       std::wstring& text) override;
  bool ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                 std::wstring& value) override;
  // With the log flag set: the log object's WriteCoreErrLogs; otherwise false.
  bool WriteLogs(const std::vector<SystemTime>& times, const std::vector<std::wstring>& texts) override;
  bool WriteLog(const std::wstring& text) override;
  bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark, const std::wstring& user) override;

  // Connects the real-time, common and log objects, in that order, to the common database of the
  // settings; stops at the first failure (console line and err_ line) and returns false.
  bool ConnectDatabases();
  // Appends "HH:MM:SS::text.\n" to log/err_Y_MM_DD.log (code page 936).
  void WriteErrLog(const std::wstring& text);
  std::wstring ReadUnit01OrInsertZero(const std::wstring& key);
  // No worker thread in this program: nothing to stop.
  void StopWorkerThread() {}

  DBConnectionSettings& ConnectionSettings() { return m_settings; }
  CRealTimeDBAccess& GetRealTimeDBAccess() { return m_realTime; }
  CCommonDBAccess& GetCommonDBAccess() { return m_common; }
  CLogDBAccess& GetLogDBAccess() { return m_log; }
  void SetLogEnabled(bool on) { m_logEnabled = on; }

  // Puts a value into the cache (tests; nothing in the program fills it).
  void SetCachedValueForTesting(const std::wstring& pointName, const std::wstring& value);

 private:
  bool SetCommand(const std::wstring& pointName, const std::wstring& value);

  Project::Tools::Mutex m_cacheLock;
  std::map<std::wstring, std::wstring> m_cache;
  CLogDBAccess m_log;
  CRealTimeDBAccess m_realTime;
  CCommonDBAccess m_common;
  DBConnectionSettings m_settings;
  bool m_logEnabled = true;
  std::wstring m_logFolder;
};

}  // namespace s7engine
