#pragma once
// What a client of the data engine's tables sees of the data-access object: point values as text,
// integer, double or bool, write requests, warnings, operation records, history reads and the
// core error log. Point names and texts are wide; all operations report success as bool.
#include <cstdint>
#include <string>

#include "platform/time/system_time.h"

class CZAFTDataAccessBase {
 public:
  virtual ~CZAFTDataAccessBase() = default;

  // Current value of a point; false (value untouched) when the point is not known.
  virtual bool GetStringValue(const std::wstring& pointName, std::wstring& value) = 0;
  virtual bool GetIntValue(const std::wstring& pointName, int32_t& value) = 0;
  virtual bool GetDoubleValue(const std::wstring& pointName, double& value) = 0;
  virtual bool GetBoolValue(const std::wstring& pointName, bool& value) = 0;

  // Requests a write of the point; false for an unknown point or a failed request.
  virtual bool SetStringValue(const std::wstring& pointName, std::wstring value) = 0;
  virtual bool SetDoubleValue(const std::wstring& pointName, double value) = 0;
  virtual bool SetIntValue(const std::wstring& pointName, int32_t value) = 0;
  virtual bool SetBoolValue(const std::wstring& pointName, bool value) = 0;

  virtual bool IsPointExist(const std::wstring& pointName) = 0;

  // Raises a warning of the rule (or refreshes its open row).
  virtual bool AddWarning(int32_t level, const std::wstring& info, const std::wstring& bindPointName, int32_t ruleId,
                          const std::wstring& ofPosition, const std::wstring& ofSystem,
                          const std::wstring& ofDepartment, const std::wstring& ofGroup, const std::wstring& tag,
                          const std::wstring& infoDetail, const std::wstring& unitproperty01,
                          const std::wstring& unitproperty02, const std::wstring& unitproperty03,
                          const std::wstring& unitproperty04, const std::wstring& unitproperty05) = 0;
  // An operation record stamped with the current local time.
  virtual bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) = 0;

  // History of a point (period: the point's storage cycle); see the common access object.
  virtual bool ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                               int period, std::wstring& text) = 0;
  virtual bool ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                         std::wstring& value) = 0;

  // Whether log texts are written; the arguments let an edition decide per level and source.
  virtual bool IsLogEnabled(int level, const std::wstring& source) = 0;
  virtual bool WriteLog(const std::wstring& text) = 0;
};
