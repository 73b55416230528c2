#pragma once
// The logic engine's common object: settings, warnings, records, schedules and calendar tables,
// with the trigger point values of the mode calendar. Every statement holds the object's lock for
// its whole run. A process-wide instance (GetInstance) is connected by the engine core.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logicengine/dataaccess/access_object.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace qorlogic::Zaftdatalink {

// A warning as a strategy raises it.
struct CWarningRecordEntry {
  SystemTime time{};
  int code = 0;
  std::wstring info;  // the warning text; identifies the warning
  int level = 0;
  SystemTime endTime{};
  std::wstring bindPointName;
};

// One active weekly schedule window with its group, as the schedule query returns it. The texts
// are the stored UTF-8 bytes; the name is decoded. The last two fields are filled by the worker.
struct ScheduleItem {
  int id = 0;
  int weekday = 0;  // 1 Sunday .. 7 Saturday
  int groupId = 0;
  int loop = 0;  // non-zero: repeats every week
  int type = 0;
  std::string timeFrom;
  std::string timeTo;
  std::string value;
  std::string point;
  std::wstring name;
  SystemTime executeTime{};
  bool executed = false;
};

// One trigger of an operating mode. The fire time is 2000-01-01 00:00:00 until it is computed.
struct ModeTrigger {
  std::string triggerTime;  // a time of day ("8:30", "25:00"), or a point name for time type 0
  int timeType = 0;
  int envId = 0;
  bool actOnce = false;
  platform::time::OleDateTime fireTime{2000, 1, 1, 0, 0, 0};
};

// The fifteen columns of one unit02 change event.
using Unit02Event = std::array<std::wstring, 15>;

class CCommonDBAccess : public CAccessObject {
 public:
  CCommonDBAccess() = default;

  // The process-wide common object, created on first use. DestroyInstance deletes it; a later
  // GetInstance makes a new one. No pointer obtained earlier may be used after DestroyInstance.
  static CCommonDBAccess* GetInstance();
  static void DestroyInstance();

  // A raise within ten minutes of the newest unconfirmed occurrence of the same text moves its end
  // time; otherwise a new occurrence starts and ends at the record's end time. False when the
  // statement run last failed (a failed insert or update is logged).
  bool AddWarningRecord(const CWarningRecordEntry& record);
  // One operation_record row; a failure is logged.
  bool InsertOperationRecord(const SystemTime& time, const std::wstring& user, const std::wstring& remark);
  // Deletes the userlist_online rows of that user name and type (none to delete succeeds).
  bool DeleteUserOnline(const std::wstring& userName, const std::wstring& userType);

  // ---- unit01 settings (key unitproperty01, value unitproperty02, note unitproperty03) and unit02
  // change events. Inserts fill all fifteen columns; failed inserts log "insert unit01 err",
  // failed updates "update unit01 err".

