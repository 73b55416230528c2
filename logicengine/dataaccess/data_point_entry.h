#pragma once
// The logic engine's point record: the list_point columns it needs and little run-time state. A
// plain value, copied member by member.
#include <cstdint>
#include <string>

#include "common/point/var_type.h"

namespace qorlogic {

// Source kinds of the logic engine: 13 codes, decoded from the whole source-type text (exact, case
// sensitive); every unknown text, also the empty one, is the OPC kind.
enum PointSourceType : int32_t {
  POINTTYPE_OPC = 0,
  POINTTYPE_MODBUS = 1,
  POINTTYPE_BACNET = 2,
  POINTTYPE_VPOINT = 3,
  POINTTYPE_PROTOCOL104 = 4,
  POINTTYPE_MYSQL = 5,
  POINTTYPE_SIEMENS1200_TCP = 6,
  POINTTYPE_SIEMENS300_TCP = 7,
  POINTTYPE_FCBUS = 8,
  POINTTYPE_SQLITE = 11,
  POINTTYPE_CO3P = 12,
  POINTTYPE_SQLSERVER = 13,
  POINTTYPE_WEB = 14,
};

PointSourceType SourceTypeFromText(const std::wstring& sourceType);

class DataPointEntry {
 public:
  DataPointEntry() = default;

  // Returns every field to its default.
  void Reset() { *this = DataPointEntry(); }

  std::wstring GetPointName() const { return name; }
  std::wstring GetDescription() const { return description; }
  std::wstring GetSourceType() const { return sourceType; }
  // param1 … param10 for 1 … 10; empty for any other number.
  std::wstring GetParam(int number) const;
  // index 0 … 9 sets param1 … param10; any other index sets param1.
  void SetParam(const std::wstring& text, int index);
  PointSourceType GetPointSourceType() const { return SourceTypeFromText(sourceType); }

  int32_t id = 0;
  std::wstring name;
  std::wstring description;
  std::wstring unit;
  int32_t failCount = 99;
  int32_t reserved2 = 0;
  int32_t readWrite = 0;
  VARENUM valueType = VT_BSTR;
  std::wstring sourceType;
  std::wstring param1;
  std::wstring param2;
  std::wstring param3;
  std::wstring param4;
  std::wstring param5;
  std::wstring param6;
  std::wstring param7;
  std::wstring param8;
  std::wstring param9 = L"0";
  std::wstring param10;
  std::wstring valueText;
  double value = 0.0;
  int32_t reserved3 = 0;
  double limit1 = -9999.0;
  double limit2 = -9999.0;
  double limit3 = -9999.0;
  double limit4 = -9999.0;
  int16_t status = 0;
  uint8_t flag = 1;
  int32_t extValue = 0;    // list_point column 28
  int32_t storeCycle = 0;  // POINT_STORE_CYCLE code; 0 none
  int32_t reserved4 = 0;
  int32_t reserved5 = 0;
  int32_t opcClientIndex = 0;
};

}  // namespace qorlogic
