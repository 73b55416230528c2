// The OPC engines of CZAFTDataLinkManager: creation in the single, chunked or per-server layout,
// their value sets and writes, the live settings and the stop.
#include <chrono>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/point/data_point_manager.h"
#include "common/point/value_text.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/group_lookups.h"
#include "dataengine/sources/opc/opc_engine.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

using platform::text::FormatW;

namespace {

constexpr wchar_t kTimingSection[] = L"testperiods";
// How long the start waits for its OPC engines, all together: a server that answers at once is
// served from the first cycle; one that does not is left to its engine's keeper.
constexpr int kOPCStartWaitMs = 3000;

// The file is asked with 0 as its default, so a missing key, a 0 and a negative number all end at
// defaultValue. No period can therefore be set to zero through the file.
int ReadPeriod(const std::string& iniPath, const wchar_t* key, int defaultValue) {
  const int value = platform::ini::GetPrivateProfileInt(kTimingSection, key, 0, iniPath);
  return value > 0 ? value : defaultValue;
}

int ReadOPCStartWaitMs() {
  return ReadPeriod(platform::files::ProgramFolder() + "/qorcore.ini", L"opcstartwaitms", kOPCStartWaitMs);
}

// Shorter thread steps for tests: [testperiods] opcstepms, opcinitpausems, opcminutesteps.
OPCEngineTiming ReadOPCTiming() {
  const std::string ini = platform::files::ProgramFolder() + "/qorcore.ini";
  // Each read passes the field's own current value as the fallback, so a key that is absent leaves
  // the default that OPCEngineTiming sets for itself.
  OPCEngineTiming timing;
  timing.stepMs = ReadPeriod(ini, L"opcstepms", timing.stepMs);
  timing.initPauseMs = ReadPeriod(ini, L"opcinitpausems", timing.initPauseMs);
  timing.stepsPerMinute = ReadPeriod(ini, L"opcminutesteps", timing.stepsPerMinute);
  return timing;
}

}  // namespace

std::wstring OPCServerHost(const std::wstring& serverText) {
  // A dotted address is used whatever its length ("1.2.3.4" is as valid as "10.1.2.3"); other short
  // texts ("0", missing) mean this machine.
  if (IsValidIPv4(platform::text::WideToUtf8(serverText))) return serverText;
  // The cut goes by length alone: an empty text or one of up to 7 characters gives localhost, one
  // of 8 or more passes unchanged as the host.
  return serverText.size() <= 7 ? std::wstring(L"localhost") : serverText;
}

// Copies the settings as they stand when the engine is built. StoreOPCLiveSettings later hands
// over the security switch, the reconnect times, the main poll sleep and the debug level again; a
// new setting that must change on a running engine has to be added there too.
OPCEngineSettings CZAFTDataLinkManager::MakeOPCEngineSettings(const std::wstring& host) const {
  OPCEngineSettings s;
  s.host = host;
  s.clientThread = m_settings.opcclientthread ? 1 : 0;
  s.mutilCount = m_settings.opcmutilcount;
  s.cmdSleepMs = m_settings.opccmdsleep;
  s.pollSleepS = m_settings.opcpollsleep;
  s.mainPollSleep = m_settings.opcmainpollsleep;
  s.enableSecurity = m_settings.enableSecurity ? 1 : 0;
  s.async20Mode = m_settings.opcasync20mode ? 1 : 0;
  s.async20Interval = m_settings.opcasync20interval;
  s.reconnectMin = m_settings.opcreconnect;
  s.checkReconnectMin = m_settings.opccheckreconnect;
  s.reconnectIgnoreMin = m_settings.opcreconnectignore;
  s.disableCheckQuality = m_settings.disableCheckQuality ? 1 : 0;
  s.updateRate = m_settings.opcupdaterate;
  s.languageId = m_settings.opclanguageid;
  s.multiAdd = m_settings.opcmultiadd;
  s.debug = m_settings.debugopc;
  s.precision = m_settings.precision;
  return s;
}

// Timing and points are set before Start. The engine is returned even when Start fails, with
// started telling the outcome, so that callers can file it either way.
std::shared_ptr<COPCEngine> CZAFTDataLinkManager::StartOPCEngine(const std::vector<DataPointEntry>& points,
                                                                 const std::wstring& host, int index, bool& started) {
  auto engine = std::make_shared<COPCEngine>(this, m_commonAccess, MakeOPCEngineSettings(host));
  engine->SetTiming(ReadOPCTiming());
  engine->SetPointList(points);
  started = engine->Start(index);
  return engine;
}

