// Input collection of CZAFTDataLinkManager: the value sets of the engines and of the per-kind
// input tables, change detection against the values last written, the write to
// realtimedata_input, the history buffers, the latest value list and the Redis keys.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <malloc.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/db/realtime_db_access.h"
#include "common/point/compact_point.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "common/mq/styled_json.h"
#include "dataengine/transport/com_base.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;

// Of the BACnet counts, the newest this many decide whether BACnet has gone silent.
constexpr size_t kBacnetSilentCycles = 100;
// The count list keeps fewer than this many cycles.
constexpr size_t kBacnetCountLimit = 1000;
constexpr size_t kBacnetPrintedCounts = 5;

// Writes of a cycle that make it a burst, and of one that is quiet.
constexpr size_t kBurstWrites = 10000;
constexpr size_t kQuietWrites = 1000;

// Characters the pointvalue column of realtimedata_input holds: a longer value is cut to them, so
// that the point's row holds its first characters rather than nothing.
constexpr size_t kMaxValueChars = 20000;

constexpr char kRealtimeDataKey[] = "realtime_data";
constexpr char kRealtimeUpdateTimeKey[] = "realtime_data_update_time";
constexpr char kAcqDataPrefix[] = "ACQDATA_R_";

bool IsBoolText(std::wstring_view text) { return text == L"0" || text == L"1"; }

// Whether utf8 is the UTF-8 form of wide. Plain ASCII names compare in place; others are converted
// into scratch.
bool SameName(const std::string& utf8, const std::wstring& wide, std::string& scratch) {
  if (utf8.size() == wide.size()) {
    size_t i = 0;
    while (i < wide.size() && static_cast<uint32_t>(wide[i]) < 0x80 &&
           static_cast<unsigned char>(utf8[i]) == static_cast<uint32_t>(wide[i])) {
      ++i;
    }
    if (i == wide.size()) return true;
    // An ASCII character that differs after an equal ASCII start: the encodings differ there.
    if (static_cast<uint32_t>(wide[i]) < 0x80) return false;
  }
  platform::text::WideToUtf8Into(wide, scratch);
  return scratch == utf8;
}

