// The database point sources of CZAFTDataLinkManager (MySQL, SQLite, SQL Server): grouping, creation of one
// engine per group, their value sets, the write forwarders and the stop.
#include <string>
#include <vector>

#include "common/settings/install_settings.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/engines/db_engines.h"
#include "dataengine/core/engines/group_lookups.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

// Splits the points of three database kinds into groups by a pair of parameters and runs one
// engine with its own driver for each group. CreateDatabaseEngines fetches the point lists; the
// Init methods group them, set up and start the drivers and file the engines in a map under the
// same pair. A write takes the way back: point name, pair, engine, driver. Grouping, filing and
// lookup must therefore use the same two parameters, or a write finds no engine. An engine whose
// driver does not start is logged and filed all the same.
bool SetMysqlEngineValue(CMysqlEngine& engine, const std::wstring& name, const std::wstring& value) {
  return engine.driver && engine.driver->SetValue(std::wstring(name), std::wstring(value));
}

// False without a driver, otherwise the driver's own answer. Name and value are handed over as
// fresh copies, so the caller's strings stay as they are.
bool SetSqlServerEngineValue(CSqlServerEngine& engine, const std::wstring& name, const std::wstring& value) {
  return engine.driver && engine.driver->SetValue(std::wstring(name), std::wstring(value));
}

bool SetSqliteEngineValue(CSqliteEngine& engine, const std::wstring& name, const std::wstring& value) {
  return engine.driver && engine.driver->SetValue(std::wstring(name), std::wstring(value));
}

namespace {

// The engines' periods, which tests shorten in section [testperiods] of qorcore.ini: dbvaluems (the
// read cycle of MySQL and SQL Server, 6000), dbpointms (the copy step of all three, 2000),
// mysqlreconnectms (60000), sqlservercheckms (6000), sqlitesecondms (the one-second pauses of the
// SQLite read interval, 1000). A missing key or one of 0 or less keeps the engine's default.
struct DbEnginePeriods {
  int valueMs = 0;
  int pointMs = 0;
  int mysqlReconnectMs = 0;
  int sqlServerCheckMs = 0;
  int sqliteSecondMs = 0;
  // Or(250, 6000) gives 250; Or(0, 6000) and Or(-5, 6000) both give 6000.
  static int Or(int value, int defaultValue) { return value > 0 ? value : defaultValue; }
};

// Runs anew in each Init method, so a changed file counts for engines created afterwards, not for
// those already set up.
DbEnginePeriods ReadDbEnginePeriods() {
  const std::string ini = settings::CoreIniPath();
  const auto read = [&ini](const wchar_t* key) {
    // The fallback of 0 for a missing key is what Or later turns into the driver's constant.
    return platform::ini::GetPrivateProfileInt(L"testperiods", key, 0, ini);
  };
  DbEnginePeriods p;
  p.valueMs = read(L"dbvaluems");
  p.pointMs = read(L"dbpointms");
  p.mysqlReconnectMs = read(L"mysqlreconnectms");
  p.sqlServerCheckMs = read(L"sqlservercheckms");
  p.sqliteSecondMs = read(L"sqlitesecondms");
  return p;
}

// Groups by a pair of parameters (both non-empty), in the order of first appearance.
std::vector<std::vector<DataPointEntry>> GroupByPair(std::vector<DataPointEntry> points, int first, int second,
                                                     std::vector<std::pair<std::wstring, std::wstring>>& keys) {
  // Old keys must go, because an index found in keys is used directly as an index into the new
  // groups.
  keys.clear();
  std::vector<std::vector<DataPointEntry>> groups;
  for (DataPointEntry& point : points) {
    // Both parameters are copied out before the point is moved into its group.
    const std::wstring a = point.GetParam(first);
    const std::wstring b = point.GetParam(second);
    // Points lacking either parameter belong to no engine and are dropped without a log line.
    if (a.empty() || b.empty()) continue;
    // A result equal to the size means a new pair. The pairs (h1, a), (h1, b), (h1, a) give 0, 1,
    // 0, so the first group ends with two points.
    const std::size_t index = FindPair(keys, a, b);
    if (index == keys.size()) {
      keys.emplace_back(a, b);
      groups.emplace_back();
    }
    groups[index].push_back(std::move(point));
  }
  return groups;
}

}  // namespace

// The numbers 3 and 8 have to agree with param3 and param8, from which InitMysqlEngines builds the
// map key and SetMysqlValue its lookup.
std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupMysqlPoints(std::vector<DataPointEntry> points) {
  return GroupByPair(std::move(points), 3, 8, m_mysqlKeys);
}

// SQLite groups by parameters 1 and 3, the file path and the table, so two tables of one file get
// two engines.
std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupSqlitePoints(std::vector<DataPointEntry> points) {
  return GroupByPair(std::move(points), 1, 3, m_sqliteKeys);
}

