// The Modbus engines of CZAFTDataLinkManager: the point check, the grouping by connection, the
// creation of one adapter per connection, their value sets and writes, seeding, debug level and
// stop.
#include <cwctype>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/point/value_text.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/core/engines/modbus_engine.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "platform/text/text.h"

namespace {

// The serial line of a Modbus RTU point, read from param5 as the engine reads it: "COM",
// "COM/baud" or "COM/baud/parity" (9600 and N by default); nullopt for a TCP point.
struct SerialLine {
  int com = 0;
  int baudRate = 9600;
  wchar_t parity = L'N';
};

std::optional<SerialLine> SerialLineOf(const std::wstring& connection) {
  std::vector<std::wstring> parts;
  SplitString(connection, L'/', parts);
  if (parts.empty() || parts.size() > 3 || IsValidIPv4(platform::text::WideToUtf8(parts[0]))) return std::nullopt;
  SerialLine line;
  line.com = platform::text::WideToInt(parts[0]);
  if (parts.size() >= 2) line.baudRate = platform::text::WideToInt(parts[1]);
  if (parts.size() == 3) line.parity = parts[2].empty() ? L'N' : static_cast<wchar_t>(std::towupper(parts[2][0]));
  return line;
}

std::wstring LineText(const SerialLine& line) {
  return std::to_wstring(line.baudRate) + L"/" + std::wstring(1, line.parity);
}

// A TCP engine per host and pause; one engine per serial line, whatever its points' texts say.
std::wstring EngineKey(const DataPointEntry& point) {
  if (const std::optional<SerialLine> line = SerialLineOf(point.param5)) return L"COM" + std::to_wstring(line->com);
  return point.param5 + L"_" + point.param10;
}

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
  // TCP points are grouped by the pair: the texts run together would join "192.168.1.1" + "0"
  // and "192.168.1.10" + "".
  std::vector<KeyPair> keys;
  std::vector<std::size_t> keyGroups;  // the group of each pair
  std::vector<std::vector<DataPointEntry>> groups;
  // Serial points by their line: two masters on one port would fight over it. The first point of
  // a line sets its rate and parity; a point asking for others is left out with an error line.
  struct LineGroup {
    SerialLine line;
    std::size_t group = 0;
  };
  std::map<int, LineGroup> lines;
  for (DataPointEntry& point : points) {
    if (point.param5.empty()) continue;
    if (const std::optional<SerialLine> line = SerialLineOf(point.param5)) {
      const auto [found, added] = lines.try_emplace(line->com, LineGroup{*line, groups.size()});
      if (added) {
        groups.emplace_back();
      } else if (found->second.line.baudRate != line->baudRate || found->second.line.parity != line->parity) {
        const std::wstring text =
            L"ERROR: Modbus RTU COM" + std::to_wstring(line->com) + L": point " + point.name + L" asks for " +
            LineText(*line) + L", but the line runs at " + LineText(found->second.line) + L" as point " +
            groups[found->second.group].front().name + L" asks; " + point.name + L" is not read.\r\n";
        AddLog(text);
        continue;
      }
      groups[found->second.group].push_back(std::move(point));
      continue;
    }
    const std::size_t index = FindPair(keys, point.param5, point.param10);
    if (index == keys.size()) {
      keys.emplace_back(point.param5, point.param10);
      keyGroups.push_back(groups.size());
      groups.emplace_back();
    }
    groups[keyGroups[index]].push_back(std::move(point));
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
  // m_modbusChanges follows lists position for position; a list that does not tell its changes
  // holds null there.
  for (auto& [key, engine] : m_modbusEngines) {
    KeepEnabledMarks(engine->GetPointList());
    if (IFieldDriver* driver = engine->GetActiveDriver()) {
      lists.push_back(&driver->CurrentValues());
      m_modbusChanges.resize(lists.size() - 1);
      m_modbusChanges.push_back(driver->CurrentChanges());
    }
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
