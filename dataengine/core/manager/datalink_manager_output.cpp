// Output dispatch of CZAFTDataLinkManager: the write requests of realtimedata_output and of the
// command queues, handed to the engine or per-kind output table of each point, the change report
// of a dispatch cycle, and the write operations per source kind.
#include <array>
#include <string>
#include <utility>

#include "common/db/realtime_db_access.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;

// Sections of the change report, in the order they are joined.
enum ReportSection : size_t {
  // These values index the ReportSections array, so the enumerator order is also the order of the
  // blocks in the finished report. Moving a line here moves its block; the array size has to
  // follow the number of sections.
  kSectionOPC,
  kSectionModbus,
  kSectionBacnet,
  // Gets no line per point. SetChangedOutputValues fills it after the dispatch loop with the
  // number of virtual points that were set.
  kSectionMemory,
  kSectionSiemensTCP,
  kSectionWeb,
  kSectionMysql,
  kSectionSqlServer,
  kSectionShared,  // SQLite, wireless, ModbusEquipment, OPCUA, BacnetPy, ThirdParty
  kSectionUnmatched,
  kSectionPersagyController,
  kSectionObix,
  kSectionLogix,
  kSectionMoxaTCPServer,
  kSectionKNX,
  kSectionDLT645,
  kSectionABSLC,
  kSectionDCIM,
  kSectionMitsublishPLC,
  kSectionMQTTEquipment,
  kSectionCoreStation,
  // Has to stay last, since its value is the number of sections. SetChangedOutputValues compares
  // it with the size of ReportSections at compile time, so a section added here without enlarging
  // the array stops the build.
  kSectionCount
};

// How the writes of one kind show in the report: a written point is listed under the heading
// with its tag; a failed one gets the failure text before its name.
struct KindReport {
  // Several kinds may name the same section; their lines then mix in dispatch order.
  ReportSection section;
  // Written at most once per section in a cycle, guarded by the section's headed flag, and only
  // when a write of the kind succeeds.
  const wchar_t* heading;
  // Stands before each written point, so the kind stays readable even where a shared section
  // carries another kind's heading.
  const wchar_t* tag;
  // Used in place of the tag and needs no heading above it, because the text already names the
  // kind.
  const wchar_t* failure;
};

