#pragma once
// The process-wide user and record container: the operator accounts of Zaft_user.users and the
// record tables warning_record, operation_record and warning_config_list of the connected database.
// Whoever uses it connects it first. Every operation holds the statement lock for its statement
// and result; failures come back as false or an empty list and are written nowhere.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/db/db_access_base.h"
#include "common/db/db_records.h"
#include "platform/sync/mutex.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

struct tag_ZaftUserInfo {
  std::wstring userName;
  int32_t readright = 0;
  int32_t writeright = 0;
  int32_t modelright = 0;
  int32_t simulateright = 0;
  std::wstring lastlogintime;
};

struct CWarningRecord {
  std::wstring recordTime;
  std::wstring warningText;
};

// Six integers kept for programs built on the shared library; nothing here fills or reads them.
struct LoadRecord {
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
  int32_t value4 = 0;
  int32_t value5 = 0;
  int32_t value6 = 0;
};

class DBAccessContainer : public CDBAccessBase {
 public:
  // Created unconnected on the first call; deleted at process exit.
  static DBAccessContainer* GetInstance();
  static void DestroyInstance();
  ~DBAccessContainer();

  // ---- record tables of the connected database (texts UTF-8)
  bool InsertWarningRecord(const SystemTime& time, const std::wstring& text);
  // The code as the second value, with the current local time.
  bool InsertWarningRecord(int32_t code);
  bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark, const std::wstring& user);
  // Empties the list, then the records from..to, both included.
  bool ReadAllOperationRecord(std::vector<COperationRecord>& records, const platform::time::OleDateTime& from,
                              const platform::time::OleDateTime& to);
  // Appends the records strictly between from and to (the list is not emptied).
  bool ReadWarningRecord(std::vector<CWarningRecord>& records, const platform::time::OleDateTime& from,
                         const platform::time::OleDateTime& to);
  // The non-empty second column of every row of warning_config_list.
  std::vector<std::wstring> ReadWarningConfigList();

  // ---- operator accounts of Zaft_user.users
  // Empties the list, then one entry per user.
  bool ReadAllUsers(std::vector<std::wstring>& users);
  // True whenever the query ran, also for an unknown user (info then unchanged).
  bool ReadUserInfo(const std::wstring& userName, tag_ZaftUserInfo& info);
  // Appends one record per user (the list is not emptied).
  bool ReadALLUserInfo(std::vector<std::unique_ptr<tag_ZaftUserInfo>>& users);
  // True only when a user of exactly that name has exactly that password (compared byte for byte).
  bool ValidateUser(const std::wstring& userName, const std::wstring& password);
  bool DeleteUser(const std::wstring& userName);

  // The last MySQL error and " while " and the context; reported nowhere.
  std::string LogDBError(const char* context);
  std::string LogDBError(const std::string& context);

  static std::atomic<DBAccessContainer*> g_DBAccessContainer;
  static Project::Tools::Mutex m_mutex;

 private:
  DBAccessContainer();
};