bool CZAFTDataLinkManager::WaitForOPCEngines(const std::vector<std::shared_ptr<COPCEngine>>& engines,
                                             std::vector<bool>& connected) {
  // One deadline for the whole list, not one per engine: with 3000 ms, if the first engine takes
  // 2900, the second has 100 left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadOPCStartWaitMs());
  auto stopRequested = [this] { return StartStopRequested(); };
  bool all = !engines.empty();
  connected.clear();
  for (const auto& engine : engines) {
    // A null entry stands for an engine whose Start failed; it counts as not connected and costs
    // no waiting time. The wait is kept apart from the folding into all, so a failure does not cut
    // the loop short and connected gets one flag per engine, in the same positions.
    const bool one = engine && engine->WaitStarted(until, stopRequested);
    connected.push_back(one);
    all = all && one;
  }
  return all;
}

std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupOPCPoints(const std::vector<DataPointEntry>& points,
                                                                               const std::wstring& defaultServer,
                                                                               int limit) {
  // The keys outlive the call while the groups do not. Keys left from an earlier run would give
  // positions that the new, still empty groups lack.
  m_opcKeys.clear();
  std::vector<std::vector<DataPointEntry>> groups;
  for (const DataPointEntry& point : points) {
    // Such a point joins no group, so InitOPCEngine gives it neither an engine nor a client index.
    if (point.param3.empty()) continue;
    const std::wstring server = point.param6.empty() ? defaultServer : point.param6;
    const std::size_t index = FindCountedPair(m_opcKeys, server, point.param3, limit);
    if (index == m_opcKeys.size()) {
      // Keys and groups must grow together, since one index serves both. The 1 counts the point
      // that opens the group.
      m_opcKeys.push_back(CountedKeyPair{server, point.param3, 1});
      groups.emplace_back();
    }
    groups[index].push_back(point);
  }
  return groups;
}

// The first point's source type and the number of points choose the layout. The result is true
// only if every engine connected within the start wait; false does not mean that nothing runs,
// because engines that failed stay filed and are still reached by value collection, live settings
// and the stop.
bool CZAFTDataLinkManager::InitOPCEngine() {
  if (m_pointTable == nullptr) return false;
  std::vector<DataPointEntry> points;
  m_pointTable->GetOpcPointList(points);
  if (points.empty()) return false;
  AddLog(L"INFO : Init OPC Engine...\r\n");
  std::wstring serverText;
  if (m_commonAccess != nullptr && m_commonAccess->IsConnected()) {
    serverText = m_commonAccess->ReadUnit01OrInsertZero(L"OPCServerIP");
  }
  serverText = OPCServerHost(serverText);
  // A limit of zero or less becomes 10000, which also keeps the modulo of the chunked layout from
  // dividing by zero.
  const int limit = m_settings.opcclientmaxpoint > 0 ? m_settings.opcclientmaxpoint : 10000;

  if (points.front().sourceType == L"OPC") {
    m_opcMultiEngine = true;
    const std::vector<std::vector<DataPointEntry>> groups = GroupOPCPoints(points, serverText, limit);
    std::vector<std::shared_ptr<COPCEngine>> started;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const int index = static_cast<int>(i);
      const DataPointEntry& first = groups[i].front();
      const std::wstring server = first.param6.empty() ? serverText : first.param6;
      // The index stored in the point table is the engine's key in m_opcEngines; SetOPCValue
      // relies on it to route a write.
      for (const DataPointEntry& point : groups[i]) m_pointTable->SetOPClientIndex(point.name, index);
      bool ok = false;
      m_opcEngines[index] = StartOPCEngine(groups[i], server, index, ok);
      // The null keeps started in step with groups, so connected[i] below speaks of groups[i].
      started.push_back(ok ? m_opcEngines[index] : nullptr);
    }
    std::vector<bool> connected;
    const bool all = WaitForOPCEngines(started, connected);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (connected[i]) continue;
      const DataPointEntry& first = groups[i].front();
      const std::wstring server = first.param6.empty() ? serverText : first.param6;
      AddLog(FormatW(L"ERROR: OPC Engine %d(Mutil:%ls-%ls) Start Failed!\r\n", static_cast<int>(i), server.c_str(),
                     first.param3.c_str()));
    }
    // True when every engine started, in this layout as in the others.
    return all;
  }

  // Exactly limit points still fit one engine. This layout leaves m_opcMultiEngine alone and
  // stores no client indexes.
  if (static_cast<int>(points.size()) <= limit) {
    bool ok = false;
    m_opcEngine = StartOPCEngine(points, serverText, 0, ok);
    std::vector<bool> connected;
    const bool started = WaitForOPCEngines({ok ? m_opcEngine : nullptr}, connected);
    AddLog(started ? L"INFO : OPC Engine Connected Success.\r\n" : L"ERROR: OPC Engine Start Failed!\r\n");
    return started;
  }

  // Chunks of at most limit points; a chunk that fails keeps its engine and the later chunks still
  // get theirs, so that one bad connect does not leave the rest of the points unserved.
  m_opcMultiEngine = true;
  std::vector<std::shared_ptr<COPCEngine>> started;
  std::vector<DataPointEntry> chunk;
  int index = 0;
  auto startChunk = [&] {
    bool ok = false;
    m_opcEngines[index] = StartOPCEngine(chunk, serverText, index, ok);
    started.push_back(ok ? m_opcEngines[index] : nullptr);
    ++index;
    chunk.clear();
  };
  for (std::size_t k = 0; k < points.size(); ++k) {
    // The full chunk is started before the point gets its index, because startChunk advances it.
    // With a limit of 100 and 250 points, chunks 0 and 1 start at k = 100 and k = 200, point 100
    // gets index 1, and the last 50 points start as chunk 2 after the loop.
    if (k > 0 && k % static_cast<std::size_t>(limit) == 0) startChunk();
    m_pointTable->SetOPClientIndex(points[k].name, index);
    chunk.push_back(points[k]);
  }
  if (!chunk.empty()) startChunk();
  std::vector<bool> connected;
  const bool all = WaitForOPCEngines(started, connected);
  for (std::size_t i = 0; i < connected.size(); ++i) {
    if (!connected[i]) AddLog(FormatW(L"ERROR: OPC Engine %d(Mutil) Start Failed!\r\n", static_cast<int>(i)));
  }
  if (all) AddLog(L"INFO : OPC Engine(Mutil) Connected Success.\r\n");
  return all;
}