// Kinds whose numeric changes feed the 5-second minimum and maximum maps.
bool HasNumericHistory(PointSourceType kind) {
  switch (kind) {
    case POINTTYPE_MODBUS:
    case POINTTYPE_BACNET:
    case POINTTYPE_VPOINT:
    case POINTTYPE_SIEMENS1200TCP:
    case POINTTYPE_SIEMENS300TCP:
    case POINTTYPE_MODBUSEQUIPMENT:
    case POINTTYPE_BACNETPY:
    case POINTTYPE_LOGIX:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- equipment enable rule

bool CZAFTDataLinkManager::CheckEngineEnableCondition(const EquipmentOption& option) const {
  if (option.type == L"const") return platform::text::WideToInt(option.value) == 1;
  if (option.type == L"point") {
    bool enabled = true;
    if (m_memoryLink) m_memoryLink->GetBoolValue(option.value, enabled);
    return enabled;
  }
  return true;
}

void CZAFTDataLinkManager::MarkEnabledPoints(std::vector<DataPointEntry>& points) const {
  for (DataPointEntry& point : points) {
    const auto option = m_equipmentOptions.find(point.extText1);
    point.enabled = option == m_equipmentOptions.end() || CheckEngineEnableCondition(option->second) ? 1 : 0;
  }
}

void CZAFTDataLinkManager::KeepEnabledMarks(std::vector<DataPointEntry>& points) {
  CEnabledMarks& marks = m_enabledMarks[&points];
  if (marks.optionsVersion != m_equipmentOptionsVersion || marks.data != points.data() ||
      marks.size != points.size()) {
    MarkEnabledPoints(points);
    marks.optionsVersion = m_equipmentOptionsVersion;
    marks.data = points.data();
    marks.size = points.size();
    marks.followers.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto option = m_equipmentOptions.find(points[i].extText1);
      if (option != m_equipmentOptions.end() && option->second.type == L"point") {
        marks.followers.emplace_back(static_cast<uint32_t>(i), &option->second);
      }
    }
    return;
  }
  for (const auto& [index, option] : marks.followers) points[index].enabled = CheckEngineEnableCondition(*option) ? 1 : 0;
}

// ---- engine value sets. Each engine appends its points and then its status points. A kind whose
// adapter has not joined the manager yet keeps an empty map, so these append nothing for it.

// GetOPCValueSets is in datalink_manager_opc.cpp.

// GetModbusValueLists is in datalink_manager_modbus.cpp, GetCO3PValueSets and GetFCbusValueSets in
// datalink_manager_co3p_fc.cpp, GetProtocol104ValueSets in datalink_manager_iec104.cpp.


// ---- per-kind input tables of the outside collectors

DataPointEntry CZAFTDataLinkManager::FindPoint(const std::string& utf8Name) const {
  if (!m_pointTable) return DataPointEntry();
  return m_pointTable->GetEntry(platform::text::Utf8ToWide(utf8Name));
}

void CZAFTDataLinkManager::AppendKindTableValues(KindTableReader reader, PointSourceType kind, PointSourceType kind2,
                                                 const wchar_t* countLabel, ValueSet& values) {
  ValueSet rows;
  if (m_realTimeAccess) (m_realTimeAccess->*reader)(rows);
  if (countLabel) {
    platform::console::Write(
        platform::text::FormatW(L"%ls : %d count points\r\n", countLabel, static_cast<int>(rows.size())));
  }
  if (!m_pointTable) return;
  for (auto& row : rows) {
    const DataPointEntry point = m_pointTable->GetEntry(row.first);
    if (point.name.empty()) continue;
    const PointSourceType pointKind = point.GetPointSourceType();
    if (pointKind == kind || pointKind == kind2) values.push_back(std::move(row));
  }
}

void CZAFTDataLinkManager::GetSiemensTCPValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_siemense_tcp, POINTTYPE_SIEMENS1200TCP,
                        POINTTYPE_SIEMENS300TCP, nullptr, values);
}
void CZAFTDataLinkManager::GetModbusEquipmentValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_modbus_equipment, POINTTYPE_MODBUSEQUIPMENT,
                        POINTTYPE_MODBUSEQUIPMENT, L"GetModbusEquipmentValueSets", values);
}
void CZAFTDataLinkManager::GetCoreStationValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_core_station, POINTTYPE_CORESTATION,
                        POINTTYPE_CORESTATION, L"GetCoreStationValueSets", values);
}
void CZAFTDataLinkManager::GetKNXValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_knx, POINTTYPE_KNX, POINTTYPE_KNX,
                        L"GetKNXValueSets", values);
}
void CZAFTDataLinkManager::GetDLT645ValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_dlt645, POINTTYPE_DLT645, POINTTYPE_DLT645,
                        L"GetDLT645ValueSets", values);
}
void CZAFTDataLinkManager::GetPersagyControllerValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_persagy_controller, POINTTYPE_PERSAGYCONTROLLER,
                        POINTTYPE_PERSAGYCONTROLLER, nullptr, values);
}
void CZAFTDataLinkManager::GetObixValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_obix, POINTTYPE_OBIX, POINTTYPE_OBIX, nullptr,
                        values);
}
void CZAFTDataLinkManager::GetLogixValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_logix, POINTTYPE_LOGIX, POINTTYPE_LOGIX, nullptr,
                        values);
}
void CZAFTDataLinkManager::GetMoxaTCPServerValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_moxa_tcp_server, POINTTYPE_MOXATCPSERVER,
                        POINTTYPE_MOXATCPSERVER, nullptr, values);
}
void CZAFTDataLinkManager::GetThirdPartyValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_thirdparty, POINTTYPE_THIRDPARTY,
                        POINTTYPE_THIRDPARTY, nullptr, values);
}
void CZAFTDataLinkManager::GetOPCUAValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_opcua, POINTTYPE_OPCUA, POINTTYPE_OPCUA, nullptr,
                        values);
}
void CZAFTDataLinkManager::GetBacnetPyValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_bacnetpy, POINTTYPE_BACNETPY, POINTTYPE_BACNETPY,
                        nullptr, values);
}
void CZAFTDataLinkManager::GetABSLCValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_abslc, POINTTYPE_ABSLC, POINTTYPE_ABSLC, nullptr,
                        values);
}
void CZAFTDataLinkManager::GetDCIMValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_dcim, POINTTYPE_DCIM, POINTTYPE_DCIM, nullptr,
                        values);
}
void CZAFTDataLinkManager::GetMitsublishPLCValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_MitsublishPLC, POINTTYPE_MITSUBISHIPLC,
                        POINTTYPE_MITSUBISHIPLC, nullptr, values);
}
void CZAFTDataLinkManager::GetMQTTEquipmentValueSets(ValueSet& values) {
  AppendKindTableValues(&CRealTimeDBAccess::ReadRealTimeData_Input_MQTTEquipment, POINTTYPE_MQTTEQUIPMENT,
                        POINTTYPE_MQTTEQUIPMENT, nullptr, values);
}

// ---- the collection cycle

CZAFTDataLinkManager::CInputSlot& CZAFTDataLinkManager::SlotOf(const std::wstring& pointName) {
  platform::text::WideToUtf8Into(pointName, m_slotName);
  const auto found = m_inputSlots.find(std::string_view(m_slotName));
  if (found != m_inputSlots.end()) return *found->second;
  CInputSlot& slot = m_slotStore.emplace_back();
  slot.entry.m_name = m_slotName;
  m_inputSlots.emplace(std::string_view(slot.entry.m_name), &slot);
  return slot;
}

bool CZAFTDataLinkManager::BoundSlotsDistinct(size_t lists) {
  // Marked with a number no cycle has (the cycle's own reports are done): a slot met twice is
  // bound at two positions.
  const uint64_t mark = UINT64_MAX - m_inputCycle;
  bool distinct = true;
  for (size_t k = 0; k < lists && k < m_modbusBound.size(); ++k) {
    for (CInputSlot* slot : m_modbusBound[k].slots) {
      distinct = distinct && slot->seenCycle != mark;
      slot->seenCycle = mark;
    }
  }
  return distinct;
}

