#pragma once
// The logic engine's data access, handed to every strategy: a 2 s cache of realtimedata_input for
// reads, value writes as command packages (message-queue mode) or realtimedata_output rows, strategy
// log and operation-record files, and the unit01, warning, history and schedule requests of the
// engine. The cache lock serialises every read, write and refresh; lock order: the cache lock, then
// the real-time object's or the publisher's lock.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logicengine/dataaccess/common_db_access.h"
#include "logicengine/dataaccess/connection_settings.h"
#include "logicengine/dataaccess/data_access_owner.h"
#include "logicengine/dataaccess/data_point_entry.h"
#include "logicengine/dataaccess/log_db_access.h"
#include "logicengine/dataaccess/realtime_db_access.h"
#include "logicengine/plugin/logic_data_access.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace qorlogic {

class CRabbitMQPublisher;

class CZAFTDataAccess : public CLogicDataAccess {
 public:
  explicit CZAFTDataAccess(IDataAccessOwner* owner);  // owner not owned, may be null
  // Stops the publisher and the cache worker before the members go.
  ~CZAFTDataAccess() override;
  // Stops the publisher and the cache worker; the connections stay for callers that still hold
  // the object.
  void StopWorkers();

  // ---- the strategies' slots
  bool GetStringValue(const std::wstring& name, std::wstring& value) override;
  bool GetIntValue(const std::wstring& name, int& value) override;
  bool GetDoubleValue(const std::wstring& name, double& value) override;
  bool GetBoolValue(const std::wstring& name, bool& value) override;
  bool SetStringValue(const std::wstring& name, std::wstring value) override;
  bool SetDoubleValue(const std::wstring& name, double value) override;
  bool SetIntValue(const std::wstring& name, int value) override;
  bool SetBoolValue(const std::wstring& name, bool value) override;
  bool IsPointExist(const std::wstring& name) override;
  bool AddWarning(int level, const std::wstring& text, const std::wstring& point) override;
  bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) override;
  bool ReadHistoryData(const std::wstring& point, LogicTime start, LogicTime end, int& periodCode,
                       std::wstring& result) override;
  bool ReadHistoryDataLastBefore(const std::wstring& point, LogicTime time, int& periodCode,
                                 std::wstring& value) override;
  bool InsertLogicLog(const std::vector<LogicTime>& times, const std::vector<std::wstring>& lines) override;
  bool WriteLog(const std::wstring& text) override;
  bool GetUnitValue(const std::wstring& key, std::wstring& value) override;
  bool SetUnitValue(const std::wstring& key, const std::wstring& value) override;
  bool DeleteUnitValue(const std::wstring& key) override;
  bool GetAllRealTimeValues(std::vector<std::wstring>& names, std::vector<LogicTime>& times,
                            std::vector<std::wstring>& values) override;
  bool AddPoint(const std::wstring& name, const std::wstring& description) override;
  std::wstring GetLocalConfig(const std::wstring& name) override;
  bool IgnoreRequest(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override;
  bool InsertOperationRecord(LogicTime time, const std::wstring& remark, const std::wstring& user) override;

  // ---- the engine's operations
  // Connects the real-time object (first flag), the common object and the log object (second flag),
  // then starts the cache worker. A connection made before a failure stays open.
  bool ConnectDatabases(bool connectRealTime, bool connectLog);
  // true: creates and starts the publisher when there is none; false: stops and deletes it. True.
  bool StartCommandQueue(bool start);
  void SetPointTable(std::map<std::wstring, DataPointEntry> table);
  std::wstring GetDbHost() const;
  // Writes the known names with the value of the same index (only indexes both lists hold).
  bool SetValueBatch(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values);
  // The command queue of a point, empty for the output table.
  std::wstring GetCommandQueueName(const std::wstring& point);
  bool InsertLogicRecord(std::wstring source, std::wstring time, std::wstring point, std::wstring value) override;
  // Reads realtimedata_input into the cache (names kept when they leave the table).
  void UpdateInputCache();
  // Sets the cache entries of these rows (UTF-8 names), as a refresh does.
  void LoadInputCache(const std::vector<Zaftdatalink::CRealTimeDataEntry>& rows);
  static unsigned WorkerThread(CZAFTDataAccess* access);

  // Forwarding operations of the common object.
  std::wstring ReadUnit01OrInsertZero(std::wstring key);
  void ReadAllUnit01(std::vector<std::wstring> keys, std::vector<std::wstring>& values);
  bool ReadUnit01(std::wstring key, std::wstring& value);
  bool ReadUnit01Property03(std::wstring key, std::wstring value, std::wstring& property);
  std::wstring ReadOrCreateUnit01(std::wstring key, std::wstring defaultValue);
  bool DeleteUnit02Event(std::wstring c1, std::wstring c2, std::wstring c3, std::wstring c4, std::wstring c5,
                         std::wstring c6);
  bool ReadFileStorage(std::wstring fileId, std::wstring target);
  bool DeleteFileStorage(std::wstring fileId);
  bool UpdateCoreStatus(std::string processName);
  bool ReadActiveSchedules(std::string date, std::string fromTime, std::string toTime, int weekday,
                           std::vector<Zaftdatalink::ScheduleItem>& items);

  // Settings, copied in by the owner before connecting.
  DBConnectionSettings& Settings() { return m_settings; }
  // The edition of qorLogicParser: no command publisher, value writes go to realtimedata_output
  // without console lines, and WriteLog hands a non-empty text to the log object as it is.
  void SetParserEdition(bool on) { m_parserEdition = on; }
  // 0: strategy logs and records on; below 0: off.
  void SetLogLevel(int level) { m_logLevel = level; }
  // Strategy-log lines gathered before a write (unit01 logic_batch_log_count).
  void SetLogBatchSize(int size) { m_log->SetBatchSize(size); }
  CRabbitMQPublisher* GetPublisher() const { return m_publisher.get(); }
  Zaftdatalink::CCommonDBAccess& Common() { return *m_common; }

  // Splits a bilingual log text into its Chinese and English versions.
  static void SplitLanguages(const std::wstring& text, std::wstring& chinese, std::wstring& english);
  static void SetRefreshPeriodMsForTesting(int ms);

 private:
  enum class WriteKind { kString, kDouble, kBool, kInt };
  bool WriteValue(const std::wstring& name, const std::wstring& value, WriteKind kind);
  Zaftdatalink::CRealTimeDataEntry MakeEntry(const std::wstring& name, const std::wstring& value) const;

  std::atomic<int> m_logLevel{0};
  bool m_parserEdition = false;
  std::map<std::wstring, DataPointEntry> m_pointTable;
  std::map<std::wstring, std::pair<SystemTime, std::wstring>> m_inputCache;
  std::vector<Zaftdatalink::CRealTimeDataEntry> m_scratch;
  std::unique_ptr<Zaftdatalink::CLogDBAccess> m_log;
  std::unique_ptr<Zaftdatalink::CRealTimeDBAccess> m_realTime;
  std::unique_ptr<Zaftdatalink::CCommonDBAccess> m_common;
  platform::sync::StoppableThread m_worker;
  DBConnectionSettings m_settings;
  mutable Project::Tools::Mutex m_cacheLock;
  std::atomic<bool> m_refreshEnabled{true};
  IDataAccessOwner* m_owner;
  std::unique_ptr<CRabbitMQPublisher> m_publisher;
};

}  // namespace qorlogic