// The report of the kinds that have a write operation; null for the others.
const KindReport* ReportOfKind(PointSourceType kind) {
  // The descriptions are function statics, so the pointer handed out stays valid after the return
  // and callers neither copy nor free it.
  static const KindReport kOPC{kSectionOPC, L"--------Changed OPC Points-------\r\n", L"    (OPC) ",
                               L"ERROR: OPC Point Value Set Failed:"};
  static const KindReport kModbus{kSectionModbus, L"--------Changed Modbus Points--------\r\n", L"    (modbus) ",
                                  L"ERROR: Modbus Point Value Set Failed:"};
  static const KindReport kBacnet{kSectionBacnet, L"--------Changed Bacnet Points--------\r\n", L"    (bacnet) ",
                                  L"ERROR: Bacnet Point Value Set Failed:"};
  static const KindReport kSiemens{kSectionSiemensTCP, L"--------Changed SiemensTCP Points--------\r\n",
                                   L"    (SiemensTCP) ", L"ERROR: SiemensTCP Point Value Set Failed:"};
  static const KindReport kWeb{kSectionWeb, L"--------Changed Web Points--------\r\n", L"    (Web) ",
                               L"ERROR: Web Point Value Set Failed:"};
  static const KindReport kMysql{kSectionMysql, L"--------Changed Mysql Points--------\r\n", L"    (Mysql) ",
                                 L"ERROR: MySQL Point Value Set Failed:"};
  static const KindReport kSqlServer{kSectionSqlServer, L"--------Changed SqlServer Points--------\r\n",
                                     L"    (SqlServer) ", L"ERROR: SqlServer Point Value Set Failed:"};
  static const KindReport kSqlite{kSectionShared, L"--------Changed Sqlite Points--------\r\n", L"    (Sqlite) ",
                                  L"ERROR: Sqlite Point Value Set Failed:"};
  static const KindReport kWireless{kSectionShared, L"--------Changed Wiress Points--------\r\n", L"    (Wireless) ",
                                    L"ERROR: Wireless Point Value Set Failed:"};
  static const KindReport kModbusEquipment{kSectionShared, L"--------Changed ModbusEquipment Points--------\r\n",
                                           L"    (ModbusEquipment) ", L"ERROR: ModbusEquipment Point Value Set Failed:"};
  static const KindReport kOPCUA{kSectionShared, L"--------Changed OPCUA Points--------\r\n", L"    (OPCUA) ",
                                 L"ERROR: OPCUA Point Value Set Failed:"};
  static const KindReport kBacnetPy{kSectionShared, L"--------Changed BacnetPy Points--------\r\n", L"    (BacnetPy) ",
                                    L"ERROR: BacnetPy Point Value Set Failed:"};
  static const KindReport kThirdParty{kSectionShared, L"--------Changed ThirdParty Points--------\r\n",
                                      L"    (ThirdParty) ", L"ERROR: ThirdParty Point Value Set Failed:"};
  static const KindReport kPersagy{kSectionPersagyController, L"--------Changed PersagyController Points--------\r\n",
                                   L"    (PersagyController) ", L"ERROR: PersagyController Point Value Set Failed:"};
  static const KindReport kObix{kSectionObix, L"--------Changed Obix Points--------\r\n", L"    (Obix) ",
                                L"ERROR: Obix Point Value Set Failed:"};
  static const KindReport kLogix{kSectionLogix, L"--------Changed Logix Points--------\r\n", L"    (Logix) ",
                                 L"ERROR: Logix Point Value Set Failed:"};
  static const KindReport kMoxa{kSectionMoxaTCPServer, L"--------Changed MoxaTCPServer Points--------\r\n",
                                L"    (MoxaTCPServer) ", L"ERROR: MoxaTCPServer Point Value Set Failed:"};
  static const KindReport kKNX{kSectionKNX, L"--------Changed KNX Points--------\r\n", L"    (KNX) ",
                               L"ERROR: KNX Point Value Set Failed:"};
  static const KindReport kDLT645{kSectionDLT645, L"--------Changed DLT645 Points--------\r\n", L"    (DLT645) ",
                                  L"ERROR: DLT645 Point Value Set Failed:"};
  static const KindReport kABSLC{kSectionABSLC, L"--------Changed ABSLC Points--------\r\n", L"    (ABSLC) ",
                                 L"ERROR: ABSLC Point Value Set Failed:"};
  static const KindReport kDCIM{kSectionDCIM, L"--------Changed DCIM Points--------\r\n", L"    (DCIM) ",
                                L"ERROR: DCIM Point Value Set Failed:"};
  static const KindReport kMitsublish{kSectionMitsublishPLC, L"--------Changed MitsublishPLC Points--------\r\n",
                                      L"    (MitsublishPLC) ", L"ERROR: MitsublishPLC Point Value Set Failed:"};
  static const KindReport kMQTT{kSectionMQTTEquipment, L"--------Changed MQTTEquipment Points--------\r\n",
                                L"    (MQTTEquipment) ", L"ERROR: MQTTEquipment Point Value Set Failed:"};
  static const KindReport kCoreStation{kSectionCoreStation, L"--------Changed CoreStation Points--------\r\n",
                                       L"    (CoreStation) ", L"ERROR: CoreStation Point Value Set Failed:"};
  switch (kind) {
    case POINTTYPE_OPC: return &kOPC;
    case POINTTYPE_MODBUS: return &kModbus;
    case POINTTYPE_BACNET: return &kBacnet;
    // Both Siemens kinds share one description, as they also share one write operation in
    // DispatchOutputRow; the report doesn't tell them apart.
    case POINTTYPE_SIEMENS1200TCP:
    case POINTTYPE_SIEMENS300TCP: return &kSiemens;
    case POINTTYPE_WEB: return &kWeb;
    case POINTTYPE_MYSQL: return &kMysql;
    case POINTTYPE_SQLSERVER: return &kSqlServer;
    case POINTTYPE_SQLITE: return &kSqlite;
    case POINTTYPE_WIRELESS: return &kWireless;
    case POINTTYPE_MODBUSEQUIPMENT: return &kModbusEquipment;
    case POINTTYPE_OPCUA: return &kOPCUA;
    case POINTTYPE_BACNETPY: return &kBacnetPy;
    case POINTTYPE_THIRDPARTY: return &kThirdParty;
    case POINTTYPE_PERSAGYCONTROLLER: return &kPersagy;
    case POINTTYPE_OBIX: return &kObix;
    case POINTTYPE_LOGIX: return &kLogix;
    case POINTTYPE_MOXATCPSERVER: return &kMoxa;
    case POINTTYPE_KNX: return &kKNX;
    case POINTTYPE_DLT645: return &kDLT645;
    case POINTTYPE_ABSLC: return &kABSLC;
    case POINTTYPE_DCIM: return &kDCIM;
    case POINTTYPE_MITSUBISHIPLC: return &kMitsublish;
    case POINTTYPE_MQTTEQUIPMENT: return &kMQTT;
    case POINTTYPE_CORESTATION: return &kCoreStation;
    // Virtual points and points without a source also end here. DispatchOutputRow deals with them
    // before it asks for a description.
    default: return nullptr;
  }
}