bool CZAFTDataLinkManager::CheckBacnetHealth(int added) {
  m_bacnetRecentCounts.push_back(added);
  if (m_bacnetRecentCounts.size() >= kBacnetCountLimit) m_bacnetRecentCounts.pop_front();
  if (m_bacnetRecentCounts.size() < kBacnetSilentCycles) return true;

  // Made only where the console shows debug lines: this runs every cycle.
  if (platform::console::Shows(platform::console::Level::kDebug)) {
    std::wstring line = L"INFO: GetBacnetValueSets Count Recent: ";
    auto newest = m_bacnetRecentCounts.rbegin();
    for (size_t i = 0; i < kBacnetPrintedCounts; ++i, ++newest) {
      if (i > 0) line += L", ";
      line += std::to_wstring(*newest);
    }
    line += L"\r\n";
    platform::console::Write(platform::console::Level::kDebug, line);
  }

  bool recent = false;
  auto newest = m_bacnetRecentCounts.rbegin();
  for (size_t i = 0; i < kBacnetSilentCycles; ++i, ++newest) recent = recent || *newest > 0;
  if (recent) return true;
  bool ever = false;
  for (const int count : m_bacnetRecentCounts) ever = ever || count > 0;
  if (!ever) return true;
  platform::console::Write(L"ERROR: Recent Bacnet point NULL, will quit application.\r\n");
  return false;
}

