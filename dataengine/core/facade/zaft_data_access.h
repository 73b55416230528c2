#pragma once
// The data engine's data-access object: three MySQL connections of its own (log, real-time and
// common, all on the common database of its settings), a cache of realtimedata_input that a worker
// thread refreshes every 2000 ms, the client operations of CZAFTDataAccessBase over them, the two
// hourly housekeeping jobs and thin forwarders to unit01 and other common tables.
//
// The engine's input cycle writes realtimedata_input itself: its rows are handed to the cache
// (CycleRowsListener) instead of being read back. While they come, the worker reads the whole
// table only every kFedReadPeriodMs, for the rows other programs write there; when none come (a
// simulating or standby engine, one that does not run), every kRefreshPeriodMs as before.
//
// Calling order: construct; set the connection settings; ConnectDatabases; any operation;
// StopWorkerThread; destroy (the destructor stops and joins the worker as well).
// Value reads are served from the cache only. Lock order: the cache lock, then an access object's
// own statement lock (taken inside its table operations); never the other way round.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/db_records.h"
#include "common/db/log_db_access.h"
#include "common/db/realtime_db_access.h"
#include "dataengine/core/facade/point_value_cache.h"
#include "dataengine/core/facade/zaft_data_access_base.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

class CZAFTDataAccess : public CZAFTDataAccessBase {
 public:
  // Period of the cache refresh, measured on the process clock.
  static constexpr int64_t kRefreshPeriodMs = 2000;
  // Period of the reads of the whole table while the input cycle hands its rows over.
  static constexpr int64_t kFedReadPeriodMs = 60'000;
  // Rows handed over and not yet taken into the cache beyond which they are dropped and the
  // whole table read instead (a worker that does not run).
  static constexpr size_t kMaxPendingCycleRows = 500'000;

  // Default settings; the log folder (log/ beside the program) is created when missing.
  CZAFTDataAccess();
  explicit CZAFTDataAccess(const DBConnectionSettings& settings);
  // Stops and joins the worker thread; the three connections close with their objects.
  ~CZAFTDataAccess() override;
  CZAFTDataAccess(const CZAFTDataAccess&) = delete;
  CZAFTDataAccess& operator=(const CZAFTDataAccess&) = delete;

  // ---- client operations (served from the cache; false for a point the cache does not hold)
  bool GetStringValue(const std::wstring& pointName, std::wstring& value) override;
  // The value text read as a number (its leading numeric part, 0 when none), truncated toward
  // zero; numbers beyond the 32-bit range saturate.
  bool GetIntValue(const std::wstring& pointName, int32_t& value) override;
  bool GetDoubleValue(const std::wstring& pointName, double& value) override;
  // True when the value text reads as a number other than 0.
  bool GetBoolValue(const std::wstring& pointName, bool& value) override;

  // A write request in realtimedata_output ("%lf" for doubles, "1"/"0" for bools); the cache is
  // not changed. Holds the cache lock during the write, so it waits for a running refresh.
  bool SetStringValue(const std::wstring& pointName, std::wstring value) override;
  bool SetDoubleValue(const std::wstring& pointName, double value) override;
  bool SetIntValue(const std::wstring& pointName, int32_t value) override;
  bool SetBoolValue(const std::wstring& pointName, bool value) override;

  bool IsPointExist(const std::wstring& pointName) override;

  // A warning row stamped now (code 0, unconfirmed), through the common access object: raised,
  // or its open row refreshed, and published as that object does when a publisher is set.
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

  // The log switch; this edition ignores both arguments.
  bool IsLogEnabled(int level, const std::wstring& source) override;
  // Writes the text to the daily core error file; false (nothing written) when the switch is off
  // or the text is empty.
  bool WriteLog(const std::wstring& text) override;

