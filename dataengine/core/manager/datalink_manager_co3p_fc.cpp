// The CO3P and FC-protocol engines of CZAFTDataLinkManager: grouping by device, the creation of
// one adapter per device, their value sets and writes, seeding and stop.
#include <cwchar>
#include <string>
#include <vector>

#include "dataengine/core/engines/co3p_engine.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/fcbus_engine.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/fieldbus/co3p_tcp_ctrl.h"
#include "dataengine/fieldbus/fcbus_tcp_ctrl.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

// The FC engines' pause between two read telegrams (ms) and the decimals of their values.
constexpr int kFCbusRequestGapMs = 50;
constexpr int kFCbusPrecision = 6;

}  // namespace

// ---- CO3P

std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupCO3PPoints(std::vector<DataPointEntry> points) {
  // The device list is rebuilt together with the groups, so position i in m_co3pHosts and position
  // i in the result are the same device.
  m_co3pHosts.clear();
  std::vector<std::vector<DataPointEntry>> groups;
  for (DataPointEntry& point : points) {
    // A point without param1 names no device and is dropped, so the groups can hold fewer points
    // than came in.
    if (point.param1.empty()) continue;
    // The list's size as the result means "not found", and it is also the index the new group is
    // about to get. Devices A, B, A give 0, 1, 0: two groups, the first with two points.
    const std::size_t index = IsExistInVec(point.param1, m_co3pHosts);
    if (index == m_co3pHosts.size()) {
      m_co3pHosts.push_back(point.param1);
      groups.emplace_back();
    }
    groups[index].push_back(std::move(point));
  }
  return groups;
}

// False only for an empty input. True says that the groups were worked through, not that an engine
// runs: a failed start shows up in the log alone.
bool CZAFTDataLinkManager::InitCO3PEngines(std::vector<DataPointEntry> points, int cmdIntervalMs, int rollIntervalS,
                                           int timeoutMs, int precision) {
  if (points.empty()) return false;
  // A group is created only when its first point is at hand, so none is empty and front() below
  // has a point to read.
  const std::vector<std::vector<DataPointEntry>> groups = GroupCO3PPoints(std::move(points));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::wstring key = groups[i].front().param1;
    auto engine = std::make_shared<CCO3PEngine>(this);
    // The engine gets its points first; its driver, transport, host and port are asked for
    // afterwards.
    engine->ReadHosts(groups[i]);
    engine->SetLogSession(m_logAccess);
    CCKECO3PTcpCtrl* driver = engine->GetDriver();
    if (driver != nullptr) {
      driver->SetRequestGap(cmdIntervalMs);
      driver->SetCycleInterval(rollIntervalS);
      driver->SetReplyWait(timeoutMs);
      driver->SetPrecision(precision);
      if (engine->IsTcp()) driver->SetEngineIndex(static_cast<int>(i));
    }
    // Stays false for an engine that is not TCP, one without a driver, an empty host and a failed
    // Init, so each of these ends in the error line below.
    bool started = false;
    if (engine->IsTcp() && driver != nullptr) {
      if (engine->GetTcpHost().empty()) {
        platform::console::Write(L"ERROR: CO3P TCP Host Empty!\r\n");
      } else {
        // The mask keeps the low 16 bits of the port number: 5000 stays 5000, while 70000 would
        // become 4464.
        driver->SetAddress(WideToAnsi(engine->GetTcpHost()),
                           static_cast<uint16_t>(platform::text::WideToInt(engine->GetTcpPort()) & 0xFFFF));
        driver->SetPointList(engine->GetPointList());
        driver->SetLogSession(m_logAccess);
        // Init comes last, after the timing, address, points and log session have been handed to
        // the driver.
        started = driver->Init();
      }
    }
    if (!started) {
      AddLog(platform::text::FormatW(L"ERROR: Init CO3P Engine %d(%ls) Failed.\r\n", static_cast<int>(i), key.c_str()));
    }
    // Filed also when it did not start: a TCP driver keeps reconnecting.
    m_co3pEngines[key] = std::move(engine);
  }
  return true;
}

// The result of InitCO3PEngines is not looked at, as failed engines have been logged by then. The
// roll interval is in seconds, the command interval and the timeout are in milliseconds.
void CZAFTDataLinkManager::CreateCO3PEngines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetCO3PPointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init CO3P Engine...\r\n");
  InitCO3PEngines(std::move(points), m_settings.co3pcmdinterval, m_settings.co3prollinterval, m_settings.co3ptimeout,
                  m_settings.precision);
}

// The key is the param1 of the device's points. The map keeps ownership, so the pointer must not
// be deleted and ends with the map entry.
CCO3PEngine* CZAFTDataLinkManager::FindCO3PEngine(const std::wstring& key) const {
  const auto found = m_co3pEngines.find(key);
  return found == m_co3pEngines.end() ? nullptr : found->second.get();
}

// One ValueSet is passed through the drivers in turn; engines that are not TCP are skipped, as
// they are in ExitCO3PEngines.
void CZAFTDataLinkManager::GetCO3PValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_co3pEngines) {
    if (engine->IsTcp() && engine->GetDriver()) engine->GetDriver()->GetValueSet(values);
  }
}