constexpr wchar_t kUnmatchedHeading[] = L"--------ERROR: Unknown Points--------\r\n";
constexpr wchar_t kUnmatchedTag[] = L"    (Unkown) ";
constexpr wchar_t kMemoryHeading[] = L"--------Changed Memory Points--------\r\n";
// Queue commands for this virtual point are echoed on the console (a commissioning aid).
constexpr char kEchoedVPoint[] = "test01";

// Appends one finished line; lead is either a tag or a failure text. With the Modbus tag, name
// pump1 and value 1 the line reads "    (modbus) pump1->1;" followed by a line end.
void AppendPointLine(std::wstring& text, const wchar_t* lead, const std::wstring& name, const std::wstring& value) {
  text += lead;
  text += name;
  text += L"->";
  text += value;
  text += L";\r\n";
}

}  // namespace

// ---- dispatch cycle

bool CZAFTDataLinkManager::UpdateOutputTable(std::wstring& report) {
  // The caller's report is cleared only in SetChangedOutputValues. On the early returns here, and
  // when the table is empty, the text passed in stays as it was.
  if (!m_realTimeAccess) return false;
  UpdateMasterMode();
  // Only mode 1 may dispatch. In another mode the table isn't even read, so its rows stay where
  // they are.
  if (GetMasterMode() != 1) {
    AddLog(L"ERROR: Not In Master Mode, no update output table!");
    return false;
  }
  // The list is a member that outlives the cycle; emptying it first keeps rows of the previous
  // cycle from being dispatched a second time.
  m_outputList.clear();
  if (!m_realTimeAccess->ReadRealTimeData_Output(m_outputList)) {
    AddLog(L"ERROR: ReadRealTimeData_Output Failed!");
    return false;
  }
  // An empty table counts as success: the result is true and there is nothing to report.
  if (!m_outputList.empty()) SetChangedOutputValues(report);
  return true;
}

