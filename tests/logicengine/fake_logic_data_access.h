#pragma once
// An in-memory data access for strategy host and binding tests: point values in a map, every write,
// log line, logic record and operation record kept in order.
#include <map>
#include <string>
#include <vector>

#include "logicengine/plugin/logic_data_access.h"

namespace qorlogic::testing {

class FakeLogicDataAccess : public CLogicDataAccess {
 public:
  struct Record {
    std::wstring source, time, point, value;
  };

  std::map<std::wstring, std::wstring> values;
  std::vector<std::pair<std::wstring, std::wstring>> writes;
  std::vector<std::wstring> logLines;
  std::vector<Record> records;
  std::vector<std::wstring> slots;  // remarks of the operation records of user "slot"
  bool refuseWrites = false;

  bool GetStringValue(const std::wstring& name, std::wstring& value) override {
    auto it = values.find(name);
    if (it == values.end()) return false;
    value = it->second;
    return true;
  }
  bool GetIntValue(const std::wstring& name, int& value) override {
    double d = 0;
    if (!GetDoubleValue(name, d)) return false;
    value = static_cast<int>(d);
    return true;
  }
  bool GetDoubleValue(const std::wstring& name, double& value) override {
    std::wstring text;
    if (!GetStringValue(name, text)) return false;
    value = std::wcstod(text.c_str(), nullptr);
    return true;
  }
  bool GetBoolValue(const std::wstring& name, bool& value) override {
    double d = 0;
    if (!GetDoubleValue(name, d)) return false;
    value = d != 0;
    return true;
  }
  bool SetStringValue(const std::wstring& name, std::wstring value) override {
    if (refuseWrites) return false;
    writes.emplace_back(name, value);
    return true;
  }
  bool SetDoubleValue(const std::wstring& name, double value) override {
    return SetStringValue(name, std::to_wstring(value));
  }
  bool SetIntValue(const std::wstring& name, int value) override {
    return SetStringValue(name, std::to_wstring(value));
  }
  bool SetBoolValue(const std::wstring& name, bool value) override {
    return SetStringValue(name, value ? L"1" : L"0");
  }
  bool IsPointExist(const std::wstring& name) override { return values.count(name) != 0; }
  bool AddWarning(int, const std::wstring&, const std::wstring&) override { return true; }
  bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) override {
    if (user == L"slot") slots.push_back(remark);
    return true;
  }
  bool ReadHistoryData(const std::wstring&, LogicTime, LogicTime, int&, std::wstring&) override { return false; }
  bool ReadHistoryDataLastBefore(const std::wstring&, LogicTime, int&, std::wstring&) override { return false; }
  bool InsertLogicLog(const std::vector<LogicTime>&, const std::vector<std::wstring>&) override { return true; }
  bool WriteLog(const std::wstring& text) override {
    logLines.push_back(text);
    return true;
  }
  bool GetUnitValue(const std::wstring&, std::wstring&) override { return false; }
  bool SetUnitValue(const std::wstring&, const std::wstring&) override { return false; }
  bool DeleteUnitValue(const std::wstring&) override { return false; }
  bool GetAllRealTimeValues(std::vector<std::wstring>&, std::vector<LogicTime>&,
                            std::vector<std::wstring>&) override {
    return false;
  }
  bool AddPoint(const std::wstring&, const std::wstring&) override { return false; }
  std::wstring GetLocalConfig(const std::wstring&) override { return {}; }
  bool IgnoreRequest(int32_t, int32_t, int32_t, int32_t, int32_t) override { return true; }
  bool InsertOperationRecord(LogicTime, const std::wstring&, const std::wstring&) override { return true; }
  bool InsertLogicRecord(std::wstring source, std::wstring time, std::wstring point,
                         std::wstring value) override {
    records.push_back({source, time, point, value});
    return true;
  }
};

}  // namespace qorlogic::testing