bool CZAFTDataLinkManager::SetCO3PValue(Zaftdatalink::CRealTimeDataEntry entry) {
  // The CO3P driver has no write request: a command for a point with an engine is accepted and
  // goes nowhere.
  const DataPointEntry point = FindPoint(entry.m_name);
  // The value of the entry is not read; true means only that an engine is filed under the point's
  // param1.
  return m_co3pEngines.find(point.param1) != m_co3pEngines.end();
}

// Stops the drivers but leaves the engines in the map until the destructor clears it, so pointers
// from FindCO3PEngine outlive this call.
void CZAFTDataLinkManager::ExitCO3PEngines() {
  for (auto& [key, engine] : m_co3pEngines) {
    if (engine->IsTcp() && engine->GetDriver()) engine->GetDriver()->Exit();
  }
}

// ---- FC protocol

std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupFCbusPoints(std::vector<DataPointEntry> points) {
  // As with CO3P, keys and groups are rebuilt together and share their indexes.
  m_fcbusKeys.clear();
  std::vector<std::vector<DataPointEntry>> groups;
  for (DataPointEntry& point : points) {
    // A device needs both host and port; a point lacking either is left out.
    if (point.param1.empty() || point.param2.empty()) continue;
    // Both parts must match, so one host with ports 5050 and 5051 makes two groups and two
    // engines.
    const std::size_t index = FindPair(m_fcbusKeys, point.param1, point.param2);
    if (index == m_fcbusKeys.size()) {
      m_fcbusKeys.emplace_back(point.param1, point.param2);
      groups.emplace_back();
    }
    groups[index].push_back(std::move(point));
  }
  return groups;
}

// Returns like InitCO3PEngines: true for any non-empty input, even when an engine did not start.
bool CZAFTDataLinkManager::InitFCbusEngines(std::vector<DataPointEntry> points, int requestGapMs, int precision) {
  if (points.empty()) return false;
  const std::vector<std::vector<DataPointEntry>> groups = GroupFCbusPoints(std::move(points));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Refers into groups, which outlives the loop body, so the host and port can still be read for
    // the log line and the key.
    const DataPointEntry& first = groups[i].front();
    auto engine = std::make_shared<CFCbusEngine>(this);
    engine->SetPointList(groups[i]);
    engine->SetLogSession(m_logAccess);
    engine->GetDriver()->SetRequestGap(requestGapMs);
    engine->GetDriver()->SetPrecision(precision);
    engine->GetDriver()->SetEngineIndex(static_cast<int>(i));
    // Points, log session, request gap, precision and index are all set before this start.
    if (!engine->Init()) {
      AddLog(platform::text::FormatW(L"ERROR: Init FCbus Engine(%ls:%ls) Failed.\r\n", first.param1.c_str(),
                                     first.param2.c_str()));
    }
    // Keyed by the pair: "10.0.0.1" + "15050" and "10.0.0.11" + "5050" are two hosts. Filed also
    // when it did not start: its reconnect thread keeps trying.
    m_fcbusEngines[FCbusKey(first.param1, first.param2)] = std::move(engine);
  }
  return true;
}

// Gap and precision are the constants at the top, 50 ms and 6 decimals, where CO3P takes its
// values from m_settings.
void CZAFTDataLinkManager::CreateFCbusEngines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetFCBusPointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init FCbus...\r\n");
  InitFCbusEngines(std::move(points), kFCbusRequestGapMs, kFCbusPrecision);
}

// Builds the key with the same FCbusKey call that filed the engine; a change to one side alone
// would make every lookup fail.
CFCbusEngine* CZAFTDataLinkManager::FindFCbusEngine(const std::wstring& host, const std::wstring& port) const {
  const auto found = m_fcbusEngines.find(FCbusKey(host, port));
  return found == m_fcbusEngines.end() ? nullptr : found->second.get();
}

void CZAFTDataLinkManager::GetFCbusValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_fcbusEngines) {
    if (engine->GetDriver()) engine->GetDriver()->GetValueSet(values);
  }
}

// The point found by name supplies the host and port that lead to its engine. False means no
// engine, no driver or a text that is no number.
bool CZAFTDataLinkManager::SetFCbusValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  CFCbusEngine* engine = FindFCbusEngine(point.param1, point.param2);
  if (engine == nullptr || engine->GetDriver() == nullptr) return false;
  double number = 0.0;
  // A command that holds no number is not written as 0.
  if (!ParseCommandNumber(entry.m_value, number)) return false;
  // Handed to the engine: the driver reports its own failures.
  engine->GetDriver()->SetValue(point.name, number);
  return true;
}

// Looks up no engine: the text is parsed once and every driver gets the name and number through
// UpdatePointValue, not through the SetValue path of a command.
void CZAFTDataLinkManager::SeedFCbusEngines(const std::wstring& name, const std::wstring& value) {
  const double number = platform::text::WideToDouble(value);
  for (auto& [key, engine] : m_fcbusEngines) {
    if (engine->GetDriver()) engine->GetDriver()->UpdatePointValue(name, number);
  }
}

// The engines stay filed after their drivers have stopped, as with CO3P.
void CZAFTDataLinkManager::ExitFCbusEngines() {
  for (auto& [key, engine] : m_fcbusEngines) {
    if (engine->GetDriver()) engine->GetDriver()->Exit();
  }
}
