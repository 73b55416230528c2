#include "logicengine/dataaccess/data_point_entry.h"

#include <utility>

namespace qorlogic {

PointSourceType SourceTypeFromText(const std::wstring& sourceType) {
  // Tested in this order; the first equal text decides.
  static const std::pair<const wchar_t*, PointSourceType> kKinds[] = {
      {L"simense300", POINTTYPE_OPC},
      {L"simense1200", POINTTYPE_OPC},
      {L"phoenix370", POINTTYPE_OPC},
      {L"simense1200tcp", POINTTYPE_SIEMENS1200_TCP},
      {L"simense1200TCP", POINTTYPE_SIEMENS1200_TCP},
      {L"simense300tcp", POINTTYPE_SIEMENS300_TCP},
      {L"simense300TCP", POINTTYPE_SIEMENS300_TCP},
      {L"modbus", POINTTYPE_MODBUS},
      {L"bacnet", POINTTYPE_BACNET},
      {L"vpoint", POINTTYPE_VPOINT},
      {L"dateTime", POINTTYPE_VPOINT},
      {L"protocol104", POINTTYPE_PROTOCOL104},
      {L"DB-MySQL", POINTTYPE_MYSQL},
      {L"DB-SQLSERVER", POINTTYPE_SQLSERVER},
      {L"DB-SQLITE", POINTTYPE_SQLITE},
      {L"DanfossFCProtocol", POINTTYPE_FCBUS},
      {L"CO3P", POINTTYPE_CO3P},
      {L"web", POINTTYPE_WEB},
      {L"WEB", POINTTYPE_WEB},
  };
  for (const auto& [text, kind] : kKinds) {
    if (sourceType == text) return kind;
  }
  return POINTTYPE_OPC;
}

std::wstring DataPointEntry::GetParam(int number) const {
  switch (number) {
    case 1:
      return param1;
    case 2:
      return param2;
    case 3:
      return param3;
    case 4:
      return param4;
    case 5:
      return param5;
    case 6:
      return param6;
    case 7:
      return param7;
    case 8:
      return param8;
    case 9:
      return param9;
    case 10:
      return param10;
    default:
      return {};
  }
}

void DataPointEntry::SetParam(const std::wstring& text, int index) {
  std::wstring* params[] = {&param1, &param2, &param3, &param4, &param5, &param6, &param7, &param8, &param9, &param10};
  *params[(index >= 0 && index <= 9) ? index : 0] = text;
}

}  // namespace qorlogic