// Routes one row by the source kind of its point and records the outcome in the matching section.
// Virtual points that were set are collected in changedMemory instead, for the caller to queue and
// count as one batch. Deleting the row from the output table is left to the caller.
void CZAFTDataLinkManager::DispatchOutputRow(const CRealTimeDataEntry& row, ReportSections& sections,
                                             Entries& changedMemory) {
  const DataPointEntry point = FindPoint(row.m_name);
  const PointSourceType kind = point.GetPointSourceType();
  // The wide name serves the report lines only; the write operations receive the row itself with
  // its UTF-8 name.
  const std::wstring name = platform::text::Utf8ToWide(row.m_name);
  bool written = false;
  switch (kind) {
    case POINTTYPE_VPOINT:
      // Returns before the report part, so a virtual point never gets a line of its own.
      if (SetMemoryValue(row)) changedMemory.push_back(row);
      return;
    case POINTTYPE_NONE: {
      // Not in the point table (or without a source): nothing is written.
      CReportSection& section = sections[kSectionUnmatched];
      // All unmatched rows of a cycle gather under one heading; the flag keeps the second and
      // later ones from repeating it.
      if (!section.headed) section.text += kUnmatchedHeading;
      section.headed = true;
      AppendPointLine(section.text, kUnmatchedTag, name, row.m_value);
      return;
    }
    case POINTTYPE_OPC: written = SetOPCValue(row); break;
    case POINTTYPE_MODBUS: written = SetModbusValue(row); break;
    case POINTTYPE_BACNET: written = SetBacnetValue(row); break;
    case POINTTYPE_MYSQL: written = SetMysqlValue(row); break;
    case POINTTYPE_SIEMENS1200TCP:
    case POINTTYPE_SIEMENS300TCP: written = SetSiemensTCPValue(point.GetParam(3), row); break;
    case POINTTYPE_SQLITE: written = SetSqliteValue(row); break;
    case POINTTYPE_SQLSERVER: written = SetSqlServerValue(row); break;
    // SetWebValue refuses every write, so a command for a web point always ends as a failure line.
    case POINTTYPE_WEB: written = SetWebValue(row); break;
    case POINTTYPE_WIRELESS: written = SetWirelessValue(row); break;
    case POINTTYPE_MODBUSEQUIPMENT: written = SetModbusEquipmentValue(row); break;
    case POINTTYPE_THIRDPARTY: written = SetThirdPartyValue(row); break;
    case POINTTYPE_PERSAGYCONTROLLER: written = SetPersagyControllerValue(row); break;
    case POINTTYPE_OPCUA: written = SetOPCUAValue(row); break;
    case POINTTYPE_BACNETPY: written = SetBacnetPyValue(row); break;
    case POINTTYPE_OBIX: written = SetObixValue(row); break;
    case POINTTYPE_LOGIX: written = SetLogixValue(row); break;
    case POINTTYPE_MOXATCPSERVER: written = SetMoxaTCPServerValue(row); break;
    case POINTTYPE_CORESTATION: written = SetCoreStationValue(row); break;
    case POINTTYPE_KNX: written = SetKNXValue(row); break;
    case POINTTYPE_DLT645: written = SetDLT645Value(row); break;
    case POINTTYPE_ABSLC: written = SetABSLCValue(row); break;
    case POINTTYPE_DCIM: written = SetDCIMValue(row); break;
    case POINTTYPE_MITSUBISHIPLC: written = SetMitsublishPLCValue(row); break;
    case POINTTYPE_MQTTEQUIPMENT: written = SetMQTTEquipmentValue(row); break;
    default:
      // IEC 104, FC-protocol and CO3P points take no writes from the table.
      return;
  }

  // This lookup and the switch above must cover the same kinds. A kind added only to the switch
  // would be written but leave no trace in the report; one added only to ReportOfKind would return
  // at the default case and never be written.
  const KindReport* report = ReportOfKind(kind);
  if (!report) return;
  CReportSection& section = sections[report->section];
  // The heading depends on the headed flag and not on empty text, because a failure line may
  // already be there. With OPC rows a failing, b and c succeeding, the section holds the failure
  // line of a, then the heading, then b and c.
  if (written) {
    // The shared section keeps the heading of the kind that lists the first point.
    if (!section.headed) section.text += report->heading;
    // From here on the section's heading is fixed. In the shared section, a Sqlite point written
    // first and an OPCUA point second both stand under the Sqlite heading, the second with the tag
    // (OPCUA).
    section.headed = true;
    AppendPointLine(section.text, report->tag, name, row.m_value);
  } else {
    // A failed write names its point on a line of its own, never under a "Changed" line.
    AppendPointLine(section.text, report->failure, name, row.m_value);
  }
}

