#include "s7engine/core/datalink_manager.h"

#include <algorithm>
#include <span>

#include "common/log/debug_log.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/core/core_log.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/link/siemens_link.h"
#include "s7engine/point/data_point_manager.h"

namespace s7engine {

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;

struct Setting {
  const wchar_t* key;
  const wchar_t* defaultValue;
};
// Read in this order, each written back under its own key; only maxinsertlimit is used here.
constexpr Setting kSettings[] = {
    {L"precision", L"2"},          {L"maxinsertlimit", L"10000"},   {L"remotesetopc", L"0"},
    {L"remotesetmodbus", L"0"},    {L"remotesetbacnet", L"0"},      {L"remotesetsimens", L"0"},
    {L"remotesetmysql", L"0"},     {L"remotesetsqlserver", L"0"},   {L"remotesetsqlite", L"0"},
    {L"co3pcmdinterval", L"500"},  {L"co3ptimeout", L"5000"},       {L"co3prollinterval", L"60"},
    {L"s7_loop_once_interval_seconds", L"1"},
};
constexpr wchar_t kMaxInsertLimitKey[] = L"maxinsertlimit";
constexpr wchar_t kRebootConditionKey[] = L"s7_reboot_pv_condition";

double SecondsSince(int64_t startTick) {
  return static_cast<double>((platform::time::TickMs() - startTick + 500) / 1000);
}

}  // namespace

CZAFTDataLinkManager::CZAFTDataLinkManager(CDataPointManager* points, CRealTimeDBAccess* realTime)
    : m_points(points), m_realTime(realTime) {}

CZAFTDataLinkManager::~CZAFTDataLinkManager() = default;

void CZAFTDataLinkManager::ReadSettings() {
  if (m_common == nullptr || !m_common->IsConnected()) return;
  for (const Setting& setting : kSettings) {
    std::wstring value = m_common->ReadOrCreateUnit01(setting.key, setting.defaultValue);
    if (value.empty()) value = setting.defaultValue;
    m_common->WriteUnit01(setting.key, value);
    if (std::wstring(setting.key) == kMaxInsertLimitKey) m_maxInsertLimit = platform::text::WideToInt(value);
  }
}

bool CZAFTDataLinkManager::Init() {
  if (m_points == nullptr) return false;
  ReadSettings();
  m_points->ParsePointlist();
  std::vector<DataPointEntry> points;
  m_points->GetSiemensPointList(points);
  if (points.empty()) return true;

  for (DataPointEntry& point : points) {
    s7address::S7PlcEntry plc;
    plc.address = point.GetParam(3);
    plc.rack = platform::text::WideToInt(point.GetParam(4));
    plc.slot = platform::text::WideToInt(point.GetParam(5));
    if (!s7address::IsExistPLC(m_plcs, plc)) m_plcs.push_back(plc);
    point.param1 = s7address::NormalizeS7Address(point.param1);
  }
  WriteDebugLine(L"INFO : Init Simense TCP Connection Engine...\r\n");
  m_link = std::make_unique<SiemensLink>(this, m_common, m_plcs);
  m_link->m_pointList = std::move(points);
  m_link->SetStartThreadsForTesting(m_startLinkThreads);
  m_link->SetReconnectPauseMs(m_reconnectPauseMs);
  m_link->SetStopCheck(m_stopCheck);

  std::wstring condition;
  if (m_common != nullptr) condition = m_common->ReadOrCreateUnit01(kRebootConditionKey, L"");
  if (!condition.empty()) WriteSiemenseCoreLog(L"s7_reboot_pv_condition defined!\r\n", false);
  m_link->Init(condition);
  return true;
}

bool CZAFTDataLinkManager::Exit() {
  if (m_link) m_link->Exit();
  CDebugLog::ReleaseInstance();
  return true;
}

void CZAFTDataLinkManager::GetSiemensTCPValueSets(ValueSet& values) {
  if (m_link) m_link->GetValueSet(values);
}

void CZAFTDataLinkManager::SplitValueSet(const std::vector<Entry>& rows, std::vector<std::vector<Entry>>& groups,
                                         int limit) {
  groups.clear();
  // A limit below 1 would never finish cutting: it takes all rows in one group.
  if (limit < 1 || static_cast<std::size_t>(limit) >= rows.size()) {
    groups.push_back(rows);
    return;
  }
  const auto size = static_cast<std::size_t>(limit);
  for (std::size_t first = 0; first < rows.size(); first += size) {
    const std::size_t last = std::min(rows.size(), first + size);
    groups.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(last));
  }
}

void CZAFTDataLinkManager::InputError(std::size_t pairs) {
  const std::wstring line =
      FormatW(L"ERROR: DataEngineLog Update points(total nums: %d) To Table Failed!\r\n", static_cast<int>(pairs));
  CDebugLog::GetInstance()->WriteDebugFile(line);
  if (m_databaseLog != 0 && m_log != nullptr) m_log->WriteCoreErrLog(line);
}

