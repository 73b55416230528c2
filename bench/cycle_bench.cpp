// One full input cycle of the data engine (DataEngineCore with its data-link manager, 10,000 and
// 50,000 virtual points, message-queue mode) against a minimal loop that does the same SQL, Redis
// and publish work, measured in turns in the same run:
//  - all changed: every value differs from the last cycle. The cycle collects, detects, upserts
//    into realtimedata_input (statements of 10,000 rows), queues the rtdata_pv package and writes
//    realtime_data and realtime_data_update_time. The minimal loop builds and sends the same
//    statements (escaped), queues the same package on a publisher of its own and sets the same
//    Redis keys. Target: ratio at most 1.2 for 50,000 points.
//  - none changed: nothing reaches MySQL, yet realtime_data still carries every point. Compared
//    with a minimal loop doing the same Redis work. Target: ratio at most 1.5 for 50,000 points.
//  - collection and change detection alone: the none-changed cycle with the local Redis detached.
//    Target: under 5 ms for 50,000 points.
// Needs the servers of scripts/services.sh (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER,
// QOR_ADMIN_PASSWORD, QOR_REDIS_HOST, QOR_REDIS_PORT, QOR_REDIS_PASSWORD, QOR_BROKER_HOST,
// QOR_BROKER_PORT, QOR_BROKER_USER, QOR_BROKER_PASSWORD or their defaults). The second Redis
// server (deep_logic_redis_address) is not configured.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mysql_bench_support.h"
#include "bench/ratio_reporter.h"
#include "common/db/schema/schema_manager.h"
#include "common/db/values_package.h"
#include "common/point/data_point_manager.h"
#include "common/point/memory_link.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "common/mq/styled_json.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using benchdb::Env;
using benchdb::OpenMysql;
using benchdb::Run;

constexpr double kAllChangedTarget = 1.2;
constexpr double kNoneChangedTarget = 1.5;
constexpr double kDetectionTargetMs = 5.0;
constexpr int kBatchLimit = 10'000;
// Value sets: call c of either side writes set c % 4. The two sides alternate with the order of
// each pair switching, so a side's calls are 1 or 3 apart: every call changes every row, for the
// table and for the manager's last values alike.
constexpr int kValueSets = 4;
constexpr char kDatabasePrefix[] = "qorbench_cycle_";
constexpr char kRealtimeDataKey[] = "realtime_data";
constexpr char kUpdateTimeKey[] = "realtime_data_update_time";
constexpr char kUpsertTail[] = " ON DUPLICATE KEY UPDATE time = VALUES(time), pointvalue = VALUES(pointvalue);";

struct Servers {
  std::string mysqlHost = Env("QOR_MYSQL_HOST", "127.0.0.1");
  int mysqlPort = std::atoi(Env("QOR_MYSQL_PORT", "3306").c_str());
  std::string adminUser = Env("QOR_ADMIN_USER", "root");
  std::string adminPassword = Env("QOR_ADMIN_PASSWORD", "KTW.lumo-1987");
  std::string redisHost = Env("QOR_REDIS_HOST", "127.0.0.1");
  int redisPort = std::atoi(Env("QOR_REDIS_PORT", "6379").c_str());
  std::string redisPassword = Env("QOR_REDIS_PASSWORD", "");
  std::string brokerHost = Env("QOR_BROKER_HOST", "127.0.0.1");
  int brokerPort = std::atoi(Env("QOR_BROKER_PORT", "5672").c_str());
  std::string brokerUser = Env("QOR_BROKER_USER", "plonk");
  std::string brokerPassword = Env("QOR_BROKER_PASSWORD", "plonk");
};

const Servers& TestServers() {
  static const Servers servers;
  return servers;
}

std::string Database(int points) { return kDatabasePrefix + std::to_string(points); }
std::string PointName(int i) { return platform::text::Format("AHU_%05d_SupplyTemp", i); }
std::string PointValue(int set, int i) { return platform::text::Format("%d.%02d", 15 + i % 20, set * 10 + i % 7); }

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