  // The value of the key's first row; false (value untouched) when there is none or the select fails.
  bool ReadUnit01(const std::wstring& key, std::wstring& value);
  // The note of the first row with that key and value; false (note untouched) when there is none.
  bool ReadUnit01Property03(const std::wstring& key, const std::wstring& value, std::wstring& note);
  // The key's value; a missing key is inserted with "0" and "0" returned (also when that insert
  // failed); "" when the select fails.
  std::wstring ReadUnit01OrInsertZero(const std::wstring& key);
  // The key's value; a missing key is inserted with the default, which is returned (also when the
  // insert failed, or when the select fails).
  std::wstring ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue);
  // values gets one entry per key, in key order, matched without regard to letter case ("" for a
  // key without a row, and for every key when the select fails).
  void ReadAllUnit01(const std::vector<std::wstring>& keys, std::vector<std::wstring>& values);
  // Updates the value of every row of the key, or inserts (key, value). False when the select,
  // the insert or the update failed.
  bool WriteUnit01(const std::wstring& key, const std::wstring& value);
  // Updates the note of the rows with that key and value, or inserts (key, value, note).
  bool WriteUnit01Property03(const std::wstring& key, const std::wstring& value, const std::wstring& note);
  // Updates the note of every row of the key, or inserts (key, "", note).
  bool WriteUnit01Property03ByKey(const std::wstring& key, const std::wstring& note);
  // Deletes the key's rows; true when the statement succeeded (also with nothing to delete).
  bool DeleteUnit01(const std::wstring& key);
  // The run marks LogicStatusBegin / LogicStatusEnd of the strategy: true, with the report
  // "BeginId:%d, EndId:%d, BeginTime:%s, EndTime:%s", when their ids differ; false when they
  // match, when there is none or the select fails.
  bool ReadLogicStatusRange(const std::wstring& strategyName, std::wstring& report);
  // The first unit02 row (one event per call); false when there is none.
  bool ReadUnit02Events(Unit02Event& event);
  // The first rows of unit02 (at most limit, in the order the server gives them); false when there
  // is none or the read fails.
  bool ReadUnit02EventRows(std::vector<Unit02Event>& events, size_t limit);
  // Deletes the unit02 rows equal to the event in their first six columns.
  bool DeleteUnit02Event(const std::wstring& c1, const std::wstring& c2, const std::wstring& c3, const std::wstring& c4,
                         const std::wstring& c5, const std::wstring& c6);
  // Empties unit02 and deletes the filestorage rows without a file name. True when both succeeded;
  // false without a statement when never connected.
  bool ClearEvents();

  // ---- sys_logic and filestorage

  // Replaces the strategy's sys_logic row (group empty, order 0) in one transaction: a refused
  // insert is logged and rolled back, keeping the old row. True when the new row was committed.
  bool UpdateSysLogic(const std::wstring& name, const std::wstring& author, const std::wstring& version,
                      const std::wstring& description, const std::wstring& inputDescription,
                      const std::wstring& outputDescription);
  // Writes the stored file's bytes to path, atomically (nothing else is written). An empty blob
  // over an existing file keeps it. False when the id has no row or the file could not be written.
  bool ReadFileStorage(const std::wstring& fileId, const std::wstring& path);
  bool DeleteFileStorage(const std::wstring& fileId);

  // ---- history tables (historydata_<period>_<date>, columns time, pointname, value)

  // The table of the period code and time; "" for a code without a table (only 1, 2, 3, 5, 6, 8
  // and 9 have one).
  static std::string GetHistoryTableName(const SystemTime& time, int period);
  // Seconds of one step of the period; 0 for a code without a table.
  static int64_t GetHistoryStepSeconds(int period);
  // The value of the point's newest row at or before the time in the table of that time. False
  // (value untouched) when there is none, the statement fails or the code has no table.
  bool ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                 std::wstring& value);
  // One value per step over start..end (at most two consecutive dates), each followed by ","; see
  // ReadHistoryTable. A wrong order or a longer span puts the message into text and fails.
  bool ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end, int period,
                       std::wstring& text);
  // Appends the series of one day's table: the point's rows, gaps filled and the end extended
  // with the last value one step at a time, the entries within half a second of start..end.
  // False when the statement fails or the point has no row there.
  bool ReadHistoryTable(const std::wstring& pointName, const SystemTime& start, const SystemTime& end, int period,
                        std::wstring& text);

  // ---- schedules and mode calendar (tables of zaftdata)

  // Creates schedule_list and schedule_info_weeky in zaftdata when missing there. False when the
  // lookup or a create failed.
  bool CreateScheduleTables();
  // The enabled windows of the weekday (1 Sunday .. 7 Saturday) with timeFrom <= fromTime and
  // timeTo > toTime (texts "HH:MM:SS") not yet executed on date ("YYYY-MM-DD"), by id. When rows
  // came back the list is replaced by them. False when the query failed.
  bool ReadActiveSchedules(int weekday, const std::string& date, const std::string& fromTime, const std::string& toTime,
                           std::vector<ScheduleItem>& items);
  bool SetScheduleExecuted(int id, const std::string& date);
  bool DeleteScheduleItem(int id);
  // Appends the environment's point names and values (parallel); true when it has a point.
  bool ReadEnvPoints(int envId, std::vector<std::wstring>& names, std::vector<std::wstring>& values);
  // Sets the system's mode for the day (a negative mode only clears it) in one transaction; false,
  // rolled back, when a statement failed.
  bool WriteDayCalendar(int system, const platform::time::OleDateTime& day, int modeId);
  // The day's modes and their systems (lists replaced, parallel); false when the query failed.
  bool ReadDayCalendarModes(const platform::time::OleDateTime& day, std::vector<int>& modeIds,
                            std::vector<int>& systems);
  // Appends the triggers of the modes in trigger order; act-once is read from schema version 4.0.
  // True for an empty id list.
  bool ReadModeTriggers(const std::vector<int>& modeIds, std::vector<ModeTrigger>& triggers);

  // ---- zaftinfo and core_status

  // The schema version of zaftinfo, read anew each call; -1 when it cannot be read.
  double ReadZaftVersion();
  // Creates the process's core_status row (first call) or moves its timeTo to now. True when
  // that insert or update succeeded.
  bool UpdateCoreStatus(const std::string& processName);

  // Trigger point values of the mode calendar (names and values UTF-8).
  std::map<std::string, std::string>& TriggerPointValues() { return m_triggerPointValues; }

 private:
  static constexpr int kJoinMinutes = 10;

  std::map<std::string, std::string> m_triggerPointValues;

  static std::mutex s_instanceLock;
  static CCommonDBAccess* s_instance;
};

}  // namespace qorlogic::Zaftdatalink