bool CZAFTDataLinkManager::UpdateInputTable() {
  UpdateMasterMode();
  if (GetMasterMode() != 1) {
    AddLog(L"Not In Master Mode, no update input table!");
    return true;
  }

  // In collection order: the OPC values, the Modbus drivers' lists (texts the drivers keep, not
  // copied), then the rest.
  ValueSet& opcValues = m_cycleValues;
  opcValues.clear();
  if (!m_opcEngines.empty() || m_opcEngine) GetOPCValueSets(opcValues);
  std::vector<const std::vector<DriverValueRef>*>& modbusLists = m_modbusLists;
  modbusLists.clear();
  m_modbusChanges.clear();
  GetModbusValueLists(modbusLists);
  size_t modbusCount = 0;
  for (const std::vector<DriverValueRef>* list : modbusLists) modbusCount += list->size();
  ValueSet& values = m_cycleRest;
  values.clear();
  GetFCbusValueSets(values);
  GetProtocol104ValueSets(values);
  GetWebValueSets(values);
  GetMysqlValueSets(values);
  GetSqlServerValueSets(values);
  GetSqliteValueSets(values);
  const size_t beforeBacnet = values.size();
  GetBacnetValueSets(values);
  if (!CheckBacnetHealth(static_cast<int>(values.size() - beforeBacnet))) {
    // The Modbus changes handed over are not applied: every position is looked at next time.
    for (CBoundList& bound : m_modbusBound) std::fill(bound.settled.begin(), bound.settled.end(), 0);
    return false;
  }
  GetCO3PValueSets(values);
  if (m_hasModbusEquipment) GetModbusEquipmentValueSets(values);
  if (m_hasCoreStation) GetCoreStationValueSets(values);
  if (m_hasKNX) GetKNXValueSets(values);
  if (m_hasDLT645) GetDLT645ValueSets(values);
  if (m_hasOPCUA) GetOPCUAValueSets(values);
  if (m_hasBacnetPy) GetBacnetPyValueSets(values);
  if (m_hasPersagyController) GetPersagyControllerValueSets(values);
  if (m_hasObix) GetObixValueSets(values);
  if (m_hasLogix) GetLogixValueSets(values);
  if (m_hasABSLC) GetABSLCValueSets(values);
  if (m_hasMitsublishPLC) GetMitsublishPLCValueSets(values);
  if (m_hasMQTTEquipment) GetMQTTEquipmentValueSets(values);
  if (m_hasDCIM) GetDCIMValueSets(values);
  if (m_hasMoxaTCPServer) GetMoxaTCPServerValueSets(values);
  if (m_hasThirdParty) GetThirdPartyValueSets(values);
  // The virtual points come next. Under the store's lock only the change count of each cell is
  // read, and the text copied of a cell whose slot did not take the text of that count already;
  // the rest of the work is done after.
  std::vector<CMemoryChange>& memoryChanges = m_memoryChanges;
  memoryChanges.clear();
  m_memoryTexts.clear();
  size_t memoryCount = 0;
  if (m_memoryLink) {
    m_memoryLink->VisitListedCells(
        m_memoryListVersion, [&](size_t i, const CMemoryLink::MemoryPointEntry& cell, bool sameList) {
          memoryCount = i + 1;
          if (!sameList || i >= m_memorySlots.size()) {
            if (i >= m_memorySlots.size()) {
              m_memorySlots.resize(i + 1);
              m_memorySettled.resize(i + 1);
            }
            compact_text::DecodeInto(cell.GetStoredName(), m_memoryName);
            m_memorySlots[i] = &SlotOf(m_memoryName);
            m_memorySettled[i] = kUnsettled;
          }
          if (m_memorySettled[i] == Settled(cell.Changes())) return;
          CMemoryChange& change = memoryChanges.emplace_back();
          change.position = static_cast<uint32_t>(i);
          change.changes = cell.CopyTextCounted(m_memoryText);
          change.textBegin = static_cast<uint32_t>(m_memoryTexts.size());
          m_memoryTexts += m_memoryText;
          change.textEnd = static_cast<uint32_t>(m_memoryTexts.size());
          change.record = cell.GetRecord();
        });
  }
  m_memorySlots.resize(memoryCount);
  m_memorySettled.resize(memoryCount);
  ValueSet& tail = m_cycleTail;
  tail.clear();
  if (m_hasSiemensTCP) GetSiemensTCPValueSets(tail);
  const size_t engineCount = opcValues.size() + modbusCount + values.size();
  const size_t total = engineCount + memoryCount + tail.size();

  const SystemTime cycleTime = platform::time::LocalNow();
  const uint64_t cycle = ++m_inputCycle;
  // After a failed write or a rebuilt connection every point is written again, as at start: rows
  // the table lost meanwhile come back within this cycle.
  const bool rewrite = m_rewriteInput;
  // The slots of the new latest value list, in list order; the list is made of them once the
  // write is done.
  std::vector<CInputSlot*>& listed = m_cycleSlots;
  // A cycle of bound driver lists alone, bound as in the last cycle, whose list held every position
  // of them in order (names distinct): that list is kept, and only the positions that changed or
  // are not settled are reported; the others stay listed where they are, their slots untouched.
  bool keepListed = m_listedKept && !rewrite && opcValues.empty() && values.empty() && memoryCount == 0 &&
                    tail.empty() && modbusLists.size() == m_keptLists && listed.size() == modbusCount;
  for (size_t k = 0; keepListed && k < modbusLists.size(); ++k) {
    const DriverValueChanges* changes = k < m_modbusChanges.size() ? m_modbusChanges[k] : nullptr;
    keepListed = changes != nullptr && !changes->all && k < m_modbusBound.size() &&
                 m_modbusBound[k].changes == changes && m_modbusBound[k].version == changes->listVersion &&
                 m_modbusBound[k].slots.size() == modbusLists[k]->size();
  }
  // Reported slots that leave the kept list.
  std::vector<CInputSlot*> unlisted;
  if (!keepListed) listed.clear();
  if (listed.capacity() < total) listed.reserve(total);
  // The writes of the last cycle: their slots are listed with their own value from now on.
  for (CInputSlot* slot : m_writeSlots) slot->write = CInputSlot::kNoWrite;
  // The new value of each write (its slot is writeSlots' at the same index): a write carries no
  // copy of its name, which the first cycle of a large site would make for every point.
  std::vector<std::wstring> writes;
  // Every changed virtual point is a write at most; the engines' changes are few in most cycles.
  writes.reserve(memoryChanges.size());
  Entries boolChanges;
  Entries numericChanges;
  // The slot of each write: a slot takes its new value only once the write succeeded.
  std::vector<CInputSlot*>& writeSlots = m_writeSlots;
  writeSlots.clear();
  // The virtual points whose slot takes their text only when their write succeeds.
  std::vector<CPendingSettle>& pending = m_pendingSettles;
  pending.clear();
  m_modbusSettles.clear();

  // One report: the slot of its name, its value, its name (for the kind of a point whose number
  // moved). Returns the outcome for the slot.
  enum class Outcome { kDropped, kHeld, kEqual, kWritten };
  // nameOf() gives the name reported.
  const auto report = [&](CInputSlot& slot, std::wstring_view value, const auto& nameOf) {
    // A name reported twice in one cycle: the first report decides, later ones are dropped whole.
    if (slot.seenCycle == cycle) return Outcome::kDropped;
    slot.seenCycle = cycle;
    slot.write = CInputSlot::kNoWrite;
    const size_t length = value.size();
    if (length > kMaxValueChars) value = value.substr(0, kMaxValueChars);

    if (slot.refused) {
      const auto refusedValue = m_refusedValues.find(&slot);
      if (refusedValue != m_refusedValues.end() && refusedValue->second == value) {
        // Still the value the server refused: the point keeps its last stored value (and stays
        // out of the list when it never had one).
        if (!slot.recorded) {
          if (keepListed) unlisted.push_back(&slot);
        } else if (!keepListed) {
          listed.push_back(&slot);
        }
        return Outcome::kHeld;
      }
      slot.refused = false;
      if (refusedValue != m_refusedValues.end()) m_refusedValues.erase(refusedValue);
    }
    if (!keepListed) listed.push_back(&slot);
    const bool same = slot.recorded && slot.entry.m_value == value;
    if (same && !rewrite) return Outcome::kEqual;

    slot.write = static_cast<uint32_t>(writes.size());
    const std::wstring& written = writes.emplace_back(value);
    if (slot.recorded && !same) {
      const std::wstring& stored = slot.entry.m_value;
      const bool boolChange = IsBoolText(value) && IsBoolText(stored);
      // The point's kind is looked up only for a value whose number moved.
      const bool numericChange = std::fabs(platform::text::WideToDouble(value) - platform::text::WideToDouble(stored)) > 0 &&
                                 m_pointTable && HasNumericHistory(m_pointTable->GetPointKind(nameOf()));
      if (boolChange || numericChange) {
        const CRealTimeDataEntry entry(cycleTime, slot.entry.m_name, written);
        if (boolChange) boolChanges.push_back(entry);
        if (numericChange) numericChanges.push_back(entry);
      }
    }
    writeSlots.push_back(&slot);
    if (length > kMaxValueChars) {
      AddLog(L"ERROR: the value of point " + std::wstring(nameOf()) + L" has " + std::to_wstring(length) +
             L" characters, more than realtimedata_input holds; its first " + std::to_wstring(kMaxValueChars) +
             L" are kept.\r\n");
    }
    return Outcome::kWritten;
  };
  m_slotOrder.resize(engineCount + tail.size(), nullptr);
  size_t position = 0;
  // An engine's report: engines report in the same order every cycle, so a name is mostly found
  // by one comparison with the name at its position of the last cycle.
  const auto collect = [&](const std::wstring& pointName, std::wstring_view value) {
    CInputSlot* predicted = m_slotOrder[position];
    if (!predicted || !SameName(predicted->entry.m_name, pointName, m_slotName)) {
      predicted = &SlotOf(pointName);
      m_slotOrder[position] = predicted;
    }
    ++position;
    report(*predicted, value, [&pointName]() -> const std::wstring& { return pointName; });
  };
  // The slots some positions ahead, and then their name and value texts, are fetched while this
  // one is compared: a list of thousands of names is mostly cache misses otherwise.
  const auto fetchAhead = [&]() {
    constexpr size_t kFetchSlotAhead = 16;
    constexpr size_t kTextAhead = 8;
    if (position + kFetchSlotAhead < m_slotOrder.size()) __builtin_prefetch(m_slotOrder[position + kFetchSlotAhead]);
    if (position + kTextAhead < m_slotOrder.size()) {
      if (const CInputSlot* ahead = m_slotOrder[position + kTextAhead]) {
        __builtin_prefetch(ahead->entry.m_name.data());
        __builtin_prefetch(ahead->entry.m_value.data());
      }
    }
  };
  for (const auto& [name, value] : opcValues) {
    fetchAhead();
    collect(name, value);
  }
  bool rebound = false;
  for (size_t k = 0; k < modbusLists.size(); ++k) {
    const std::vector<DriverValueRef>& list = *modbusLists[k];
    const DriverValueChanges* changes = k < m_modbusChanges.size() ? m_modbusChanges[k] : nullptr;
    if (changes == nullptr) {
      for (const DriverValueRef& item : list) {
        fetchAhead();
        collect(*item.name, *item.value);
      }
      continue;
    }
    if (m_modbusBound.size() <= k) m_modbusBound.resize(k + 1);
    CBoundList& bound = m_modbusBound[k];
    // Bound by name once per list of names, not compared every cycle.
    if (bound.changes != changes || bound.version != changes->listVersion || bound.slots.size() != list.size()) {
      bound.changes = changes;
      bound.version = changes->listVersion;
      bound.slots.resize(list.size());
      for (size_t j = 0; j < list.size(); ++j) bound.slots[j] = &SlotOf(*list[j].name);
      bound.settled.assign(list.size(), 0);
      rebound = true;
    }
    const auto reportAt = [&](size_t j) {
      const DriverValueRef& item = list[j];
      CInputSlot& slot = *bound.slots[j];
      const Outcome outcome = report(slot, *item.value, [&item]() -> const std::wstring& { return *item.name; });
      bound.settled[j] = outcome == Outcome::kEqual ? 1 : 0;
      if (outcome == Outcome::kWritten) {
        m_modbusSettles.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(j), slot.write});
      }
    };
    constexpr size_t kBoundAhead = 16;
    const std::vector<uint32_t>& positions = changes->positions;
    const bool every = changes->all || rewrite;
    size_t next = 0;
    for (size_t j = 0; j < list.size(); ++j) {
      if (!keepListed && j + kBoundAhead < list.size()) __builtin_prefetch(bound.slots[j + kBoundAhead]);
      const bool changed = next < positions.size() && positions[next] == j;
      if (changed) ++next;
      if (every || changed || bound.settled[j] == 0) {
        reportAt(j);
        continue;
      }
      if (keepListed) continue;
      // The slot holds the position's text, which did not change: listed as report() would list it.
      CInputSlot& slot = *bound.slots[j];
      if (slot.seenCycle == cycle) {
        // An earlier report of the name decided.
        bound.settled[j] = 0;
        continue;
      }
      slot.seenCycle = cycle;
      slot.write = CInputSlot::kNoWrite;
      listed.push_back(&slot);
    }
  }
  for (const auto& [name, value] : values) {
    fetchAhead();
    collect(name, value);
  }
  // The slot and the texts of a point some places ahead are fetched while this one is compared.
  constexpr size_t kSlotAhead = 8;
  size_t nextChange = 0;
  for (size_t i = 0; i < memoryCount; ++i) {
    if (i + kSlotAhead < memoryCount) __builtin_prefetch(m_memorySlots[i + kSlotAhead]);
    CInputSlot& slot = *m_memorySlots[i];
    if (nextChange < memoryChanges.size() && memoryChanges[nextChange].position == i) {
      const CMemoryChange& change = memoryChanges[nextChange++];
      const std::wstring_view text =
          std::wstring_view(m_memoryTexts).substr(change.textBegin, change.textEnd - change.textBegin);
      const Outcome outcome = report(slot, text, [&change] { return change.record->WideName(); });
      if (outcome == Outcome::kEqual) {
        m_memorySettled[i] = Settled(change.changes);
      } else {
        m_memorySettled[i] = kUnsettled;
        if (outcome == Outcome::kWritten) pending.push_back({i, change.changes, slot.write});
      }
      continue;
    }
    // The cell still holds the text its slot took: listed with the slot's value, unless an
    // earlier report of the name decided already.
    if (slot.seenCycle == cycle) {
      m_memorySettled[i] = kUnsettled;
      continue;
    }
    slot.seenCycle = cycle;
    slot.write = CInputSlot::kNoWrite;
    listed.push_back(&slot);
    if (rewrite && slot.recorded) {
      slot.write = static_cast<uint32_t>(writes.size());
      writes.push_back(slot.entry.m_value);
      writeSlots.push_back(&slot);
    }
  }
  for (const auto& [name, value] : tail) collect(name, value);
  if (!unlisted.empty()) {
    std::sort(unlisted.begin(), unlisted.end());
    std::erase_if(listed, [&unlisted](CInputSlot* slot) {
      return std::binary_search(unlisted.begin(), unlisted.end(), slot);
    });
  }
  // Whether the next cycle may keep this cycle's list: bound lists alone, each position listed.
  if (rebound) m_boundDistinct = BoundSlotsDistinct(modbusLists.size());
  bool listsOnly = opcValues.empty() && values.empty() && memoryCount == 0 && tail.empty();
  for (size_t k = 0; listsOnly && k < modbusLists.size(); ++k) {
    listsOnly = k < m_modbusChanges.size() && m_modbusChanges[k] != nullptr;
  }
  m_listedKept = listsOnly && m_boundDistinct && listed.size() == modbusCount;
  m_keptLists = modbusLists.size();
  // The copies of a burst go at once: the write and the publication below need room of their own.
  if (memoryChanges.size() >= kBurstWrites) {
    std::vector<CMemoryChange>().swap(m_memoryChanges);
    std::wstring().swap(m_memoryTexts);
  }

  const int64_t started = platform::time::Clock().UnixSeconds();
  std::vector<size_t> refused;
  bool written = false;
  if (m_realTimeAccess) {
    std::vector<CRealTimeDBAccess::InputRowRef> rows(writes.size());
    for (size_t i = 0; i < writes.size(); ++i) rows[i] = {&writeSlots[i]->entry.m_name, &writes[i]};
    written = m_realTimeAccess->InsertRealTimeDatas_Input_v2(cycleTime, rows, m_settings.maxinsertlimit, &refused);
    unsigned long connection = 0;
    {
      Project::Tools::ScopedLock guard(m_realTimeAccess->GetStatementLock());
      connection = m_realTimeAccess->GetConnectionId();
    }
    const bool rebuilt = written && connection != 0 && m_inputConnectionId != 0 && connection != m_inputConnectionId;
    if (written && connection != 0) m_inputConnectionId = connection;
    if (rebuilt && !rewrite) {
      platform::console::Write(L"INFO : realtimedata_input: the database connection was rebuilt; every point is "
                               L"written again with the next cycle.\r\n");
    }
    if (!written && !m_rewriteInput) {
      platform::console::Write(L"INFO : realtimedata_input: the write failed; every point is written again with the "
                               L"next cycle that succeeds.\r\n");
    }
    m_rewriteInput = !written || (rebuilt && !rewrite);
  }
  const int64_t seconds = platform::time::Clock().UnixSeconds() - started;
  // Formatted only where the console shows debug lines: this runs every cycle.
  if (platform::console::Shows(platform::console::Level::kDebug)) {
    platform::console::Write(platform::console::Level::kDebug,
                             platform::text::FormatW(L"Time: InsertRealTimeDatas_Input_v2 num:%d  cost:%.2fs \r\n",
                                                     static_cast<int>(writes.size()), static_cast<double>(seconds)));
  }
  if (written && !refused.empty()) KeepStoredValues(refused, writeSlots, writes, boolChanges, numericChanges);
  PublishLatestValues(cycleTime, writes, writeSlots, written);
  // A virtual point whose write went through has its slot hold its text now.
  for (const CPendingSettle& settle : pending) {
    const CInputSlot& slot = *m_memorySlots[settle.position];
    if (written && slot.write == settle.write && slot.recorded) {
      m_memorySettled[settle.position] = Settled(settle.changes);
    }
  }
  for (const CListSettle& settle : m_modbusSettles) {
    CBoundList& bound = m_modbusBound[settle.list];
    const CInputSlot& slot = *bound.slots[settle.position];
    if (written && slot.write == settle.write && slot.recorded) bound.settled[settle.position] = 1;
  }
  AppendHistoryQueue(boolChanges);
  UpdateMinMaxValues(numericChanges);
  // The rows are in the list and the buffers now; Redis below needs room of its own.
  const size_t writeCount = writes.size();
  std::vector<std::wstring>().swap(writes);
  Entries().swap(boolChanges);
  Entries().swap(numericChanges);
  // The first cycle of a large site: the text below is megabytes while the broker thread builds
  // its message of the same size; the pages the write freed go back first.
  if (writeCount >= kBurstWrites && !m_trimAfterBurst) malloc_trim(0);

  SystemTime writeTime = platform::time::LocalNow();
  writeTime.wMilliseconds = 0;
  UpdateRedisList(writeTime, m_latestList, m_latestChangedKnown ? &m_latestChanged : nullptr);
  // A cycle that wrote many rows (the first one, or a burst of changes) leaves megabytes of freed
  // statement, package and list storage behind: the first quiet cycle after it hands the free
  // pages back to the system. Busy cycles in a row reuse that storage and keep it.
  if (writeCount >= kBurstWrites) {
    m_trimAfterBurst = true;
  } else if (m_trimAfterBurst && writeCount < kQuietWrites) {
    m_trimAfterBurst = false;
    std::vector<CMemoryChange>().swap(m_memoryChanges);
    std::wstring().swap(m_memoryTexts);
    malloc_trim(0);
  }

  if (written) return true;
  AddLog(platform::text::FormatW(L"ERROR: DataEngineLog Update points(total nums: %d) To Table Failed!\r\n",
                                 static_cast<int>(total)));
  // The slots kept their values: the same changes are found and written again in the next cycle.
  return false;
}