redisContext* OpenRedis() {
  const Servers& s = TestServers();
  redisContext* context = redisConnect(s.redisHost.c_str(), s.redisPort);
  if (!context || context->err) {
    std::fprintf(stderr, "Redis not reachable\n");
    if (context) redisFree(context);
    return nullptr;
  }
  if (!s.redisPassword.empty()) freeReplyObject(redisCommand(context, "AUTH %s", s.redisPassword.c_str()));
  return context;
}

bool RedisSet(redisContext* context, const std::string& key, const std::string& value) {
  auto* reply = static_cast<redisReply*>(
      redisCommand(context, "SET %b %b", key.data(), key.size(), value.data(), value.size()));
  const bool ok = reply && reply->type != REDIS_REPLY_ERROR;
  if (reply) freeReplyObject(reply);
  return ok;
}

// A running core on a database of its own with `points` virtual points, in message-queue mode.
struct CoreRig {
  std::unique_ptr<DataEngineCore> core;
  std::vector<std::wstring> names;
  // Value sets: wide for the virtual points, UTF-8 for the minimal loop.
  std::vector<std::vector<std::wstring>> wideValues;
  std::vector<std::vector<std::string>> values;
  std::vector<std::string> utf8Names;
  int call = 0;  // calls of either side; the value set of a call is call % kValueSets

  CZAFTDataLinkManager& Manager() { return *core->GetDataLinkManager(); }
  // Gives every virtual point the values of set (not timed).
  void SetValues(int set) {
    CMemoryLink* store = Manager().GetMemoryLink();
    for (size_t i = 0; i < names.size(); ++i) store->SetValue(names[i], wideValues[static_cast<size_t>(set)][i]);
  }
};

std::string g_folder;
std::map<int, std::unique_ptr<CoreRig>> g_rigs;
bool g_accountsExisted = true;

bool BuildDatabase(const std::string& database) {
  MYSQL* mysql = OpenMysql(nullptr);
  if (!mysql) return false;
  const bool dropped = Run(mysql, "drop database if exists " + database);
  mysql_close(mysql);
  if (!dropped) return false;
  const Servers& s = TestServers();
  CSchemaManager schema(SchemaConnection::FromInstallSettings(s.mysqlHost, s.mysqlPort));
  schema.SetYearlyDatabase(database);
  const std::wstring name = platform::text::Utf8ToWide(database);
  schema.CreateDatabase(name);
  schema.UpgradeDatabaseTo24(name);
  schema.UpdateDatabaseSchema(name);
  return schema.IsDatabaseExist(name);
}

