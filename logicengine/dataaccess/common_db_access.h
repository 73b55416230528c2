#pragma once
// The logic engine's common object: settings, warnings, records, schedules and calendar tables,
// with the trigger point values of the mode calendar. Every statement holds the object's lock for
// its whole run. A process-wide instance (GetInstance) is connected by the engine core.
#include <map>
#include <mutex>
#include <string>

#include "logicengine/dataaccess/access_object.h"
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

  // Trigger point values of the mode calendar (names and values UTF-8).
  std::map<std::string, std::string>& TriggerPointValues() { return m_triggerPointValues; }

 private:
  static constexpr int kJoinMinutes = 10;

  std::map<std::string, std::string> m_triggerPointValues;

  static std::mutex s_instanceLock;
  static CCommonDBAccess* s_instance;
};

}  // namespace qorlogic::Zaftdatalink
