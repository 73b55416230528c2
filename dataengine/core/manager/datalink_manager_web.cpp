// The web engines of CZAFTDataLinkManager: grouping, creation, value set and stop.
#include <string>
#include <vector>

#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/core/engines/web_engine.h"
#include "platform/text/text.h"

// Splits the points into one group per distinct param3, param5 and param6, in order of first
// appearance. m_webKeys is rebuilt alongside, so key i belongs to group i. Points keyed (a,u,p),
// (a,v,p), (a,u,p) give two groups: the first and third point, then the second.
std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupWebPoints(std::vector<DataPointEntry> points) {
  m_webKeys.clear();
  std::vector<std::vector<DataPointEntry>> groups;
  for (DataPointEntry& point : points) {
    // param4 is not part of the key and may be empty.
    if (point.param3.empty() || point.param5.empty() || point.param6.empty()) continue;
    const std::size_t index = FindTriple(m_webKeys, point.param3, point.param5, point.param6);
    if (index == m_webKeys.size()) {
      m_webKeys.push_back({point.param3, point.param5, point.param6});
      groups.emplace_back();
    }
    groups[index].push_back(std::move(point));
  }
  return groups;
}

// True means there were points to handle, not that the engines work: a driver that fails Init is
// only logged, and its engine is still stored.
bool CZAFTDataLinkManager::InitWebEngines(std::vector<DataPointEntry> points) {
  if (points.empty()) return false;
  const std::vector<std::vector<DataPointEntry>> groups = GroupWebPoints(std::move(points));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // No group is empty, since one is created only together with its first point.
    const DataPointEntry& first = groups[i].front();
    auto engine = std::make_shared<CWebEngine>();
    engine->Init(this, m_commonAccess);
    CWebHttpCtrl* driver = engine->GetDriver();
    if (driver != nullptr) {
      driver->SetPointList(groups[i]);
      driver->SetIndex(static_cast<int>(i));
    }
    engine->SetLogSession(m_logAccess);
    // Points, index and log session are set before this Init runs.
    if (driver == nullptr || !driver->Init()) {
      // The password stays out of the log: the line names server, conversion text and user.
      AddLog(platform::text::FormatW(L"ERROR: Init Web Engine(%ls) Failed.\r\n",
                                     (first.param3 + first.param4 + first.param5).c_str()));
    }
    // Keyed by the whole grouping triple, so groups differing only in the password stay apart.
    m_webEngines[WebKey{first.param3, first.param5, first.param6}] = std::move(engine);
  }
  return true;
}

void CZAFTDataLinkManager::CreateWebEngines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetWebPointList(points);
  if (points.empty()) return;
  AddLog(L"INFO : Init Web Engine...\r\n");
  InitWebEngines(std::move(points));
}

void CZAFTDataLinkManager::GetWebValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_webEngines) {
    if (engine->GetDriver()) engine->GetDriver()->GetValueSet(values);
  }
}

// Exit is called on the drivers, but the engines stay in m_webEngines.
void CZAFTDataLinkManager::ExitWebEngines() {
  for (auto& [key, engine] : m_webEngines) {
    if (engine->GetDriver()) engine->GetDriver()->Exit();
  }
}
