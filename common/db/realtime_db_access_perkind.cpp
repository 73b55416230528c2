// The per-kind table pairs of the outside collectors: realtimedata_input_<kind>, which the
// collector keeps current and the engine reads every cycle, and realtimedata_output_<kind>, where
// the engine puts write requests for the collector. One reader and one writer per kind; they
// differ only in the table and in the writer's log context.
#include <string>

#include "common/db/realtime_db_access.h"

namespace Zaftdatalink {

bool CRealTimeDBAccess::ReadKindInput(std::string_view table, ValueSet& values) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult result;
  if (!Query("select * from " + QualifiedTable(table), result) || result.RowCount() == 0) return false;
  constexpr unsigned kName = 1, kValue = 2;
  while (result.Next()) values.emplace_back(result.WideText(kName), result.WideText(kValue));
  return true;
}

bool CRealTimeDBAccess::ReadRealTimeData_Input_siemense_tcp(ValueSet& values) {
  return ReadKindInput("realtimedata_input_siemense_tcp", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_core_station(ValueSet& values) {
  return ReadKindInput("realtimedata_input_core_station", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_knx(ValueSet& values) {
  return ReadKindInput("realtimedata_input_knx", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_dlt645(ValueSet& values) {
  return ReadKindInput("realtimedata_input_dlt645", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_modbus_equipment(ValueSet& values) {
  return ReadKindInput("realtimedata_input_modbus_equipment", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_bacnetpy(ValueSet& values) {
  return ReadKindInput("realtimedata_input_bacnetpy", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_opcua(ValueSet& values) {
  return ReadKindInput("realtimedata_input_opcua", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_obix(ValueSet& values) {
  return ReadKindInput("realtimedata_input_obix", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_logix(ValueSet& values) {
  return ReadKindInput("realtimedata_input_logix", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_abslc(ValueSet& values) {
  return ReadKindInput("realtimedata_input_abslc", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_MitsublishPLC(ValueSet& values) {
  return ReadKindInput("realtimedata_input_MitsublishPLC", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_MQTTEquipment(ValueSet& values) {
  return ReadKindInput("realtimedata_input_MQTTEquipment", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_dcim(ValueSet& values) {
  return ReadKindInput("realtimedata_input_dcim", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_moxa_tcp_server(ValueSet& values) {
  return ReadKindInput("realtimedata_input_moxa_tcp_server", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_persagy_controller(ValueSet& values) {
  return ReadKindInput("realtimedata_input_persagy_controller", values);
}
bool CRealTimeDBAccess::ReadRealTimeData_Input_thirdparty(ValueSet& values) {
  return ReadKindInput("realtimedata_input_thirdparty", values);
}

bool CRealTimeDBAccess::WriteRealTimeData_Output_siemense_tcp(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_siemense_tcp", "update realtimedata_output_siemense_tcp err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_core_station(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_core_station", "update realtimedata_output_core_station err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_knx(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_knx", "update realtimedata_output_knx err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_dlt645(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_dlt645", "update realtimedata_output_dlt645 err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_modbus_equipment(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_modbus_equipment", "update realtimedata_output_modbus_equipment err", row);
}
// The log has always named this table "bacnet_py"; log readers search for that text.
bool CRealTimeDBAccess::WriteRealTimeData_Output_bacnetpy(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_bacnetpy", "update realtimedata_output_bacnet_py err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_opcua(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_opcua", "update realtimedata_output_opcua err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_obix(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_obix", "update realtimedata_output_obix err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_logix(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_logix", "update realtimedata_output_logix err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_abslc(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_abslc", "update realtimedata_output_abslc err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_MitsublishPLC(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_MitsublishPLC", "update realtimedata_output_MitsublishPLC err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_MQTTEquipment(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_MQTTEquipment", "update realtimedata_output_MQTTEquipment err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_dcim(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_dcim", "update realtimedata_output_dcim err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_moxa_tcp_server(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_moxa_tcp_server", "update realtimedata_output_moxa_tcp_server err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_persagy_controller(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_persagy_controller", "update realtimedata_output_persagy_controller err", row);
}
bool CRealTimeDBAccess::WriteRealTimeData_Output_thirdparty(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_thirdparty", "update realtimedata_output_thirdparty err", row);
}
// The wireless collector creates its table itself; its failures carry the central table's context.
bool CRealTimeDBAccess::WriteRealTimeData_Output_wireless(const CRealTimeDataEntry& row) {
  return PutOutputRequest("realtimedata_output_wireless", "update realtimedata_output err", row);
}

}  // namespace Zaftdatalink
