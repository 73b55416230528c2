#include "common/point/data_point_entry.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"

namespace {

constexpr int kParamCount = 10;
constexpr int kValueTextDecimals = 2;
// Factors at or below these magnitudes mean "no conversion". The plain factor of a point's param4
// uses the smaller one; the scale functions, which the S7 driver also calls directly, the larger.
constexpr double kConvertFactorEpsilon = 1e-10;
constexpr double kScaleEpsilon = 0.00001;

// BACnet object type numbers of the abbreviations used in param2.
constexpr int kBacnetAnalogInput = 0;
constexpr int kBacnetAnalogOutput = 1;
constexpr int kBacnetAnalogValue = 2;
constexpr int kBacnetBinaryInput = 3;
constexpr int kBacnetBinaryOutput = 4;
constexpr int kBacnetBinaryValue = 5;
constexpr int kBacnetMultiStateInput = 13;
constexpr int kBacnetMultiStateOutput = 14;
constexpr int kBacnetMultiStateValue = 19;
constexpr int kBacnetUnknownObjectType = 0;

const SystemTime& DefaultUpdateTime() {
  static const SystemTime kTime = platform::time::MakeSystemTime(2000, 1, 1);
  return kTime;
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> pieces;
  SplitString(text, separator, pieces);
  return pieces;
}

// A table text has a '|' after its first character.
bool IsTableText(const std::wstring& text) { return text.find(L'|', 1) != std::wstring::npos; }

// Device values (x) and engineering values (y) of the "x:y" pairs of a table text; pieces that are
// not exactly one pair are skipped.
void ParseTable(const std::wstring& text, std::vector<double>& x, std::vector<double>& y) {
  for (const std::wstring& piece : Split(text, L'|')) {
    const std::vector<std::wstring> parts = Split(piece, L':');
    if (parts.size() != 2) continue;
    x.push_back(platform::text::WideToDouble(parts[0]));
    y.push_back(platform::text::WideToDouble(parts[1]));
  }
}

// Linear map of value from [from0, from1] onto [to0, to1], clamped into the target range.
double Interpolate(double value, double from0, double from1, double to0, double to1) {
  double mapped = to0 + (value - from0) * (to1 - to0) / (from1 - from0);
  const double low = to0 < to1 ? to0 : to1;
  const double high = to0 < to1 ? to1 : to0;
  if (mapped < low) mapped = low;
  if (mapped > high) mapped = high;
  return mapped;
}

bool Scale(const std::wstring& text, double& result, double value, bool fromDevice) {
  if (text.empty()) return false;
  if (!IsTableText(text)) {
    const double factor = platform::text::WideToDouble(text);
    if (!(std::fabs(factor) > kScaleEpsilon)) return false;
    result = fromDevice ? value / factor : value * factor;
    return true;
  }
  std::vector<double> x;
  std::vector<double> y;
  ParseTable(text, x, y);
  if (x.size() < 2 || y.size() < 2) return false;
  // Only the first two pairs define the line; further pairs are ignored.
  if (fromDevice) {
    if (!(std::fabs(x[1] - x[0]) > kScaleEpsilon)) return false;
    result = Interpolate(value, x[0], x[1], y[0], y[1]);
  } else {
    if (!(std::fabs(y[1] - y[0]) > kScaleEpsilon)) return false;
    result = Interpolate(value, y[0], y[1], x[0], x[1]);
  }
  return true;
}

}  // namespace

// ---- ValueTypeTables ----

ValueTypeTables::ValueTypeTables() {
  static constexpr std::pair<const char*, VARENUM> kEntries[] = {
      {"VT_BOOL", VT_BOOL},       {"VT_I1", VT_I1},           {"VT_I2", VT_I2},
      {"VT_I4", VT_I4},           {"VT_INT", VT_INT},         {"VT_UI1", VT_UI1},
      {"VT_UI2", VT_UI2},         {"VT_UI4", VT_UI4},         {"VT_UINT", VT_UINT},
      {"VT_R4", VT_R4},           {"VT_R8", VT_R8},           {"VT_BSTR", VT_BSTR},
      {"VT_CY", VT_CY},           {"VT_DATE", VT_DATE},       {"VT_DECIMAL", VT_DECIMAL},
      {"VT_DISPATCH", VT_DISPATCH}, {"VT_EMPTY", VT_EMPTY},   {"VT_ERROR", VT_ERROR},
      {"VT_NULL", VT_NULL},       {"VT_UNKNOWN", VT_UNKNOWN},
  };
  for (const auto& [typeName, code] : kEntries) {
    m_nameToCode.emplace(typeName, code);
    m_codeToName.emplace(code, typeName);
  }
}

const ValueTypeTables& ValueTypeTables::Get() {
  // Function-local static: filled exactly once, and other threads wait until it is complete.
  static const ValueTypeTables kTables;
  return kTables;
}

bool ValueTypeTables::FindCode(const std::string& typeName, VARENUM& code) const {
  const auto it = m_nameToCode.find(typeName);
  if (it == m_nameToCode.end()) return false;
  code = it->second;
  return true;
}

std::string ValueTypeTables::FindName(VARENUM code) const {
  const auto it = m_codeToName.find(code);
  return it == m_codeToName.end() ? std::string() : it->second;
}

// ---- DataPointEntry ----

DataPointEntry::DataPointEntry() : updateTime(DefaultUpdateTime()) { BuildValueTypeTables(); }

void DataPointEntry::BuildValueTypeTables() { ValueTypeTables::Get(); }

void DataPointEntry::Reset() { *this = DataPointEntry(); }