  // Note the order of the texts: remark before user (InsertOperationRecordNow takes user first).
  virtual bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark, const std::wstring& user);

  // ---- life cycle

  void SetConnectionSettings(const DBConnectionSettings& settings) { m_settings = settings; }
  const DBConnectionSettings& GetConnectionSettings() const { return m_settings; }
  // Connects the real-time, common and log access objects in that order (each to the common
  // database name) and starts the worker thread; prints and logs each step. Stops at the first
  // failure with false (connections opened before stay open; no retry). Blocks for the connects.
  // A repeated call stops the running worker first and starts it again on success.
  bool ConnectDatabases();
  // Asks the worker to stop and waits for it without time-out; nothing when none runs.
  void StopWorkerThread();

  // Set by the owner from the unit01 key "SaveLogTable". Any thread.
  void SetLogEnabled(bool enabled) { m_logEnabled.store(enabled); }

  // One refresh of the cache on the caller's thread, as the worker does it: every row of
  // realtimedata_input added or overwritten; a failed or empty read leaves the cache as it was.
  void RefreshCache();
  // Refreshes completed so far (by the worker or RefreshCache): reads of the table, and the
  // worker's periodic passes that took handed-over rows instead.
  uint64_t GetRefreshCount() const { return m_refreshCount.load(); }
  // Reads of the whole table so far.
  uint64_t GetTableReadCount() const { return m_tableReadCount.load(); }

  // The listener for the real-time access object with which the input cycle writes
  // realtimedata_input (CRealTimeDBAccess::SetInputWrittenListener). It queues the rows written on
  // the cycle's thread without waiting for the cache and wakes the worker, which takes them into the
  // cache at once. The listener may outlive this object (it then keeps nothing).
  Zaftdatalink::CRealTimeDBAccess::InputWrittenListener CycleRowsListener();
  // Takes the queued rows into the cache now, as the worker does.
  void ApplyCycleRows();

  // ---- housekeeping of the main loop (common access object)

  // Moves the warning rows of past months into their monthly tables; false when that failed
  // (the rows not moved stay for the next run).
  bool CheckAndSaveWarningRecord();
  // Writes missing midnight rows of the day, minute and hour history tables. Always true.
  bool CheckAndRepairHistoryDataTableHealthy();

  // Appends "HH:MM:SS::text." to log/core_err_Y_MM_DD.log of the time's day (code page 936);
  // dropped silently when the folder or file cannot be written.
  void WriteErrLog(const platform::time::OleDateTime& time, const std::wstring& text);

  // ---- forwarders

  // Sets the point's point_value_buffer value to "0", inserting the row when missing.
  bool ResetPointValueBuffer(const std::wstring& pointName);
  // Deletes the logic_output_point_record rows at or before the time text.
  bool DeleteLogicOutputPointRecord(const std::wstring& time);
  bool ReadUnit01(const std::wstring& key, std::wstring& value);
  bool ReadUnit01Properties(const std::wstring& key, std::vector<std::wstring>& values);
  bool ReadUnit01Property03(const std::wstring& owner, const std::wstring& subKey, std::wstring& value);
  std::wstring ReadUnit01OrInsertZero(const std::wstring& key);
  std::wstring ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue);
  bool ReadMySQLVariable(const std::wstring& name, std::wstring& value);

  // ---- the access objects (owned here; borrowers never free them). The warning scan closes
  // warnings on the common one; the message-queue start sets the publisher of the real-time and
  // common ones.
  Zaftdatalink::CCommonDBAccess& GetCommonDBAccess() { return m_common; }
  Zaftdatalink::CRealTimeDBAccess& GetRealTimeDBAccess() { return m_realTime; }
  Zaftdatalink::CLogDBAccess& GetLogDBAccess() { return m_log; }

 private:
  // Prints the message with CR LF and writes it to the error log with the current time.
  void Report(const std::wstring& message);
  // The point's value text as the table holds it (UTF-8); nullptr when the cache has none. Caller
  // holds the cache lock.
  const std::string* FindCached(const std::wstring& pointName) const;
  bool ReadNumber(const std::wstring& pointName, double& number);
  bool WriteOutput(const std::wstring& pointName, std::wstring valueText);
  void WorkerLoop();
  // Whether the listener was called since the last look (and clears that), and whether rows were
  // dropped meanwhile.
  struct FeedState {
    bool fed;
    bool overflowed;
  };
  FeedState TakeFeedState();

  // The rows the input cycle wrote, until the worker takes them.
  struct CCycleRows {
    Project::Tools::Mutex lock;
    CPackedRows pending;
    bool fed = false;
    bool overflowed = false;
    // The worker to wake when rows arrive; cleared when the facade goes.
    platform::sync::StoppableThread* worker = nullptr;
  };

  // Guarded by m_cacheLock.
  CPointValueCache m_cache;
  Zaftdatalink::CLogDBAccess m_log;
  Zaftdatalink::CRealTimeDBAccess m_realTime;
  Zaftdatalink::CCommonDBAccess m_common;
  DBConnectionSettings m_settings;
  Project::Tools::Mutex m_cacheLock;
  // log/ beside the program; empty when it could not be created at construction.
  std::wstring m_logFolder;
  std::atomic<bool> m_logEnabled{true};
  std::atomic<uint64_t> m_refreshCount{0};
  std::atomic<uint64_t> m_tableReadCount{0};
  // Shared with the listeners handed out.
  std::shared_ptr<CCycleRows> m_cycleRows = std::make_shared<CCycleRows>();
  CPackedRows m_applying;  // the rows being taken (cache lock)
  // Last member: destroyed first, so the thread never outlives what it uses.
  platform::sync::StoppableThread m_worker;
};