void CZAFTDataLinkManager::PublishLatestValues(const SystemTime& cycleTime, const std::vector<std::wstring>& writes,
                                               const std::vector<CInputSlot*>& writeSlots, bool written) {
  const std::vector<CInputSlot*>& listed = m_cycleSlots;
  Entries released;
  // The list of the last cycle holds the entries of the same slots in the same order, none left
  // out this cycle: only the written slots change in it (their positions are known), and the
  // list time covers the others. The look at the list compares addresses only.
  bool sameSlots = written && m_latestOfSlots && listed.size() == m_latestList.size();
  for (size_t i = 0; sameSlots && i < listed.size(); ++i) sameSlots = &listed[i]->entry == m_latestList[i];
  for (size_t write = 0; sameSlots && write < writeSlots.size(); ++write) {
    sameSlots = writeSlots[write]->write != CInputSlot::kDropped;
  }
  {
    // Only this thread changes the list and the slots' entries; the readers copy the list under
    // the lock.
    Project::Tools::ScopedLock guard(m_latestLock);
    if (sameSlots) {
      m_latestChanged.clear();
      for (size_t write = 0; write < writeSlots.size(); ++write) {
        CInputSlot& slot = *writeSlots[write];
        if (slot.write != write) continue;  // refused
        slot.entry.m_value.assign(writes[write]);
        slot.entry.m_time = cycleTime;
        slot.recorded = true;
        m_latestChanged.push_back(slot.listPosition);
      }
      std::sort(m_latestChanged.begin(), m_latestChanged.end());
      m_latestTime = cycleTime;
      m_latestChangedKnown = true;
      return;
    }
    m_latestList.clear();
    if (m_latestList.capacity() < listed.size()) m_latestList.reserve(listed.size());
    if (written) {
      // The slot keeps its storage: values of the same length or shorter need no allocation.
      for (size_t write = 0; write < writeSlots.size(); ++write) {
        CInputSlot& slot = *writeSlots[write];
        if (slot.write != write) continue;  // refused
        slot.entry.m_value.assign(writes[write]);
        slot.recorded = true;
      }
      // The positions of the list whose slot took a new value: a list of the same slots as the
      // last one differs from it there only.
      m_latestChanged.clear();
      for (CInputSlot* slot : listed) {
        const uint32_t write = slot->write;
        if (write == CInputSlot::kDropped) continue;
        slot->entry.m_time = cycleTime;
        slot->listPosition = static_cast<uint32_t>(m_latestList.size());
        if (write != CInputSlot::kNoWrite) m_latestChanged.push_back(static_cast<uint32_t>(m_latestList.size()));
        m_latestList.push_back(&slot->entry);
      }
      m_latestChangedKnown = true;
      m_latestOfSlots = true;
      m_latestTime = cycleTime;
      released.swap(m_latestValues);
    } else {
      // The slots keep their stored values; the list carries the values of this cycle.
      m_latestChangedKnown = false;
      m_latestOfSlots = false;
      m_latestValues.resize(listed.size());
      size_t count = 0;
      for (CInputSlot* slot : listed) {
        const uint32_t write = slot->write;
        if (write == CInputSlot::kDropped) continue;
        CRealTimeDataEntry& entry = m_latestValues[count++];
        entry.m_time = cycleTime;
        entry.m_name.assign(slot->entry.m_name);
        entry.m_value.assign(write == CInputSlot::kNoWrite ? slot->entry.m_value : writes[write]);
      }
      m_latestValues.resize(count);
      for (const CRealTimeDataEntry& entry : m_latestValues) m_latestList.push_back(&entry);
    }
  }
  // A list of an earlier failed cycle is freed outside the lock.
}