bool CZAFTDataLinkManager::UpdateInputTable() {
  ValueSet values;
  GetSiemensTCPValueSets(values);
  const SystemTime now = platform::time::LocalNow();
  std::vector<Entry> rows;
  rows.reserve(values.size());
  // Names stay UTF-8 throughout, as the tables hold them.
  for (auto& [name, value] : values) rows.emplace_back(now, platform::text::WideToUtf8(name), std::move(value));

  const int64_t start = platform::time::TickMs();
  // Groups of at most m_maxInsertLimit rows, as SplitValueSet cuts them, each sent from the list itself.
  const std::size_t limit = m_maxInsertLimit < 1 ? rows.size() : static_cast<std::size_t>(m_maxInsertLimit);
  const std::size_t groupCount = rows.empty() || limit >= rows.size() ? 1 : (rows.size() + limit - 1) / limit;
  bool failed = false;
  for (std::size_t g = 0; g < groupCount; ++g) {
    const std::size_t first = g * limit;
    const std::span<const Entry> group(rows.data() + first, std::min(rows.size() - first, limit));
    const bool written = m_realTime != nullptr && m_realTime->InsertRealTimeDataRows(group);
    platform::console::Write(FormatW(L"Time: InsertRealTimeDatas_Input_NoClear(group:%d/%d) num:%d  time:%f \r\n",
                                     static_cast<int>(g + 1), static_cast<int>(groupCount),
                                     static_cast<int>(rows.size()), SecondsSince(start)));
    if (!written) {
      InputError(values.size());
      failed = true;
    }
  }
  if (failed) {
    InputError(values.size());
    return false;
  }
  return true;
}

bool CZAFTDataLinkManager::BelongsHere(const std::string& utf8Name) {
  DataPointEntry point;
  return m_points != nullptr && m_points->GetEntry(Utf8ToWide(utf8Name), point);
}

bool CZAFTDataLinkManager::UpdateOutputTable(std::wstring& report) {
  platform::console::Write(L"UpdateOutput Start\r\n");
  const int64_t start = platform::time::TickMs();
  std::vector<Entry> rows;
  if (m_realTime == nullptr || !m_realTime->ReadRealTimeData_Output(rows)) {
    WriteDebugLine(L"ERROR: ReadRealTimeData_Output Failed!");
    return false;
  }
  m_executed.clear();
  for (const Entry& row : rows) {
    if (!BelongsHere(row.m_name)) continue;
    m_executed.push_back(row);
    WriteSiemenseCoreLog(FormatW(L"读取到命令，执行:%ls->%ls\r\n", Utf8ToWide(row.m_name).c_str(), row.m_value.c_str()),
                         true);
  }
  if (!m_executed.empty()) {
    SetChangedOutputValues(report);
    // Every taken row goes, also one whose write failed: commands are not retried.
    m_realTime->DeleteRealTimeData_Output(m_executed);
  }
  platform::console::Write(FormatW(L"UpdateOutput End. Cost Seconds: %.2f\r\n", SecondsSince(start)));
  return true;
}

void CZAFTDataLinkManager::SetChangedOutputValues(std::wstring& report) {
  report.clear();
  std::wstring text;
  for (const Entry& row : m_executed) {
    // The names of the output table are UTF-8, as UpdateOutputTable reads them.
    const std::wstring name = Utf8ToWide(row.m_name);
    DataPointEntry point;
    if (m_points == nullptr || !m_points->GetEntry(name, point)) continue;
    const PointSourceType kind = point.GetPointSourceType();
    if (kind != POINTTYPE_SIEMENS1200TCP && kind != POINTTYPE_SIEMENS300TCP) continue;
    if (!SetSiemensTCPValue(point.GetParam(3), row)) continue;
    if (text.empty()) text += L"--------Changed SiemensTCP Points--------\r\n";
    text += L"    (SiemensTCP) " + name + L"->" + row.m_value + L";\r\n";
  }
  if (!text.empty()) report += text + L"\r\n";
}

bool CZAFTDataLinkManager::SetSiemensTCPValue(std::wstring /*address*/, Entry entry) {
  if (!m_link) return false;
  const std::wstring name = Utf8ToWide(entry.m_name);
  double value = 0.0;
  // A command without a number would write 0: it is refused.
  if (!ParseCommandNumber(entry.m_value, value)) {
    WriteSiemenseCoreLog(FormatW(L"ERROR: Command of %ls is no number: %ls\r\n", name.c_str(), entry.m_value.c_str()),
                         true);
    return false;
  }
  return m_link->SetValue(name, value);
}

void CZAFTDataLinkManager::DiscardOutputCommands() {
  m_executed.clear();
  if (m_realTime == nullptr || !m_realTime->ReadRealTimeData_Output(m_executed)) return;
  std::vector<Entry> discard;
  for (const Entry& row : m_executed) {
    if (!BelongsHere(row.m_name)) continue;
    discard.push_back(row);
    WriteSiemenseCoreLog(
        FormatW(L"读取到命令，但应舍弃指令:%ls->%ls\r\n", Utf8ToWide(row.m_name).c_str(), row.m_value.c_str()), true);
  }
  if (!discard.empty()) m_realTime->DeleteRealTimeData_Output(discard);
}

// ---- slots of engines this program does not have

bool CZAFTDataLinkManager::InitOPCEngine() { return false; }
bool CZAFTDataLinkManager::ReadPointBuffer() { return false; }
void CZAFTDataLinkManager::GetOPCValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetModbusValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetCO3PValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetProtocol104ValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetMysqlValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetSqlServerValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetSqliteValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetBacnetValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetFCbusValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetWebValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetModbusEquipmentValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetPersagyControllerValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetLogixValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetCoreStationValueSets(ValueSet&) {}
void CZAFTDataLinkManager::GetThirdPartyValueSets(ValueSet&) {}
bool CZAFTDataLinkManager::SetOPCValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetModbusValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetCO3PValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetMemoryValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetBacnetValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetFCbusValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetMysqlValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetSqlServerValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetSqliteValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetWebValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetModbusEquipmentValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetPersagyControllerValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetLogixValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetCoreStationValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetThirdPartyValue(Entry) { return false; }
bool CZAFTDataLinkManager::SetOPCUAValue(Entry) { return false; }
void CZAFTDataLinkManager::UpdateMasterMode() {}

}  // namespace s7engine