// Works on m_outputList as UpdateOutputTable filled it. The report is rebuilt from scratch and is
// empty when nothing was written, failed or unmatched.
void CZAFTDataLinkManager::SetChangedOutputValues(std::wstring& report) {
  report.clear();
  UpdateMasterMode();
  // The mode is asked again after the table read. If it is no longer 1, the dispatch stops before
  // any row is deleted, so the commands remain in the table.
  if (GetMasterMode() != 1) return;

  // DispatchOutputRow indexes the array with ReportSection values without a range check; this
  // keeps each of them inside it.
  static_assert(std::tuple_size_v<ReportSections> == kSectionCount);
  ReportSections sections;
  Entries changedMemory;
  if (m_siteMode) {
    // The loop runs over the list in memory, so deleting rows from the database table inside it
    // doesn't disturb the iteration.
    for (const CRealTimeDataEntry& row : m_outputList) {
      DispatchOutputRow(row, sections, changedMemory);
      // Deleted whatever the outcome: a command is dispatched at most once.
      if (m_realTimeAccess) m_realTimeAccess->DeleteRealTimeData_Output(row.m_name);
    }
  } else {
    // Simulation: the commanded values become the input values; only virtual points are set.
    if (m_realTimeAccess) m_realTimeAccess->UpdateRealTimeData_Input(m_outputList);
    // No engine and no per-kind table is called in this branch. The report can therefore hold only
    // the count of virtual points, although the other rows were taken over as input values and are
    // deleted too.
    for (const CRealTimeDataEntry& row : m_outputList) {
      if (FindPoint(row.m_name).GetPointSourceType() == POINTTYPE_VPOINT && SetMemoryValue(row)) {
        changedMemory.push_back(row);
      }
      if (m_realTimeAccess) m_realTimeAccess->DeleteRealTimeData_Output(row.m_name);
    }
  }

  // Queued once after the loop, with only those virtual points whose SetMemoryValue succeeded.
  if (!changedMemory.empty()) {
    QueuePointBufferEntries(changedMemory);
    sections[kSectionMemory].text = kMemoryHeading;
    // Three virtual points set give "Numbers: 3". No line end is added here; the join below
    // supplies it.
    sections[kSectionMemory].text += L"Numbers: " + std::to_wstring(changedMemory.size());
  }
  // Joined in enumerator order, whatever the order of the rows. Point lines already end with a
  // line break, so the one added here leaves a blank line after such a section, while for the
  // memory section it just closes the count line.
  for (const CReportSection& section : sections) {
    if (section.text.empty()) continue;
    report += section.text;
    report += L"\r\n";
  }
}

// ---- commands of the queues (consumer threads)

void CZAFTDataLinkManager::ChangeValue_Modbus(std::vector<CRealTimeDataEntry>& commands, std::wstring& report) {
  // The report is only cleared: commands from the queue leave no text in it.
  report.clear();
  UpdateMasterMode();
  if (GetMasterMode() != 1) return;
  for (const CRealTimeDataEntry& command : commands) {
    // Commands for points of another kind, or for names without a point, are passed over without a
    // write.
    if (FindPoint(command.m_name).GetPointSourceType() != POINTTYPE_MODBUS) continue;
    SetModbusValue(command);
    // Outside site mode the commanded value also becomes the point's input value, as in the
    // simulation branch of the table dispatch, but point by point. This doesn't depend on the
    // result of SetModbusValue, which is called in both modes.
    if (!m_siteMode && m_realTimeAccess) m_realTimeAccess->UpdateRealTimeData_InputPoint(command);
  }
}

void CZAFTDataLinkManager::ChangeValue_VPoint(std::vector<CRealTimeDataEntry>& commands, std::wstring& report) {
  report.clear();
  UpdateMasterMode();
  if (GetMasterMode() != 1) return;
  // Collects the points that were really set, so that the buffer receives them in one call after
  // the loop.
  Entries changedMemory;
  for (const CRealTimeDataEntry& command : commands) {
    if (FindPoint(command.m_name).GetPointSourceType() != POINTTYPE_VPOINT) continue;
    // The echo comes before the write, so it shows that the command arrived and not that it
    // succeeded.
    if (command.m_name == kEchoedVPoint) {
      platform::console::Write(platform::text::FormatW(L"ChangeValue_VPoint Sending:%ls->%ls\r\n",
                                                       platform::text::Utf8ToWide(command.m_name).c_str(),
                                                       command.m_value.c_str()));
    }
    if (SetMemoryValue(command)) changedMemory.push_back(command);
    // Depends on the mode alone: the input value is updated even if the memory link didn't take
    // the value, whereas the buffer batch gets successful points only.
    if (!m_siteMode && m_realTimeAccess) m_realTimeAccess->UpdateRealTimeData_InputPoint(command);
  }
  if (!changedMemory.empty()) QueuePointBufferEntries(changedMemory);
}

// ---- write operations of the engines. A kind whose adapter has not joined the manager yet keeps
// an empty engine map: no point finds an engine and the write fails.

// SetOPCValue is in datalink_manager_opc.cpp.

// SetModbusValue is in datalink_manager_modbus.cpp.

// SetCO3PValue and SetFCbusValue are in datalink_manager_co3p_fc.cpp.