void CZAFTDataLinkManager::KeepStoredValues(const std::vector<size_t>& refused,
                                            const std::vector<CInputSlot*>& writeSlots,
                                            const std::vector<std::wstring>& writes,
                                            Entries& boolChanges, Entries& numericChanges) {
  std::set<std::string> names;
  for (const size_t index : refused) {
    CInputSlot& slot = *writeSlots[index];
    m_refusedValues[&slot] = writes[index];
    slot.refused = true;
    names.insert(slot.entry.m_name);
    // The slot keeps the stored value; the list carries it, or leaves the point out when it has none.
    slot.write = slot.recorded ? CInputSlot::kNoWrite : CInputSlot::kDropped;
  }
  const auto isRefused = [&names](const CRealTimeDataEntry& entry) { return names.count(entry.m_name) > 0; };
  std::erase_if(boolChanges, isRefused);
  std::erase_if(numericChanges, isRefused);
}

// ---- Redis

bool CZAFTDataLinkManager::UpdateRedis(const SystemTime& time, const Entries& entries) {
  std::vector<const CRealTimeDataEntry*> pointers(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) pointers[i] = &entries[i];
  return UpdateRedisList(time, pointers);
}

bool CZAFTDataLinkManager::UpdateRedisList(const SystemTime& time, const EntryList& entries,
                                           const std::vector<uint32_t>* changed) {
  // The text knows the changes of the last list it was given only: a cycle that did not bring it
  // up to date leaves the next one to compare every value.
  const bool textCurrent = m_realtimeTextCycle != 0 && m_realtimeTextCycle + 1 == m_inputCycle;
  m_realtimeTextCycle = 0;
  if (entries.empty()) {
    platform::console::Write(platform::console::Level::kDebug, L"Debug: UpdateRedis #1.1\r\n");
    return false;
  }
  platform::console::Write(platform::console::Level::kDebug, L"Debug: UpdateRedis #2\r\n");
  // One write deadline for every Redis write of the cycle: a server that reads slowly holds the
  // cycle (and a stop) that long at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_redis.WriteDeadlineMs());
  m_redis.SetDeadline(until);
  m_deepLogicRedis.SetDeadline(until);
  struct ClearDeadlines {
    RedisManager& local;
    RedisManager& deepLogic;
    ~ClearDeadlines() {
      local.ClearDeadline();
      deepLogic.ClearDeadline();
    }
  } clearDeadlines{m_redis, m_deepLogicRedis};

  std::string utf8Value;
  if (m_redis.CheckConnection()) {
    platform::console::Write(platform::console::Level::kDebug, L"Debug: UpdateRedis #3.1\r\n");
    // Several megabytes with tens of thousands of points: kept from cycle to cycle with only the
    // changed values rewritten, and only those sent when nothing else moved.
    if (changed && textCurrent) {
      m_realtimeText.UpdateChanged(entries, *changed);
    } else {
      m_realtimeText.UpdateList(entries);
    }
    if (changed) m_realtimeTextCycle = m_inputCycle;
    // The update time goes with the text: in the same round trip when the text goes as ranges.
    const std::string timeText = platform::text::Format("%04d-%02d-%02d %02d:%02d:%02d", time.wYear, time.wMonth,
                                                        time.wDay, time.wHour, time.wMinute, time.wSecond);
    const styled_json::Member member{"time", timeText};
    const std::string timeJson = styled_json::Object({&member, 1});
    const CRealtimeDataStore::Companion updateTime{kRealtimeUpdateTimeKey, timeJson};
    m_realtimeStore.Store(m_redis, std::string(kRealtimeDataKey), m_realtimeText, &updateTime);
    platform::console::Write(platform::console::Level::kDebug, L"Debug: UpdateRedis #4\r\n");
  } else {
    platform::console::Write(L"Debug: UpdateRedis  Redis is not valid\r\n");
  }

  if (m_deepLogicRedis.CheckConnection()) {
    // "name,0,time,value,0" under ACQDATA_R_<name>; the buffers keep their capacity between cycles.
    m_redisKeys.resize(entries.size());
    m_redisValues.resize(entries.size());
    // The entries of one cycle share their time: its text is made once. The cycle's own list
    // (changed given) carries the list time for every entry.
    const bool listTime = changed != nullptr && m_latestOfSlots;
    SystemTime textTime = listTime ? m_latestTime : entries.front()->m_time;
    std::string timeText = SystemTimeToText(textTime);
    for (size_t i = 0; i < entries.size(); ++i) {
      const CRealTimeDataEntry& entry = *entries[i];
      m_redisKeys[i].assign(kAcqDataPrefix).append(entry.m_name);
      platform::text::WideToUtf8Into(entry.m_value, utf8Value);
      if (!listTime && !(entry.m_time == textTime)) {
        textTime = entry.m_time;
        timeText = SystemTimeToText(textTime);
      }
      std::string& text = m_redisValues[i];
      text.assign(entry.m_name).append(",0,").append(timeText);
      text.append(",").append(utf8Value).append(",0");
    }
    m_deepLogicRedis.set_values(m_redisKeys, m_redisValues);
  }
  return true;
}