bool WriteProject(const std::string& path, const std::string& database, int points) {
  const Servers& s = TestServers();
  std::error_code error;
  std::filesystem::remove(path, error);
  CSqliteAcess file(path, settings::Install().projectKey);
  if (!file.GetOpenState()) return false;
  std::string sql =
      "CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER, ScreenHeight INTEGER, "
      "Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT, DBName TEXT, UserName TEXT, Value1 INTEGER, "
      "Value2 INTEGER, Value3 INTEGER, ServerHost TEXT, port INTEGER);"
      "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, highhigh DOUBLE, "
      "low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, Param28 TEXT, Param29 TEXT, Param30 TEXT";
  for (int n = 1; n <= 10; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ");";
  if (file.SqlExe(sql) != 0) return false;
  file.BeginTransaction();
  file.SqlExe("INSERT INTO project_config (HostIP, DBName, port) VALUES ('" + s.mysqlHost + "', '" + database + "', " +
              std::to_string(s.mysqlPort) + ");");
  for (int i = 0; i < points; ++i) {
    file.SqlExe("INSERT INTO list_point (id, name, SourceType, Param2) VALUES (" + std::to_string(i + 1) + ", '" +
                PointName(i) + "', 'vpoint', 'VT_BSTR');");
  }
  return file.CommitTransaction() == 0;
}

// The core of `points` points, started as the start-up code starts it (created on first use).
CoreRig* Rig(int points) {
  auto& rig = g_rigs[points];
  if (rig) return rig->core ? rig.get() : nullptr;
  rig = std::make_unique<CoreRig>();
  const std::string database = Database(points);
  const std::string project = g_folder + "/cycle_" + std::to_string(points) + ".s3db";
  if (!BuildDatabase(database) || !WriteProject(project, database, points)) return nullptr;

  auto core = std::make_unique<DataEngineCore>(platform::text::Utf8ToWide(project));
  core->SetSiteMode(1);
  core->Init(CoreManagerSettings{});
  if (!core->ConnectDatabases()) return nullptr;
  core->GetPointManager()->Init({});
  if (core->GetPointManager()->GetAllPointCount() != points || !core->InitEngine()) return nullptr;
  core->StartMessageQueue();

  for (int i = 0; i < points; ++i) {
    rig->names.push_back(platform::text::Utf8ToWide(PointName(i)));
    rig->utf8Names.push_back(PointName(i));
  }
  rig->values.resize(kValueSets);
  rig->wideValues.resize(kValueSets);
  for (int set = 0; set < kValueSets; ++set) {
    for (int i = 0; i < points; ++i) {
      rig->values[static_cast<size_t>(set)].push_back(PointValue(set, i));
      rig->wideValues[static_cast<size_t>(set)].push_back(platform::text::Utf8ToWide(PointValue(set, i)));
    }
  }
  rig->core = std::move(core);
  // A first cycle untimed: the manager's last values are then known.
  rig->SetValues(kValueSets - 1);
  rig->Manager().UpdateInputTable();
  return rig.get();
}

// The minimal loop's own connections and publisher.
struct MinimalLoop {
  MYSQL* mysql = nullptr;
  redisContext* redis = nullptr;
  std::unique_ptr<CRabbitMQPublisher> publisher;
  std::string table;

  explicit MinimalLoop(const std::string& database) {
    mysql = OpenMysql(database.c_str());
    redis = OpenRedis();
    publisher = std::make_unique<CRabbitMQPublisher>(BrokerSettings::FromInstall());
    publisher->Start();
    table = "`" + database + "`.`realtimedata_input`";
  }
  ~MinimalLoop() {
    publisher.reset();
    if (mysql) mysql_close(mysql);
    if (redis) redisFree(redis);
  }
  bool Ready() const { return mysql && redis; }

  void Redis(const std::vector<std::string>& names, const std::vector<std::string>& values, const std::string& time) {
    Zaftdatalink::CValuesPackage package;
    package.Reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) package.Set(names[i], values[i]);
    RedisSet(redis, kRealtimeDataKey, package.StyledJson());
    const styled_json::Member member{"time", time};
    RedisSet(redis, kUpdateTimeKey, styled_json::Object({&member, 1}));
  }

  // Upsert of every row (escaped, statements of kBatchLimit rows), the values package, Redis.
  bool AllChanged(const std::vector<std::string>& names, const std::vector<std::string>& values) {
    const std::string time = SystemTimeToText(platform::time::LocalNow());
    const std::string head = "insert into " + table + "(time,pointname,pointvalue) values";
    std::string sql = head;
    std::string escaped;
    Zaftdatalink::CValuesPackage package;
    package.Reserve(names.size());
    bool ok = true;
    for (size_t i = 0; i < names.size(); ++i) {
      sql += "('" + time + "','";
      escaped.resize(names[i].size() * 2 + 1);
      escaped.resize(mysql_real_escape_string(mysql, escaped.data(), names[i].data(), names[i].size()));
      sql += escaped;
      sql += "', '";
      escaped.resize(values[i].size() * 2 + 1);
      escaped.resize(mysql_real_escape_string(mysql, escaped.data(), values[i].data(), values[i].size()));
      sql += escaped;
      sql += "'),";
      package.Set(names[i], values[i]);
      if ((i + 1) % kBatchLimit == 0 || i + 1 == names.size()) {
        sql.pop_back();
        sql += kUpsertTail;
        ok = mysql_real_query(mysql, sql.data(), sql.size()) == 0 && ok;
        sql = head;
      }
    }
    publisher->AddPackage("rtdata_pv", package.StyledJson(), "", "", "", "");
    Redis(names, values, time);
    return ok;
  }
};

