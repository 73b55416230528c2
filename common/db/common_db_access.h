#pragma once
// Access object of the common tables: the unit01 key/value board, the operation records, the core
// status and the online users. One process-wide instance (GetInstance) besides the objects that the
// data engine and the data-access facade own. Every operation holds the statement lock for its
// whole run; failures come back as the results below, never as exceptions.
#include <string>
#include <vector>

#include "common/db/db_access_base.h"
#include "common/db/db_records.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {

class CCommonDBAccess : public CDBAccessBase {
 public:
  CCommonDBAccess();
  ~CCommonDBAccess();

  // The process-wide object, created unconnected on the first call; deleted at process exit.
  static CCommonDBAccess* GetInstance();
  static void DestroyInstance();

  // ---- unit01 key/value board (keys in unitproperty01, values in unitproperty02; two-key rows
  // keep owner, sub-key and value in unitproperty01 to 03). Texts are stored as UTF-8, exactly as
  // given; a NULL column reads as "". Failing writes go to the hourly error file.

  // The key's value; a missing key is inserted with the default, which is returned. A failing
  // select returns the default and writes nothing.
  std::wstring ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue);
  // As ReadOrCreateUnit01 with the default "0", but "" when the select fails.
  std::wstring ReadUnit01OrInsertZero(const std::wstring& key);
  // True and value set when the key exists; value untouched otherwise.
  bool ReadUnit01(const std::wstring& key, std::wstring& value);
  // Appends unitproperty02 (always) and unitproperty03/04 (when not NULL) of the key's first row.
  bool ReadUnit01Properties(const std::wstring& key, std::vector<std::wstring>& values);
  bool ReadUnit01Property03(const std::wstring& owner, const std::wstring& subKey, std::wstring& value);
  // Updates every row of the key, or inserts one; true when that statement succeeded.
  bool WriteUnit01(const std::wstring& key, const std::wstring& value);
  bool WriteUnit01Property03(const std::wstring& value, const std::wstring& owner, const std::wstring& subKey);
  // Deletes every row of the key; deleting nothing is success.
  bool DeleteUnit01(const std::wstring& key);

  // ---- operation_record

  // One row (time, user, remark); a failure is logged as "insert operationrecord err".
  bool InsertOperationRecord(const SystemTime& time, const std::wstring& remark, const std::wstring& user);
  // Appends the rows after the time text, newest first; true only when at least one row was read.
  bool ReadOperationRecordsSince(std::vector<COperationRecord>& records, const std::wstring& time);
  // Appends the rows from..to (both included) with no NULL column, as the database returns them.
  // Always true.
  bool ReadOperationRecords(const platform::time::OleDateTime& from, const platform::time::OleDateTime& to,
                            std::vector<COperationRecordText>& records);

  // ---- core_status (one row per run of the data engine) and userlist_online

  // Creates core_status when the lookup finds it missing; false only when that create fails.
  bool CreateCoreStatusTable();
  // Replaces two or more rows of the engine by one fresh row; false (nothing changed) when there
  // are fewer than two or they cannot be counted.
  bool InsertCoreStatus();
  // Moves timeTo of the engine's newest row to now, or inserts a row when there is none. Always true.
  bool UpdateCoreStatus();
  // Deletes the rows of that user name and user type; not logged.
  bool DeleteUserOnline(const std::wstring& userName, const std::wstring& userType);
};

}  // namespace Zaftdatalink

// Appends one value tuple "('time','user','remark');" per operation record of the last 150 seconds,
// read through the process-wide common access object. False when that object is not connected;
// true otherwise, also when nothing was found.
bool BuildOperationRecordValues(std::string& text);
