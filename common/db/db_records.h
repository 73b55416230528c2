#pragma once
// Plain records carried between the database operations and their users: the connection settings,
// the operation records and the warning definition and warning row (with the warning's JSON form).
// Value types that own their texts; no locks.
#include <cstdint>
#include <string>

#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

// Parameters of one MySQL connection. The password is a secret: never logged or printed.
class DBConnectionSettings {
 public:
  std::string host = "localhost";
  // Set equal to the host by the start-up code (the redundancy host); not used for connecting.
  std::string host2;
  std::string realTimeDbName = "zaftdata";
  // Database of the common tables; the data-access facade opens all its connections with it.
  std::string commonDbName = "zaftdata";
  std::string user = "qorcore";
  std::string password;
  int port = 3306;
  // Three integers of the project settings; not used for connecting.
  int projectValue1 = 0;
  int projectValue2 = 0;
  int projectValue3 = 0;
};

// One row of operation_record as wide texts, in the order record time, remark, user.
struct COperationRecord {
  std::wstring recordTime;
  std::wstring remark;
  std::wstring user;
};

// One row of operation_record exactly as the database returns it (UTF-8): time, user, remark.
struct COperationRecordText {
  std::string recordTime;
  std::string user;
  std::string remark;
};

// One warning definition of warning_config, as the warning scan holds it.
class CWarningConfigEntry {
 public:
  CWarningConfigEntry();

  double hhLimit = 0.0;
  double llLimit = 0.0;
  double lLimit = 0.0;
  double hLimit = 0.0;
  bool hhEnable = false;
  bool llEnable = false;
  bool hEnable = false;
  bool lEnable = false;
  std::wstring pointName;
  std::wstring hhWarningInfo;
  std::wstring hWarningInfo;
  std::wstring lWarningInfo;
  std::wstring llWarningInfo;
  int boolWarning = 0;
  std::wstring boolWarningInfo;
  int boolWarningLevel = 0;
  std::wstring ofPosition;
  std::wstring ofSystem;
  std::wstring ofDepartment;
  std::wstring ofGroup;
  std::wstring tag;
  std::wstring unitproperty01;
  std::wstring unitproperty02;
  std::wstring unitproperty03;
  std::wstring unitproperty04;
  std::wstring unitproperty05;
  // Enabling expressions (UTF-8) from the members "EnabledScript_HH", "_LL", "_H", "_L" and
  // "_BOOL" of the JSON in the script column.
  std::string hhExpression;
  std::string llExpression;
  std::string hExpression;
  std::string lExpression;
  std::string boolExpression;
  // The rule's id; raised warnings carry it as their ruleId.
  int id = 0;
  // Kept by the warning scan; 2010-01-01 00:00:00 until the rule first raises.
  platform::time::OleDateTime lastRaiseTime;
};

// One warning row of warningrecord while it is inserted, read, archived and published.
class CWarningRecordEntry {
 public:
  // time and endtime are the current local time (read once); everything else empty or 0.
  CWarningRecordEntry();

  std::wstring GetBindPointName() const { return bindPointName; }
  // The warning as a JSON object (members in key order, styled layout); "time" only when withTime.
  std::wstring ToJson(bool withTime) const;

  SystemTime time;
  int code = 0;
  std::wstring info;
  std::wstring infoDetail;
  int level = 0;
  int confirmed = 0;
  // The last time the warning was seen.
  SystemTime endtime;
  std::wstring bindPointName;
  int id = 0;
  int ruleId = 0;
  // Classification texts, UTF-8.
  std::string ofPosition;
  std::string ofDepartment;
  std::string ofSystem;
  std::string ofGroup;
  std::string tag;
  std::string unitproperty01;
  std::string unitproperty02;
  std::string unitproperty03;
  std::string unitproperty04;
  std::string unitproperty05;
};

// A warning a client raises through a data-access facade: stamped now (time and endtime), code 0,
// unconfirmed, the classification texts converted to UTF-8.
CWarningRecordEntry MakeWarningRecord(int32_t level, const std::wstring& info, const std::wstring& bindPointName,
                                      int32_t ruleId, const std::wstring& ofPosition, const std::wstring& ofSystem,
                                      const std::wstring& ofDepartment, const std::wstring& ofGroup,
                                      const std::wstring& tag, const std::wstring& infoDetail,
                                      const std::wstring& unitproperty01, const std::wstring& unitproperty02,
                                      const std::wstring& unitproperty03, const std::wstring& unitproperty04,
                                      const std::wstring& unitproperty05);