struct Timing {
  double minimalMs = 0.0;
  double oursMs = 0.0;
};

// ours and minimal timed in turns, the order alternating every iteration, so that the drift of the
// servers stays out of the ratio.
template <class Ours, class Minimal>
Timing Paired(benchmark::State& state, Ours ours, Minimal minimal) {
  Timing timing;
  bool minimalFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runMinimal = (side == 0) == minimalFirst;
      if (runMinimal) {
        timing.minimalMs += minimal();
      } else {
        timing.oursMs += ours();
      }
    }
    minimalFirst = !minimalFirst;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["minimal_ms"] = timing.minimalMs / n;
  state.counters["ours_ms"] = timing.oursMs / n;
  state.counters["ratio"] = timing.oursMs / timing.minimalMs;
  return timing;
}

void BM_CycleAllChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  MinimalLoop minimal(Database(points));
  if (!rig || !minimal.Ready()) {
    state.SkipWithError("core or servers not ready");
    return;
  }
  Paired(
      state,
      [&] {
        rig->SetValues(rig->call++ % kValueSets);
        const auto start = std::chrono::steady_clock::now();
        if (!rig->Manager().UpdateInputTable()) state.SkipWithError("cycle failed");
        return MsSince(start);
      },
      [&] {
        const auto& values = rig->values[static_cast<size_t>(rig->call++ % kValueSets)];
        const auto start = std::chrono::steady_clock::now();
        if (!minimal.AllChanged(rig->utf8Names, values)) state.SkipWithError("minimal upsert failed");
        return MsSince(start);
      });
}

void BM_CycleNoneChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  MinimalLoop minimal(Database(points));
  if (!rig || !minimal.Ready()) {
    state.SkipWithError("core or servers not ready");
    return;
  }
  // The values the manager recorded last stay as they are.
  rig->Manager().UpdateInputTable();
  std::vector<std::string> names;
  std::vector<std::string> current;
  {
    CZAFTDataLinkManager::Entries latest;
    rig->Manager().CopyLatestValues(latest);
    for (const auto& entry : latest) {
      names.push_back(entry.m_name);
      current.push_back(platform::text::WideToUtf8(entry.m_value));
    }
  }
  Paired(
      state,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (!rig->Manager().UpdateInputTable()) state.SkipWithError("cycle failed");
        return MsSince(start);
      },
      [&] {
        const auto start = std::chrono::steady_clock::now();
        minimal.Redis(names, current, SystemTimeToText(platform::time::LocalNow()));
        return MsSince(start);
      });
}

// Collection and change detection: the none-changed cycle with the local Redis detached (a closed
// port; the client does not try again within 60 s), so nothing leaves the process.
void BM_DetectionNoneChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core not ready");
    return;
  }
  RedisManager& redis = rig->Manager().GetLocalRedis();
  redis.Init(L"127.0.0.1", 1);
  rig->Manager().UpdateInputTable();
  double totalMs = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig->Manager().UpdateInputTable();
    totalMs += MsSince(start);
  }
  redis.Init(platform::text::Utf8ToWide(TestServers().redisHost), TestServers().redisPort);
  state.counters["ours_ms"] = totalMs / static_cast<double>(state.iterations());
}

