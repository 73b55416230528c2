#pragma once
// One configured point: the columns of its list_point row and its run-time state. A plain value
// type without locks: every engine and driver works on its own copies, and copies are cheap
// (value members only).
#include <cstdint>
#include <map>
#include <string>

#include "common/point/point_source_type.h"
#include "common/point/var_type.h"
#include "platform/time/system_time.h"

// Process-wide maps between the VT_ names ("VT_R8", case-sensitive) and their codes. Filled once,
// thread-safely, on first use; read-only afterwards.
class ValueTypeTables {
 public:
  static const ValueTypeTables& Get();

  const std::map<std::string, VARENUM>& NameToCode() const { return m_nameToCode; }
  const std::map<VARENUM, std::string>& CodeToName() const { return m_codeToName; }

  // Code of a name; false (code untouched) when the name is not in the table.
  bool FindCode(const std::string& name, VARENUM& code) const;
  // Name of a code; empty for a code not in the table.
  std::string FindName(VARENUM code) const;

 private:
  ValueTypeTables();

  std::map<std::string, VARENUM> m_nameToCode;
  std::map<VARENUM, std::string> m_codeToName;
};

class DataPointEntry {
 public:
  DataPointEntry();

  // Ensures the value-type tables are filled (the constructor calls it).
  static void BuildValueTypeTables();

  // Returns every field to the constructor's default.
  void Reset();

  std::wstring GetPointName() const { return name; }
  std::wstring GetDescription() const { return description; }
  std::wstring GetSourceType() const { return sourceType; }
  std::wstring GetExtensionText1() const { return extText1; }
  std::wstring GetValueText() const { return valueText; }
  std::wstring GetParam1() const { return param1; }
  std::wstring GetParam2() const { return param2; }
  std::wstring GetParam5() const { return param5; }
  std::wstring GetParam6() const { return param6; }
  // param1 … param10 for number 1 … 10; empty text for any other number.
  std::wstring GetParam(int number) const;
  int GetParam5AsInt() const;
  // param7 as a number; 1.0 when param7 is empty (0.0 for text that is no number).
  double GetScaleFactor() const;
  // VT_ name of valueType; empty for a code not in the table.
  std::string GetValueTypeName() const;
  PointSourceType GetPointSourceType() const;

  // index 0 … 9 sets param1 … param10; other indexes are ignored.
  void SetParam(const std::wstring& text, int index);
  // Sets valueText and value (the text read as a decimal number, 0.0 when it is none).
  void SetValueText(const std::wstring& text);
  // Sets value and valueText (the number with 2 decimals, see DoubleToWString).
  void SetDoubleValue(double number);
  void SetStatus(int16_t newStatus);

  // Value type named by param2 (VT_EMPTY for an unknown name); the default differs when param2 is
  // empty: VT_BOOL, VT_R4 and VT_EMPTY respectively.
  VARTYPE GetOPCValueType() const;
  VARTYPE GetMemoryValueType() const;
  int GetS7ValueType() const;
  // BACnet object type number of param2 ("AI", "AO", … "MV"); 0 for anything else.
  int GetBacnetObjectType() const;
  // OPC server identifier for sourceType; param3 for "OPC"; empty for unknown texts.
  std::wstring GetOPCServerProgID() const;
  // Applies the param4 conversion: fromDevice true for a value read from the device (a factor
  // divides, pairs map device to engineering), false for a value about to be written.
  double ConvertValue(bool fromDevice, double number) const;

  // Fields, in the order of the project-file record; drivers and the manager use them directly.
  SystemTime updateTime;  // local time of the last good reading
  int32_t id = 0;
  std::wstring name;
  std::wstring description;
  std::wstring unit;
  int32_t failCount = 99;  // consecutive failed readings; 99 = never read
  int32_t readWrite = 0;   // 1: the point may be written
  VARENUM valueType = VT_BSTR;
  std::wstring sourceType;
  std::wstring param1;
  std::wstring param2;
  std::wstring param3;
  std::wstring param4;  // value conversion text, see ConvertValue
  std::wstring param5;
  std::wstring param6;
  std::wstring param7;
  std::wstring param8;
  std::wstring param9 = L"0";
  std::wstring param10;
  std::wstring valueText;
  double value = 0.0;
  double limit1 = -9999.0;
  double limit2 = -9999.0;
  double limit3 = -9999.0;
  double limit4 = -9999.0;
  int16_t status = 0;
  uint8_t groupFlag = 1;
  int32_t extValue = 0;
  std::wstring extText1;
  std::wstring extText2;
  std::wstring extText3;
  POINT_STORE_CYCLE storeCycle = STORE_CYCLE_NONE;
  int32_t opcClientIndex = 0;
  uint16_t rawWord = 0;  // last raw register word a driver read
  bool pointEnd = true;
  int32_t lastInvokeId = 0;  // BACnet: invoke id of the last request for the point
  int32_t lastAppTag = 0;    // BACnet: application tag of the last value received
  uint8_t enabled = 1;       // 1 enabled, 0 disabled (set by the data-link manager)
};

// Conversion by a param4-style text from device to engineering value: a plain factor divides; a
// table "x0:y0|x1:y1" interpolates linearly from x to y and clamps into [y0, y1]. Returns false,
// leaving result untouched, for an empty text, a factor of magnitude <= 0.00001 or a table without
// two usable pairs.
bool ScaleFromDevice(const std::wstring& text, double& result, double value);
// The mirror of ScaleFromDevice, engineering to device: a factor multiplies, a table maps y to x.
bool ScaleToDevice(const std::wstring& text, double& result, double value);