void CZAFTDataLinkManager::GetOPCValueSets(ValueSet& values) {
  auto collect = [&](COPCEngine& engine) {
    // The enabled marks are brought up to date before the values are read.
    KeepEnabledMarks(engine.PointList());
    OPCValueSet pairs;
    engine.GetValueSet(pairs);
    for (auto& pair : pairs) values.push_back(std::move(pair));
  };
  if (m_opcMultiEngine) {
    for (auto& [index, engine] : m_opcEngines) collect(*engine);
  } else if (m_opcEngine) {
    collect(*m_opcEngine);
  }
}

bool CZAFTDataLinkManager::SetOPCValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  std::shared_ptr<COPCEngine> engine = m_opcEngine;
  if (m_opcMultiEngine) {
    const auto indexed = m_opcEngines.find(point.opcClientIndex);
    // An index without an engine leaves m_opcEngine as the target; if that is null too, the write
    // is refused with false. The value goes on as text, without the number check that Modbus
    // writes make.
    if (indexed != m_opcEngines.end()) engine = indexed->second;
  }
  if (!engine) return false;
  return engine->SetValue(point.name, entry.m_value);
}

void CZAFTDataLinkManager::StoreOPCLiveSettings() {
  // Every engine gets them, also when the points are served by several engines.
  auto store = [this](COPCEngine& engine) {
    engine.SetCheckReconnectMinutes(m_settings.opccheckreconnect);
    engine.SetReconnectMinutes(m_settings.opcreconnect);
    engine.SetReconnectIgnoreMinutes(m_settings.opcreconnectignore);
    engine.SetEnableSecurity(m_settings.enableSecurity ? 1 : 0);
    engine.SetMainPollSleep(m_settings.opcmainpollsleep);
    engine.SetDebug(m_settings.debugopc);
  };
  // Both holders are served without asking m_opcMultiEngine; the one not in use is simply empty.
  if (m_opcEngine) store(*m_opcEngine);
  for (auto& [index, engine] : m_opcEngines) store(*engine);
}

void CZAFTDataLinkManager::ExitOPCEngines() {
  // All are told first, so that their threads give up their bridge work together.
  if (m_opcEngine) m_opcEngine->RequestStop();
  for (auto& [index, engine] : m_opcEngines) engine->RequestStop();
  // Exit comes only after every engine has its stop request; joining the two loops would stop the
  // engines one after another. The engines stay filed afterwards.
  if (m_opcEngine) m_opcEngine->Exit();
  for (auto& [index, engine] : m_opcEngines) engine->Exit();
}