std::wstring DataPointEntry::GetParam(int number) const {
  switch (number) {
    case 1: return param1;
    case 2: return param2;
    case 3: return param3;
    case 4: return param4;
    case 5: return param5;
    case 6: return param6;
    case 7: return param7;
    case 8: return param8;
    case 9: return param9;
    case 10: return param10;
    default: return std::wstring();
  }
}

int DataPointEntry::GetParam5AsInt() const { return platform::text::WideToInt(param5); }

double DataPointEntry::GetScaleFactor() const {
  return param7.empty() ? 1.0 : platform::text::WideToDouble(param7);
}

std::string DataPointEntry::GetValueTypeName() const {
  return ValueTypeTables::Get().FindName(valueType);
}

PointSourceType DataPointEntry::GetPointSourceType() const {
  return DecodePointSourceType(sourceType);
}

void DataPointEntry::SetParam(const std::wstring& text, int index) {
  std::wstring* const params[kParamCount] = {&param1, &param2, &param3, &param4, &param5,
                                             &param6, &param7, &param8, &param9, &param10};
  if (index < 0 || index >= kParamCount) return;
  *params[index] = text;
}

void DataPointEntry::SetValueText(const std::wstring& text) {
  value = platform::text::WideToDouble(text);
  valueText = text;
}

void DataPointEntry::SetDoubleValue(double number) {
  valueText = DoubleToWString(kValueTextDecimals, number);
  value = number;
}

void DataPointEntry::SetStatus(int16_t newStatus) { status = newStatus; }

namespace {

VARENUM ValueTypeOfParam(const std::wstring& param, VARENUM emptyDefault) {
  const std::string typeName = platform::text::WideToCp936(param);
  if (typeName.empty()) return emptyDefault;
  VARENUM code = VT_EMPTY;
  ValueTypeTables::Get().FindCode(typeName, code);
  return code;
}

}  // namespace

VARTYPE DataPointEntry::GetOPCValueType() const {
  return static_cast<VARTYPE>(ValueTypeOfParam(param2, VT_BOOL));
}

VARTYPE DataPointEntry::GetMemoryValueType() const {
  return static_cast<VARTYPE>(ValueTypeOfParam(param2, VT_R4));
}

int DataPointEntry::GetS7ValueType() const { return ValueTypeOfParam(param2, VT_EMPTY); }

int DataPointEntry::GetBacnetObjectType() const {
  static const std::map<std::wstring, int> kObjectTypes = {
      {L"AI", kBacnetAnalogInput},       {L"AO", kBacnetAnalogOutput},
      {L"AV", kBacnetAnalogValue},       {L"BI", kBacnetBinaryInput},
      {L"BO", kBacnetBinaryOutput},      {L"BV", kBacnetBinaryValue},
      {L"MI", kBacnetMultiStateInput},   {L"MO", kBacnetMultiStateOutput},
      {L"MV", kBacnetMultiStateValue},
  };
  const auto it = kObjectTypes.find(param2);
  return it == kObjectTypes.end() ? kBacnetUnknownObjectType : it->second;
}

std::wstring DataPointEntry::GetOPCServerProgID() const {
  static const std::map<std::wstring, std::wstring> kProgIds = {
      {L"phoenix370", L"PhoenixContact.AX-Server.21"},
      {L"simense1200", L"OPC.SimaticNet"},
      {L"simense300", L"OPC.SimaticNet"},
      {L"ab500", L"rslinx opc server"},
      {L"Insight", L"Insight.OPCServerDA.1"},
      {L"WinCC1", L"OPCServer.WinCC.1"},
      {L"KingView1", L"KingView.View.1"},
      {L"ArchestrA3", L"ArchestrA.FSGateway.3"},
      {L"KEPware4", L"KEPware.KEPServerEx.V4"},
      {L"ABBScada", L"ABB.MicroSCADA.OPC.Server.DA"},
  };
  // A generic "OPC" point names its server itself in param3.
  if (sourceType == L"OPC") return param3;
  const auto it = kProgIds.find(sourceType);
  return it == kProgIds.end() ? std::wstring() : it->second;
}

double DataPointEntry::ConvertValue(bool fromDevice, double number) const {
  if (param4.empty()) return number;

  // Table form "x0:y0|x1:y1".
  if (IsTableText(param4)) {
    double result = number;
    if (fromDevice) {
      ScaleFromDevice(param4, result, number);
    } else {
      ScaleToDevice(param4, result, number);
    }
    return result;
  }

  // Plain factor: no ':' at all, or one at the very start (which makes the text read as 0).
  const size_t colon = param4.find(L':');
  if (colon == std::wstring::npos || colon == 0) {
    const double factor = platform::text::WideToDouble(param4);
    if (!(std::fabs(factor) > kConvertFactorEpsilon)) return number;
    return fromDevice ? number / factor : number * factor;
  }

  // Mapping form "device:engineering;device:engineering": exact matches only.
  for (const std::wstring& piece : Split(param4, L';')) {
    if (piece.empty()) continue;
    const std::vector<std::wstring> parts = Split(piece, L':');
    if (parts.size() != 2) continue;
    const double deviceValue = platform::text::WideToDouble(parts[0]);
    const double engineeringValue = platform::text::WideToDouble(parts[1]);
    if (fromDevice && number == deviceValue) return engineeringValue;
    if (!fromDevice && number == engineeringValue) return deviceValue;
  }
  return number;
}

bool ScaleFromDevice(const std::wstring& text, double& result, double value) {
  return Scale(text, result, value, true);
}

bool ScaleToDevice(const std::wstring& text, double& result, double value) {
  return Scale(text, result, value, false);
}
