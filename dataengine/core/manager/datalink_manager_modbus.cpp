// The Modbus engines of CZAFTDataLinkManager: the point check, the grouping by connection, the
// creation of one adapter per connection, their value sets and writes, seeding, debug level and
// stop.
#include <cwchar>
#include <string>
#include <vector>

#include "common/point/value_text.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/core/engines/modbus_engine.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "platform/text/text.h"

namespace {

std::wstring EngineKey(const DataPointEntry& point) { return point.param5 + L"_" + point.param10; }

}  // namespace

std::vector<DataPointEntry> CZAFTDataLinkManager::CheckModbusPoints(const std::vector<DataPointEntry>& points) {
  std::vector<DataPointEntry> valid;
  valid.reserve(points.size());
  for (const DataPointEntry& point : points) {
    // An address outside the register space would be sent cut to 16 bits, onto another register.
    if (point.param1.empty() || point.param3.empty() || point.param2.empty() || point.param5.empty() ||
        !IsModbusAddressValid(point)) {
      AddLog(platform::text::FormatW(L"ERROR: Modbus Point : %ls Invalid\r\n", point.name.c_str()));
      continue;
    }
    valid.push_back(point);
  }
  return valid;
}

std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupModbusPoints(std::vector<DataPointEntry> points) {
  // Grouped by the pair: the texts run together would join "192.168.1.1" + "0" and
  // "192.168.1.10" + "".
  std::vector<KeyPair> keys;
  std::vector<std::vector<DataPointEntry>> groups;
  for (DataPointEntry& point : points) {
    if (point.param5.empty()) continue;
    const std::size_t index = FindPair(keys, point.param5, point.param10);
    if (index == keys.size()) {
      keys.emplace_back(point.param5, point.param10);
      groups.emplace_back();
    }
    groups[index].push_back(std::move(point));
  }
  return groups;
}

bool CZAFTDataLinkManager::InitModbusEngines(std::vector<DataPointEntry> points, int readIntervalMs, int multiCount,
                                             int idIntervalMs, int timeoutMs, int pollIntervalS, int precision,
                                             bool disableSingleRead, bool saveLog) {
  if (points.empty()) return false;
  const std::vector<std::vector<DataPointEntry>> groups = GroupModbusPoints(std::move(points));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const DataPointEntry& first = groups[i].front();
    auto engine = std::make_shared<CModbusEngine>(this);
    engine->ReadHosts(groups[i]);
    engine->SetLogSession(m_logAccess);
    engine->SetOptions(readIntervalMs, multiCount, idIntervalMs, disableSingleRead, timeoutMs, pollIntervalS, precision,
                       saveLog);
    engine->SetReadOneByOne(m_modbusReadOneByOne);
    if (engine->IsTcp()) engine->GetTcpDriver()->SetEngineIndex(static_cast<int>(i));
    if (engine->Init()) {
      AddLog(platform::text::FormatW(L" Init Modbus Engine index %d ip(%ls),Thread Interval(%ls) Success.\r\n",
                                     static_cast<int>(i), first.param5.c_str(), first.param10.c_str()));
    } else {
      AddLog(platform::text::FormatW(L"ERROR: Init Modbus Engine index %d ip(%ls) Failed!!\r\n", static_cast<int>(i),
                                     first.param5.c_str()));
    }
    // Filed also when it did not start: its driver keeps reconnecting.
    m_modbusEngines[EngineKey(first)] = std::move(engine);
  }
  return true;
}

void CZAFTDataLinkManager::CreateModbusEngines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetModbusPointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init Modbus...\r\n");
  InitModbusEngines(CheckModbusPoints(points), m_modbusReadIntervalMs, m_settings.modbusmutilcount,
                    m_settings.modbusidinterval, m_settings.modbustimeout, m_settings.modbuspollinterval,
                    m_settings.precision, m_settings.modbusdissingleread, m_settings.modbussavelog);
}

CModbusEngine* CZAFTDataLinkManager::FindModbusEngine(const std::wstring& key) const {
  const auto found = m_modbusEngines.find(key);
  return found == m_modbusEngines.end() ? nullptr : found->second.get();
}

void CZAFTDataLinkManager::GetModbusValueLists(std::vector<const std::vector<DriverValueRef>*>& lists) {
  for (auto& [key, engine] : m_modbusEngines) {
    MarkEnabledPoints(engine->GetPointList());
    if (IFieldDriver* driver = engine->GetActiveDriver()) lists.push_back(&driver->CurrentValues());
  }
}

bool CZAFTDataLinkManager::SetModbusValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  CModbusEngine* engine = FindModbusEngine(EngineKey(point));
  if (engine == nullptr) return false;
  double number = 0.0;
  // A command that holds no number is not written as 0.
  if (!ParseCommandNumber(entry.m_value, number)) return false;
  // Handed to the engine: the driver reports its own failures.
  if (IFieldDriver* driver = engine->GetActiveDriver()) driver->SetValue(point.name, number);
  return true;
}

void CZAFTDataLinkManager::SeedModbusEngines(const std::wstring& name, const std::wstring& value) {
  const double number = platform::text::WideToDouble(value);
  for (auto& [key, engine] : m_modbusEngines) {
    if (IFieldDriver* driver = engine->GetActiveDriver()) driver->UpdatePointValue(name, number);
  }
}

void CZAFTDataLinkManager::SetModbusDebugLevel(int level) {
  for (auto& [key, engine] : m_modbusEngines) engine->SetDebugLevel(level);
}

void CZAFTDataLinkManager::ExitModbusEngines() {
  for (auto& [key, engine] : m_modbusEngines) engine->Exit();
}