// The same parameters as for MySQL, but a key list of its own, so the two kinds do not mix.
std::vector<std::vector<DataPointEntry>> CZAFTDataLinkManager::GroupSqlServerPoints(
    std::vector<DataPointEntry> points) {
  return GroupByPair(std::move(points), 3, 8, m_sqlServerKeys);
}

// True as soon as the input held a point, even if grouping dropped them all or a driver failed to
// start; only the log tells these cases apart.
bool CZAFTDataLinkManager::InitSqlServerEngines(std::vector<DataPointEntry> points) {
  if (points.empty()) return false;
  const DbEnginePeriods periods = ReadDbEnginePeriods();
  int index = 0;
  // The returned groups live until the loop ends, which keeps the reference to each group valid in
  // the body.
  for (const std::vector<DataPointEntry>& group : GroupSqlServerPoints(std::move(points))) {
    auto engine = std::make_shared<CSqlServerEngine>();
    // The groups vanish after the loop, so the engine keeps its own copy, and the driver is given
    // that copy further down.
    engine->points = group;
    engine->logSession = m_logAccess;
    // Numbers the engines of this kind from 0 in the order in which their pairs first appeared;
    // MySQL and SQLite count separately.
    engine->driver->SetIndex(index++);
    const auto key = std::make_pair(group.front().param3, group.front().param8);
    // Called on every start, not just in tests: without entries in the ini file it passes the
    // driver's own constants. It comes before Init, like the rest of the setup.
    engine->driver->SetPeriodsForTesting(DbEnginePeriods::Or(periods.valueMs, CSqlServerCtrl::kValuePeriodMs),
                                         DbEnginePeriods::Or(periods.pointMs, CSqlServerCtrl::kPointPeriodMs),
                                         DbEnginePeriods::Or(periods.sqlServerCheckMs, CSqlServerCtrl::kCheckPeriodMs));
    engine->driver->SetPointList(engine->points);
    engine->driver->SetLogSession(m_logAccess);
    if (!engine->driver->Init()) {
      AddLog(L"ERROR: Init SqlServer Engine(" + key.first + key.second + L") Failed.\r\n");
    }
    m_sqlServerEngines[key] = std::move(engine);
  }
  return true;
}

// Both parts must match exactly. The map stays the owner of the engine returned; null means that
// no group had this pair.
CSqlServerEngine* CZAFTDataLinkManager::FindSqlServerEngine(const std::wstring& server,
                                                            const std::wstring& database) const {
  const auto found = m_sqlServerEngines.find({server, database});
  return found == m_sqlServerEngines.end() ? nullptr : found->second.get();
}

void CZAFTDataLinkManager::GetSqlServerValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_sqlServerEngines) engine->driver->GetValueSet(values);
}

// The point supplies server and database for the lookup. The driver knows points by wide names, so
// the UTF-8 entry name is converted, while the value is wide already.
bool CZAFTDataLinkManager::SetSqlServerValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  CSqlServerEngine* engine = FindSqlServerEngine(point.param3, point.param8);
  if (!engine) return false;
  return SetSqlServerEngineValue(*engine, platform::text::Utf8ToWide(entry.m_name), entry.m_value);
}

// Follows the same steps as InitSqlServerEngines; the third period is the reconnect time here
// instead of the check time.
bool CZAFTDataLinkManager::InitMysqlEngines(std::vector<DataPointEntry> points) {
  if (points.empty()) return false;
  const DbEnginePeriods periods = ReadDbEnginePeriods();
  int index = 0;
  for (const std::vector<DataPointEntry>& group : GroupMysqlPoints(std::move(points))) {
    auto engine = std::make_shared<CMysqlEngine>();
    engine->points = group;
    engine->logSession = m_logAccess;
    engine->driver->SetIndex(index++);
    const auto key = std::make_pair(group.front().param3, group.front().param8);
    engine->driver->SetPeriodsForTesting(DbEnginePeriods::Or(periods.valueMs, CMysqlCtrl::kValuePeriodMs),
                                         DbEnginePeriods::Or(periods.pointMs, CMysqlCtrl::kPointPeriodMs),
                                         DbEnginePeriods::Or(periods.mysqlReconnectMs, CMysqlCtrl::kReconnectPeriodMs));
    engine->driver->SetPointList(engine->points);
    engine->driver->SetLogSession(m_logAccess);
    if (!engine->driver->Init()) {
      AddLog(L"ERROR: Init Mysql Engine(" + key.first + key.second + L") Failed.\r\n");
    }
    m_mysqlEngines[key] = std::move(engine);
  }
  return true;
}