bool CZAFTDataLinkManager::SetMemoryValue(CRealTimeDataEntry entry) {
  // Without a memory link the result is false and the point is neither queued nor counted. The
  // link is addressed by wide name, hence the conversion from the UTF-8 name of the entry.
  return m_memoryLink && m_memoryLink->SetValue(platform::text::Utf8ToWide(entry.m_name), entry.m_value);
}

// SetBacnetValue is in datalink_manager_bacnet.cpp.

// SetMysqlValue, SetSqlServerValue and SetSqliteValue are in datalink_manager_db.cpp.

bool CZAFTDataLinkManager::SetWebValue(CRealTimeDataEntry entry) {
  // Web points are read-only.
  (void)entry;
  // In the table dispatch this result becomes the failure line of the point, and the command is
  // deleted like the others.
  return false;
}

// ---- per-kind output tables of the outside collectors

bool CZAFTDataLinkManager::WriteKindTable(KindTableWriter writer, const CRealTimeDataEntry& entry) {
  // The shared path of the kinds below: writer selects the CRealTimeDBAccess method, and with it
  // the table. True means that this method accepted the row; nothing here waits for a collector to
  // act on it.
  if (!m_realTimeAccess) return false;
  // DispatchOutputRow has already looked the point up to choose the kind. The lookup is repeated
  // because the write operations receive only the entry.
  const DataPointEntry point = FindPoint(entry.m_name);
  // A row without a point name would reach no collector.
  if (point.name.empty()) return false;
  // The row keeps the time and value of the command but takes its name from the point found,
  // converted back to UTF-8.
  const CRealTimeDataEntry row(entry.m_time, platform::text::WideToUtf8(point.name), entry.m_value);
  // Calls the member function that writer points to on the current access object; the parentheses
  // are needed because the call binds tighter than the ->* operator.
  return (m_realTimeAccess->*writer)(row);
}

bool CZAFTDataLinkManager::SetSiemensTCPValue(std::wstring param3, CRealTimeDataEntry entry) {
  // The collector addresses the point by name; the third parameter is not needed for the table.
  (void)param3;
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_siemense_tcp, entry);
}
// This and the following operations differ only in the table method they pass. A further kind of
// this sort needs such an operation plus a case in both DispatchOutputRow and ReportOfKind.
bool CZAFTDataLinkManager::SetWirelessValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_wireless, entry);
}
bool CZAFTDataLinkManager::SetModbusEquipmentValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_modbus_equipment, entry);
}
bool CZAFTDataLinkManager::SetPersagyControllerValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_persagy_controller, entry);
}
bool CZAFTDataLinkManager::SetKNXValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_knx, entry);
}
bool CZAFTDataLinkManager::SetDLT645Value(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_dlt645, entry);
}
bool CZAFTDataLinkManager::SetOPCUAValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_opcua, entry);
}
bool CZAFTDataLinkManager::SetBacnetPyValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_bacnetpy, entry);
}
bool CZAFTDataLinkManager::SetThirdPartyValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_thirdparty, entry);
}
bool CZAFTDataLinkManager::SetObixValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_obix, entry);
}
bool CZAFTDataLinkManager::SetLogixValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_logix, entry);
}
bool CZAFTDataLinkManager::SetCoreStationValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_core_station, entry);
}
bool CZAFTDataLinkManager::SetABSLCValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_abslc, entry);
}
bool CZAFTDataLinkManager::SetMoxaTCPServerValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_moxa_tcp_server, entry);
}
bool CZAFTDataLinkManager::SetDCIMValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_dcim, entry);
}
// Serves POINTTYPE_MITSUBISHIPLC. The enumerator is spelled differently from this method, its
// table method and its report section, so a text search for one spelling misses the other.
bool CZAFTDataLinkManager::SetMitsublishPLCValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_MitsublishPLC, entry);
}
// A false result, whether from missing database access, a point without a name or the table method
// itself, ends as a failure line in the MQTTEquipment section. The command isn't kept for another
// try.
bool CZAFTDataLinkManager::SetMQTTEquipmentValue(CRealTimeDataEntry entry) {
  return WriteKindTable(&CRealTimeDBAccess::WriteRealTimeData_Output_MQTTEquipment, entry);
}