// The share of the virtual-point store in it: one value set of every point.
void BM_CollectVirtualPoints(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core not ready");
    return;
  }
  CZAFTDataLinkManager::ValueSet values;
  double totalMs = 0.0;
  for (auto _ : state) {
    values.clear();
    const auto start = std::chrono::steady_clock::now();
    rig->Manager().GetMemoryLink()->GetValueSets(values);
    totalMs += MsSince(start);
  }
  state.counters["ours_ms"] = totalMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CycleAllChanged)->Arg(10'000)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleAllChanged)->Arg(50'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleNoneChanged)->Arg(10'000)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleNoneChanged)->Arg(50'000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectionNoneChanged)->Arg(10'000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectionNoneChanged)->Arg(50'000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectVirtualPoints)->Arg(50'000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

using benchreport::Result;

void SetUpProcess() {
  g_folder = (std::filesystem::temp_directory_path() / "qorbench_cycle").string();
  std::error_code error;
  std::filesystem::remove_all(g_folder, error);
  std::filesystem::create_directories(g_folder, error);
  platform::files::SetProgramFolderForTesting(g_folder);
  const Servers& s = TestServers();
  settings::InstallSettings install;
  install.adminUser = s.adminUser;
  install.adminPassword = s.adminPassword;
  install.redisHost = s.redisHost;
  install.redisPort = s.redisPort;
  install.redisPassword = s.redisPassword;
  install.brokerHost = s.brokerHost;
  install.brokerPort = s.brokerPort;
  install.brokerUser = s.brokerUser;
  install.brokerPassword = s.brokerPassword;
  settings::SetInstallSettingsForTesting(install);
  // The cycle prints its lines on the console; they would bury the results.
  platform::console::SetEnabled(false);
  if (MYSQL* mysql = OpenMysql(nullptr)) {
    if (mysql_query(mysql, "select count(*) from mysql.user where user = 'qorcore'") == 0) {
      if (MYSQL_RES* result = mysql_store_result(mysql)) {
        MYSQL_ROW row = mysql_fetch_row(result);
        g_accountsExisted = row && row[0] && std::string(row[0]) != "0";
        mysql_free_result(result);
      }
    }
    mysql_close(mysql);
  }
}

void TearDownProcess() {
  for (auto& [points, rig] : g_rigs) {
    if (!rig || !rig->core) continue;
    rig->core->StopThreads();
    rig->core->ExitEngine();
    rig->core.reset();
  }
  if (MYSQL* mysql = OpenMysql(nullptr)) {
    for (const auto& [points, rig] : g_rigs) Run(mysql, "drop database if exists " + Database(points));
    if (!g_accountsExisted) {
      for (const char* user : {"qorpysite", "qorpysite01", "qorpysite02", "qorcore", "qorlogic", "qortask", "qorjobs"}) {
        for (const char* host : {"%", "localhost"}) {
          Run(mysql, std::string("drop user if exists '") + user + "'@'" + host + "'");
        }
      }
    }
    mysql_close(mysql);
  }
  platform::console::SetEnabled(true);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUpProcess();
  benchreport::CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  TearDownProcess();

  std::printf("\n");
  bool met = true;
  for (const int points : {10'000, 50'000}) {
    const Result all = reporter.Get("BM_CycleAllChanged", points);
    const Result none = reporter.Get("BM_CycleNoneChanged", points);
    const Result detection = reporter.Get("BM_DetectionNoneChanged", points);
    const bool judged = points == 50'000;
    const bool allMet = all.ratio > 0.0 && all.ratio <= kAllChangedTarget;
    const bool noneMet = none.ratio > 0.0 && none.ratio <= kNoneChangedTarget;
    const bool detectionMet = detection.oursMs > 0.0 && detection.oursMs < kDetectionTargetMs;
    std::printf("%d points, all changed: cycle %.1f ms, minimal loop %.1f ms, ratio %.2f%s\n", points, all.oursMs,
                all.minimalMs, all.ratio,
                judged ? (allMet ? " (target 1.2: met)" : " (target 1.2: MISSED)") : "");
    std::printf("%d points, none changed: cycle %.1f ms, minimal Redis loop %.1f ms, ratio %.2f%s\n", points,
                none.oursMs, none.minimalMs, none.ratio,
                judged ? (noneMet ? " (target 1.5: met)" : " (target 1.5: MISSED)") : "");
    std::printf("%d points, none changed, collection and change detection: %.2f ms%s\n", points, detection.oursMs,
                judged ? (detectionMet ? " (target 5 ms: met)" : " (target 5 ms: MISSED)") : "");
    if (judged) met = allMet && noneMet && detectionMet;
  }
  std::printf("  of which the virtual-point store's value set of 50000 points: %.2f ms\n",
              reporter.Get("BM_CollectVirtualPoints", 50'000).oursMs);
  benchmark::Shutdown();
  return met ? 0 : 1;
}