// Same result rule as the other two kinds: false for an empty input only.
bool CZAFTDataLinkManager::InitSqliteEngines(std::vector<DataPointEntry> points) {
  if (points.empty()) return false;
  const DbEnginePeriods periods = ReadDbEnginePeriods();
  int index = 0;
  for (const std::vector<DataPointEntry>& group : GroupSqlitePoints(std::move(points))) {
    auto engine = std::make_shared<CSqliteEngine>();
    engine->points = group;
    engine->logSession = m_logAccess;
    engine->driver->SetIndex(index++);
    // Named by path and table; the file key is never part of a name.
    const auto key = std::make_pair(group.front().param1, group.front().param3);
    // Takes two periods only, so dbvaluems has no effect on SQLite. With sqlitesecondms=100 and no
    // dbpointms, the pause step is 100 ms and the copy step stays at kPointMs.
    engine->driver->SetPeriodsForTesting(DbEnginePeriods::Or(periods.sqliteSecondMs, CSqliteCtrl::kSecondMs),
                                         DbEnginePeriods::Or(periods.pointMs, CSqliteCtrl::kPointMs));
    engine->driver->SetPointList(engine->points);
    engine->driver->SetLogSession(m_logAccess);
    if (!engine->driver->Init()) {
      AddLog(L"ERROR: Init Sqlite Engine(" + key.first + L", " + key.second + L") Failed.\r\n");
    }
    m_sqliteEngines[key] = std::move(engine);
  }
  return true;
}

// The kinds are handled one after another and independently: a kind without points is skipped
// without a log line, and a failed start in one does not keep the next from being created.
void CZAFTDataLinkManager::CreateDatabaseEngines() {
  std::vector<DataPointEntry> points;
  m_pointTable->GetMysqlPointList(points);
  if (!points.empty()) {
    AddLog(L"INFO : Init MySQL-Data Engine...\r\n");
    InitMysqlEngines(std::move(points));
  }
  // The vector is used again, perhaps after its contents were moved away; clearing it hands the
  // next getter an empty list whichever way the branch above went.
  points.clear();
  m_pointTable->GetSqlServerPointList(points);
  if (!points.empty()) {
    AddLog(L"INFO : Init SqlServer-Data Engine...\r\n");
    InitSqlServerEngines(std::move(points));
  }
  points.clear();
  m_pointTable->GetSqlitePointList(points);
  if (!points.empty()) {
    AddLog(L"INFO : Init Sqlite-Data Engine...\r\n");
    InitSqliteEngines(std::move(points));
  }
}

CMysqlEngine* CZAFTDataLinkManager::FindMysqlEngine(const std::wstring& host, const std::wstring& database) const {
  const auto found = m_mysqlEngines.find({host, database});
  return found == m_mysqlEngines.end() ? nullptr : found->second.get();
}

// Takes path and table in the order of the filed key; swapped arguments would find nothing.
CSqliteEngine* CZAFTDataLinkManager::FindSqliteEngine(const std::wstring& path, const std::wstring& table) const {
  const auto found = m_sqliteEngines.find({path, table});
  return found == m_sqliteEngines.end() ? nullptr : found->second.get();
}

void CZAFTDataLinkManager::GetMysqlValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_mysqlEngines) engine->driver->GetValueSet(values);
}

void CZAFTDataLinkManager::GetSqliteValueSets(ValueSet& values) {
  for (auto& [key, engine] : m_sqliteEngines) engine->driver->GetValueSet(values);
}

// False when no engine has the point's host and database, or when the forwarder reports failure.
bool CZAFTDataLinkManager::SetMysqlValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  CMysqlEngine* engine = FindMysqlEngine(point.param3, point.param8);
  if (!engine) return false;
  return SetMysqlEngineValue(*engine, platform::text::Utf8ToWide(entry.m_name), entry.m_value);
}

// Finds the engine by param1 and param3, where the other two kinds use param3 and param8.
bool CZAFTDataLinkManager::SetSqliteValue(Zaftdatalink::CRealTimeDataEntry entry) {
  const DataPointEntry point = FindPoint(entry.m_name);
  CSqliteEngine* engine = FindSqliteEngine(point.param1, point.param3);
  if (!engine) return false;
  return SetSqliteEngineValue(*engine, platform::text::Utf8ToWide(entry.m_name), entry.m_value);
}

// Stops the drivers but empties no map; the engines remain until the manager's destructor clears
// them.
void CZAFTDataLinkManager::ExitDatabaseEngines() {
  // Every MySQL source is told first, so that sources whose hosts stopped answering end together.
  for (auto& [key, engine] : m_mysqlEngines) engine->driver->RequestExit();
  for (auto& [key, engine] : m_mysqlEngines) engine->driver->Exit();
  // SQL Server and SQLite drivers get no request ahead of time; they are stopped one by one.
  for (auto& [key, engine] : m_sqlServerEngines) engine->driver->Exit();
  for (auto& [key, engine] : m_sqliteEngines) engine->driver->Exit();
}
