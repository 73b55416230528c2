// The IEC 60870-5-104 engines of CZAFTDataLinkManager: grouping by station, creation of one
// adapter per station, their value sets and stop.
#include <string>
#include <vector>

#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/core/engines/protocol104_engine.h"
#include "dataengine/fieldbus/protocol104_ctrl.h"
#include "platform/text/text.h"

// Sorts IEC 104 points by station host and runs one engine per host, filed in m_protocol104Engines
// under that host. Creation reads the point table, groups the points and starts each engine; value
// collection, lookup and stop then work from the map.
std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupProtocol104Points(
    std::vector<DataPointEntry> points) {
  // A group's index is its host's place in the manager's host list.
  std::vector<std::vector<DataPointEntry>> groups(m_protocol104Hosts.size());
  for (DataPointEntry& point : points) {
    // A point without a host belongs to no station and is dropped.
    if (point.param1.empty()) continue;
    const std::size_t index = IsExistInVec(point.param1, m_protocol104Hosts);
    // A new host takes the index just returned, so hosts [A] and a point of B give index 1 and [A,
    // B].
    if (index == m_protocol104Hosts.size()) m_protocol104Hosts.push_back(point.param1);
    if (groups.size() <= index) groups.resize(index + 1);
    groups[index].push_back(std::move(point));
  }
  std::vector<std::vector<DataPointEntry>> filled;
  for (auto& group : groups) {
    // A host listed earlier may have no points now; the caller's front() needs non-empty groups.
    if (!group.empty()) filled.push_back(std::move(group));
  }
  return filled;
}

// True means that points were given, even if an engine failed to start.
bool CZAFTDataLinkManager::InitProtocol104Engines(std::vector<DataPointEntry> points) {
  if (points.empty()) return false;
  for (const std::vector<DataPointEntry>& group : GroupProtocol104Points(std::move(points))) {
    const std::wstring key = group.front().param1;
    auto engine = std::make_shared<CProtocol104Engine>(this);
    engine->SetPointList(group);
    engine->SetLogSession(m_logAccess);
    if (!engine->Init()) {
      AddLog(platform::text::FormatW(L"ERROR: Init Protocol-104 Engine(%ls) Failed.\r\n", key.c_str()));
    }
    // Filed also when it did not connect: its driver keeps reconnecting.
    m_protocol104Engines[key] = std::move(engine);
  }
  return true;
}

void CZAFTDataLinkManager::CreateProtocol104Engines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetProtocol104PointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init Protocol-104 Engine...\r\n");
  InitProtocol104Engines(std::move(points));
}

// The map keeps ownership: the pointer is valid only while the host's entry stays; null when there
// is none.
CProtocol104Engine* CZAFTDataLinkManager::FindProtocol104Engine(const std::wstring& host) const {
  const auto found = m_protocol104Engines.find(host);
  return found == m_protocol104Engines.end() ? nullptr : found->second.get();
}

void CZAFTDataLinkManager::GetProtocol104ValueSets(ValueSet& values) {
  for (auto& [host, engine] : m_protocol104Engines) {
    // An engine without a driver adds nothing.
    if (engine->GetDriver()) engine->GetDriver()->GetValueSet(values);
  }
}

// Stopped engines stay in the map, so lookups still find them.
void CZAFTDataLinkManager::ExitProtocol104Engines() {
  for (auto& [host, engine] : m_protocol104Engines) engine->Exit();
}
