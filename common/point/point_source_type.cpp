/*
 * Maps source-type texts to source codes through a hash table built once, and store cycles to
 * period texts through a switch. Both lookups answer unlisted input with a default instead of an
 * error. Nothing changes once the table is built, so callers need no lock.
 */
#include "common/point/point_source_type.h"

#include <unordered_map>

namespace {

// Source-type texts as the project files carry them, misspellings included
// ("ModbusDirecctReadInServer", "MitsublishPLC" are written that way by the configuration tools).
const std::unordered_map<std::wstring, PointSourceType>& SourceTypeTexts() {
  // Built on the first call, which the language guards against concurrent callers, so decoding
  // also works while other static objects are being initialised. Each accepted spelling needs its
  // own row: "web" and "WEB" are listed, but "Web" is not and decodes as POINTTYPE_OPC.
  static const std::unordered_map<std::wstring, PointSourceType> kTexts = {
      {L"simense300", POINTTYPE_OPC},
      {L"simense1200", POINTTYPE_OPC},
      {L"phoenix370", POINTTYPE_OPC},
      {L"OPC", POINTTYPE_OPC},
      {L"opc", POINTTYPE_OPC},
      {L"modbus", POINTTYPE_MODBUS},
      {L"bacnet", POINTTYPE_BACNET},
      {L"vpoint", POINTTYPE_VPOINT},
      {L"dateTime", POINTTYPE_VPOINT},
      {L"ModbusDirectReadInServer", POINTTYPE_VPOINT},
      {L"ModbusDirecctReadInServer", POINTTYPE_VPOINT},
      {L"protocol104", POINTTYPE_PROTOCOL104},
      {L"DB-MySQL", POINTTYPE_MYSQL},
      {L"simense1200tcp", POINTTYPE_SIEMENS1200TCP},
      {L"simense1200TCP", POINTTYPE_SIEMENS1200TCP},
      {L"simense300tcp", POINTTYPE_SIEMENS300TCP},
      {L"simense300TCP", POINTTYPE_SIEMENS300TCP},
      {L"DanfossFCProtocol", POINTTYPE_FCBUS},
      {L"DB-SQLITE", POINTTYPE_SQLITE},
      {L"CO3P", POINTTYPE_CO3P},
      {L"DB-SQLSERVER", POINTTYPE_SQLSERVER},
      {L"web", POINTTYPE_WEB},
      {L"WEB", POINTTYPE_WEB},
      {L"wireless", POINTTYPE_WIRELESS},
      {L"ModbusEquipment", POINTTYPE_MODBUSEQUIPMENT},
      {L"ThirdParty", POINTTYPE_THIRDPARTY},
      {L"", POINTTYPE_NONE},
      {L"PersagyController", POINTTYPE_PERSAGYCONTROLLER},
      {L"OPCUA", POINTTYPE_OPCUA},
      {L"bacnet-py", POINTTYPE_BACNETPY},
      {L"obix", POINTTYPE_OBIX},
      {L"Obix", POINTTYPE_OBIX},
      {L"Logix", POINTTYPE_LOGIX},
      {L"logix", POINTTYPE_LOGIX},
      {L"MoxaTCPServer", POINTTYPE_MOXATCPSERVER},
      {L"CoreStation", POINTTYPE_CORESTATION},
      {L"KNX", POINTTYPE_KNX},
      {L"DLT645", POINTTYPE_DLT645},
      {L"ABSLC", POINTTYPE_ABSLC},
      {L"abslc", POINTTYPE_ABSLC},
      {L"dcim", POINTTYPE_DCIM},
      {L"DCIM", POINTTYPE_DCIM},
      {L"MitsublishPLC", POINTTYPE_MITSUBISHIPLC},
      {L"MQTTEquipment", POINTTYPE_MQTTEQUIPMENT},
  };
  return kTexts;
}

}  // namespace

PointSourceType DecodePointSourceType(const std::wstring& sourceType) {
  const auto& texts = SourceTypeTexts();
  const auto it = texts.find(sourceType);
  // The result cannot tell an unknown text from a real OPC one: "knx" in lower case gives 0, just
  // as "opc" does.
  return it == texts.end() ? POINTTYPE_OPC : it->second;
}

const char* StoreCyclePeriodText(int storeCycle) {
  // Codes 2 and 3 both give "m1", so the text cannot be turned back into its code. The results are
  // string literals: they stay valid for the whole run and must not be freed.
  switch (storeCycle) {
    case STORE_CYCLE_5S: return "s5";
    case STORE_CYCLE_1MIN:
    case STORE_CYCLE_1MIN_B: return "m1";
    case STORE_CYCLE_30MIN: return "m30";
    case STORE_CYCLE_1HOUR: return "h1";
    case STORE_CYCLE_1DAY: return "d1";
    case STORE_CYCLE_1WEEK: return "w1";
    case STORE_CYCLE_1MONTH: return "Month1";
    case STORE_CYCLE_1YEAR: return "Year1";
    default: return "null";
  }
}
