// One full input cycle of the data engine (DataEngineCore with its data-link manager, 10,000 and
// 50,000 virtual points, message-queue mode) against a floor: a minimal loop written here with the
// MySQL C API, hiredis and rabbitmq-c alone that does the same useful work (compares every value
// with the one it wrote last, upserts the changed rows, queues the values package of the changed
// points for its publishing thread, keeps the minimum and maximum of the changed numbers, builds
// the realtime_data text of every point and sets it and realtime_data_update_time), measured in
// turns in the same run:
//  - all changed: every value differs from the last cycle (statements of 10,000 rows). Target:
//    ratio at most 1.15 for 50,000 points.
//  - none changed: nothing reaches MySQL, yet realtime_data still carries every point; the floor
//    keeps that text from the cycle that last changed a value and sends it with writev.
//    Target: ratio at most 1.0 for 50,000 points.
//  - collection and change detection alone: the none-changed cycle with the local Redis detached.
//    Target: under 2 ms for 50,000 points.
//  - one in a hundred changed (100,000 and 1,000,000 points): each cycle a different hundredth of
//    the points takes a new value of the same length. Target: a cycle of 1,000,000 points within
//    250 ms, half the engine's 500 ms cycle interval. The floor builds and sets the whole text.
// The line "of which" times the virtual-point store's part of the detection as the cycle runs it:
// the visit of every listed cell under the store's lock, its change count compared with the one
// taken last, and the text copied of a cell that changed.
// Each figure is the minimum and the median of the repetitions; the ratio is of the medians.
// Needs the servers of scripts/services.sh (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER,
// QOR_ADMIN_PASSWORD, QOR_REDIS_HOST, QOR_REDIS_PORT, QOR_REDIS_PASSWORD, QOR_BROKER_HOST,
// QOR_BROKER_PORT, QOR_BROKER_USER, QOR_BROKER_PASSWORD or their defaults). The second Redis
// server (deep_logic_redis_address) is not configured. What it shares with others is left as it was
// found: the application accounts the schema build grants and the qorlog database it creates
// (bench/mysql_bench_support.h), the Redis keys realtime_data and realtime_data_update_time (saved
// and put back), and the rtdata_pv queue the core publishes into (its name is fixed; the benchmark
// runs only while nobody consumes it, and afterwards deletes it when it did not exist and empties
// it when it was empty). The floor uses keys and a queue of its own. Run it under the lock of the
// live tests:
// flock /tmp/qor-live.lock build/bench/cycle_bench
#include <amqp.h>
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <sys/uio.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/broker_bench_support.h"
#include "bench/floor_json.h"
#include "bench/mysql_bench_support.h"
#include "bench/ratio_reporter.h"
#include "bench/redis_bench_support.h"
#include "common/db/schema/schema_manager.h"
#include "common/point/data_point_manager.h"
#include "common/point/memory_link.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace {

using benchdb::Env;
using benchdb::OpenMysql;
using benchdb::Run;

constexpr double kAllChangedTarget = 1.15;
constexpr double kNoneChangedTarget = 1.0;
constexpr double kDetectionTargetMs = 2.0;
constexpr double kSomeChangedTargetMs = 250.0;
constexpr int kBatchLimit = 10'000;
// Value sets: call c of either side writes set c % 4. The two sides alternate with the order of
// each pair switching, so a side's calls are 1 or 3 apart: every call changes every row, for the
// table and for the manager's last values alike.
constexpr int kValueSets = 4;
constexpr char kDatabasePrefix[] = "qorbench_cycle_";
// The keys and the queue the core uses (fixed in the program), and the floor's own.
constexpr char kRealtimeDataKey[] = "realtime_data";
constexpr char kUpdateTimeKey[] = "realtime_data_update_time";
constexpr char kValuesQueue[] = "rtdata_pv";
constexpr char kFloorRealtimeDataKey[] = "qorbench_cycle:realtime_data";
constexpr char kFloorUpdateTimeKey[] = "qorbench_cycle:realtime_data_update_time";
constexpr char kFloorQueue[] = "qorbench_cycle_pv";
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

using benchreport::MsSince;

redisContext* OpenRedis() {
  const Servers& s = TestServers();
  redisContext* context = redisConnectWithTimeout(s.redisHost.c_str(), s.redisPort, timeval{2, 0});
  if (!context || context->err) {
    std::fprintf(stderr, "Redis not reachable\n");
    if (context) redisFree(context);
    return nullptr;
  }
  redisSetTimeout(context, timeval{10, 0});
  if (!s.redisPassword.empty()) freeReplyObject(redisCommand(context, "AUTH %s", s.redisPassword.c_str()));
  return context;
}

// Whether the core's realtime_data key and the floor's hold the same text (not empty).
bool SameRealtimeTexts() {
  redisContext* c = OpenRedis();
  if (!c) return false;
  std::string texts[2];
  const char* keys[2] = {kRealtimeDataKey, kFloorRealtimeDataKey};
  for (int k = 0; k < 2; ++k) {
    if (auto* reply = static_cast<redisReply*>(redisCommand(c, "GET %s", keys[k]))) {
      if (reply->type == REDIS_REPLY_STRING) texts[k].assign(reply->str, reply->len);
      freeReplyObject(reply);
    }
  }
  redisFree(c);
  return !texts[0].empty() && texts[0] == texts[1];
}

// A running core on a database of its own with `points` virtual points, in message-queue mode.
struct CoreRig {
  std::unique_ptr<DataEngineCore> core;
  std::vector<std::wstring> names;
  // Value sets: wide for the virtual points, UTF-8 for the floor.
  std::vector<std::vector<std::wstring>> wideValues;
  std::vector<std::vector<std::string>> values;
  std::vector<std::string> utf8Names;
  int call = 0;  // calls of either side; the value set of a call is call % kValueSets

  // Per point, how often the one-in-a-hundred cycles changed it (ours, the floor's).
  std::vector<int> oursChanges;
  std::vector<int> floorChanges;

  CZAFTDataLinkManager& Manager() { return *core->GetDataLinkManager(); }
  // Gives every virtual point the values of set (not timed).
  void SetValues(int set) {
    CMemoryLink* store = Manager().GetMemoryLink();
    for (size_t i = 0; i < names.size(); ++i) store->SetValue(names[i], wideValues[static_cast<size_t>(set)][i]);
  }
};

std::string g_folder;
std::map<int, std::unique_ptr<CoreRig>> g_rigs;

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

// The floor's publishing thread: takes the values texts the cycle hands over and publishes each,
// wrapped as {"realtime_data": text}, on a connection and a queue of its own, as the program's
// publisher does off the cycle's clock.
class CFloorPublisher {
 public:
  CFloorPublisher() {
    m_conn = benchmq::Open();
    if (m_conn && !benchmq::DeclareOwnQueue(m_conn, kFloorQueue)) {
      benchmq::Close(m_conn);
      m_conn = nullptr;
    }
    if (m_conn) m_thread = std::thread([this] { Loop(); });
  }
  ~CFloorPublisher() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    benchmq::Close(m_conn);
  }
  bool Ready() const { return m_conn != nullptr; }
  void Add(std::string text) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pending.push_back(std::move(text));
    }
    m_wake.notify_one();
  }

 private:
  void Loop() {
    const amqp_basic_properties_t props = benchmq::TextMessageProperties();
    std::string body;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_wake.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_stop || !m_pending.empty(); });
      if (m_pending.empty()) {
        if (m_stop) return;
        continue;
      }
      std::string text = std::move(m_pending.front());
      m_pending.pop_front();
      lock.unlock();
      body.clear();
      floorjson::Begin(body);
      floorjson::Member(body, "realtime_data", text, true);
      floorjson::End(body);
      amqp_basic_publish(m_conn, 1, amqp_empty_bytes, amqp_cstring_bytes(kFloorQueue), 0, 0, &props,
                         amqp_bytes_t{body.size(), body.data()});
      lock.lock();
    }
  }

  amqp_connection_state_t m_conn = nullptr;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::string> m_pending;
  bool m_stop = false;
};

// The floor: the cycle's useful work with the raw client libraries, on connections of its own.
class CFloor {
 public:
  CFloor(const std::string& database, const std::vector<std::string>& names, const std::vector<std::string>& last)
      : m_names(names), m_written(last) {
    m_mysql = OpenMysql(database.c_str());
    m_redis = OpenRedis();
    m_head = "insert into `" + database + "`.`realtimedata_input`(time,pointname,pointvalue) values";
    // The point list does not change: the order of the names in the texts is found once.
    m_order.resize(names.size());
    std::iota(m_order.begin(), m_order.end(), size_t{0});
    std::stable_sort(m_order.begin(), m_order.end(), [&names](size_t a, size_t b) { return names[a] < names[b]; });
    m_min.assign(names.size(), 0.0);
    m_max.assign(names.size(), 0.0);
    m_hasRange.assign(names.size(), false);
  }
  ~CFloor() {
    if (m_mysql) mysql_close(m_mysql);
    if (m_redis) redisFree(m_redis);
  }
  bool Ready() const { return m_mysql && m_redis && m_publisher.Ready(); }
  const std::vector<std::string>& Written() const { return m_written; }

  // One cycle with the current values of every point; false when a statement failed.
  bool Cycle(const std::vector<std::string>& values) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char time[24];
    std::strftime(time, sizeof(time), "%Y-%m-%d %H:%M:%S", &local);

    m_changed.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] != m_written[i]) m_changed.push_back(i);
    }
    bool ok = true;
    if (!m_changed.empty()) {
      ok = Upsert(values, time);
      if (ok) {
        for (const size_t i : m_changed) {
          Range(i, m_written[i], values[i]);
          m_written[i] = values[i];
        }
      }
    }
    // realtime_data: every point, built anew only when a value changed (kept otherwise); the values
    // package: the changed ones (the same text when every point changed).
    if (!m_changed.empty() || !m_allBuilt) {
      m_all.clear();
      m_all.reserve(m_names.size() * 48);
      floorjson::Begin(m_all);
      for (size_t k = 0; k < m_order.size(); ++k) {
        floorjson::Member(m_all, m_names[m_order[k]], m_written[m_order[k]], k + 1 == m_order.size());
      }
      floorjson::End(m_all);
      m_allBuilt = true;
    }
    if (ok && !m_changed.empty()) {
      if (m_changed.size() == m_names.size()) {
        m_publisher.Add(m_all);
      } else {
        m_isChanged.assign(m_names.size(), false);
        for (const size_t i : m_changed) m_isChanged[i] = true;
        std::string package;
        floorjson::Begin(package);
        size_t left = m_changed.size();
        for (const size_t i : m_order) {
          if (m_isChanged[i]) floorjson::Member(package, m_names[i], m_written[i], --left == 0);
        }
        floorjson::End(package);
        m_publisher.Add(std::move(package));
      }
    }
    std::string stamp;
    floorjson::Begin(stamp);
    floorjson::Member(stamp, "time", time, true);
    floorjson::End(stamp);
    return WriteTexts(stamp) && ok;
  }

 private:
  // SET of realtime_data (the kept text, not copied) and of the time stamp in one writev on the
  // Redis connection, then both replies.
  bool WriteTexts(const std::string& stamp) {
    char head[128];
    const int headLength = std::snprintf(head, sizeof(head), "*3\r\n$3\r\nSET\r\n$%zu\r\n%s\r\n$%zu\r\n",
                                         std::strlen(kFloorRealtimeDataKey), kFloorRealtimeDataKey, m_all.size());
    char tail[160];
    const int tailLength = std::snprintf(tail, sizeof(tail), "\r\n*3\r\n$3\r\nSET\r\n$%zu\r\n%s\r\n$%zu\r\n",
                                         std::strlen(kFloorUpdateTimeKey), kFloorUpdateTimeKey, stamp.size());
    static const char kEnd[] = "\r\n";
    iovec parts[5] = {{head, static_cast<size_t>(headLength)},
                      {const_cast<char*>(m_all.data()), m_all.size()},
                      {tail, static_cast<size_t>(tailLength)},
                      {const_cast<char*>(stamp.data()), stamp.size()},
                      {const_cast<char*>(kEnd), 2}};
    // The socket has the connection's send deadline: a write that stalls ends with an error.
    size_t first = 0;
    while (first < std::size(parts)) {
      const ssize_t sent = ::writev(m_redis->fd, parts + first, static_cast<int>(std::size(parts) - first));
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<size_t>(sent);
      while (first < std::size(parts) && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (first < std::size(parts)) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      void* reply = nullptr;
      if (redisGetReply(m_redis, &reply) != REDIS_OK || reply == nullptr) return false;
      ok = static_cast<redisReply*>(reply)->type != REDIS_REPLY_ERROR && ok;
      freeReplyObject(reply);
    }
    return ok;
  }
  // The changed rows, escaped, in statements of kBatchLimit rows.
  bool Upsert(const std::vector<std::string>& values, const char* time) {
    bool ok = true;
    m_sql = m_head;
    for (size_t k = 0; k < m_changed.size(); ++k) {
      const size_t i = m_changed[k];
      m_sql += "('";
      m_sql += time;
      m_sql += "','";
      Escape(m_names[i]);
      m_sql += "', '";
      Escape(values[i]);
      m_sql += "'),";
      if ((k + 1) % kBatchLimit == 0 || k + 1 == m_changed.size()) {
        m_sql.pop_back();
        m_sql += kUpsertTail;
        ok = mysql_real_query(m_mysql, m_sql.data(), m_sql.size()) == 0 && ok;
        m_sql = m_head;
      }
    }
    return ok;
  }
  void Escape(const std::string& text) {
    const size_t at = m_sql.size();
    m_sql.resize(at + text.size() * 2 + 1);
    m_sql.resize(at + mysql_real_escape_string(m_mysql, m_sql.data() + at, text.data(), text.size()));
  }
  // The minimum and maximum of a number that moved.
  void Range(size_t i, const std::string& before, const std::string& after) {
    double from = 0.0;
    double to = 0.0;
    if (std::from_chars(before.data(), before.data() + before.size(), from).ec != std::errc() ||
        std::from_chars(after.data(), after.data() + after.size(), to).ec != std::errc() || from == to) {
      return;
    }
    if (!m_hasRange[i]) {
      m_min[i] = m_max[i] = to;
      m_hasRange[i] = true;
    } else {
      m_min[i] = std::min(m_min[i], to);
      m_max[i] = std::max(m_max[i], to);
    }
  }

  const std::vector<std::string>& m_names;
  std::vector<std::string> m_written;
  std::vector<size_t> m_order;
  std::vector<size_t> m_changed;
  std::vector<bool> m_isChanged;
  std::vector<double> m_min;
  std::vector<double> m_max;
  std::vector<bool> m_hasRange;
  std::string m_all;  // the realtime_data text of the values written last
  bool m_allBuilt = false;
  std::string m_head;
  std::string m_sql;
  MYSQL* m_mysql = nullptr;
  redisContext* m_redis = nullptr;
  CFloorPublisher m_publisher;
};

// ours and the floor timed in turns, the order alternating every iteration, so that the drift of
// the servers stays out of the ratio.
template <class Ours, class Floor>
void Paired(benchmark::State& state, Ours ours, Floor floor) {
  std::vector<double> oursMs;
  std::vector<double> floorMs;
  bool floorFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == floorFirst) {
        floorMs.push_back(floor());
      } else {
        oursMs.push_back(ours());
      }
    }
    floorFirst = !floorFirst;
  }
  benchreport::Record(state, oursMs, floorMs);
}

void BM_CycleAllChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core or servers not ready");
    return;
  }
  CFloor floor(Database(points), rig->utf8Names, rig->values[kValueSets - 1]);
  if (!floor.Ready()) {
    state.SkipWithError("servers not ready for the floor");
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
        if (!floor.Cycle(values)) state.SkipWithError("floor upsert failed");
        return MsSince(start);
      });
}

void BM_CycleNoneChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core or servers not ready");
    return;
  }
  // The values the manager recorded last stay as they are; the floor starts from the same ones.
  rig->Manager().UpdateInputTable();
  std::vector<std::string> current(rig->utf8Names.size());
  {
    CZAFTDataLinkManager::Entries latest;
    rig->Manager().CopyLatestValues(latest);
    std::map<std::string, std::string> byName;
    for (const auto& entry : latest) byName[entry.m_name] = platform::text::WideToUtf8(entry.m_value);
    for (size_t i = 0; i < current.size(); ++i) current[i] = byName[rig->utf8Names[i]];
  }
  CFloor floor(Database(points), rig->utf8Names, current);
  if (!floor.Ready()) {
    state.SkipWithError("servers not ready for the floor");
    return;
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
        if (!floor.Cycle(current)) state.SkipWithError("floor failed");
        return MsSince(start);
      });
  // Both sides wrote the same realtime_data text.
  if (!SameRealtimeTexts()) state.SkipWithError("the realtime_data texts differ");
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
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rig->Manager().UpdateInputTable();
    ms.push_back(MsSince(start));
  }
  redis.Init(platform::text::Utf8ToWide(TestServers().redisHost), TestServers().redisPort);
  benchreport::Record(state, ms, {});
}

// One in a hundred points changed per cycle: each call of either side moves the next hundredth of
// the points (in turn) to its next value set; the values keep their lengths.
void BM_CycleSomeChanged(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core or servers not ready");
    return;
  }
  // Both sides start from the values the manager recorded last.
  rig->Manager().UpdateInputTable();
  std::vector<std::string> current(rig->utf8Names.size());
  std::vector<int> startSet(rig->utf8Names.size(), 0);
  {
    CZAFTDataLinkManager::Entries latest;
    rig->Manager().CopyLatestValues(latest);
    std::map<std::string, std::string> byName;
    for (const auto& entry : latest) byName[entry.m_name] = platform::text::WideToUtf8(entry.m_value);
    for (size_t i = 0; i < current.size(); ++i) {
      current[i] = byName[rig->utf8Names[i]];
      for (int set = 0; set < kValueSets; ++set) {
        if (rig->values[static_cast<size_t>(set)][i] == current[i]) startSet[i] = set;
      }
    }
  }
  rig->oursChanges = startSet;
  rig->floorChanges = startSet;
  CFloor floor(Database(points), rig->utf8Names, current);
  if (!floor.Ready()) {
    state.SkipWithError("servers not ready for the floor");
    return;
  }
  const size_t share = std::max<size_t>(1, current.size() / 100);
  int oursCalls = 0;
  int floorCalls = 0;
  CMemoryLink* store = rig->Manager().GetMemoryLink();
  Paired(
      state,
      [&] {
        const size_t first = (static_cast<size_t>(oursCalls++) * share) % current.size();
        for (size_t i = first; i < std::min(first + share, current.size()); ++i) {
          const int set = ++rig->oursChanges[i] % kValueSets;
          store->SetValue(rig->names[i], rig->wideValues[static_cast<size_t>(set)][i]);
        }
        const auto start = std::chrono::steady_clock::now();
        if (!rig->Manager().UpdateInputTable()) state.SkipWithError("cycle failed");
        return MsSince(start);
      },
      [&] {
        const size_t first = (static_cast<size_t>(floorCalls++) * share) % current.size();
        for (size_t i = first; i < std::min(first + share, current.size()); ++i) {
          const int set = ++rig->floorChanges[i] % kValueSets;
          current[i] = rig->values[static_cast<size_t>(set)][i];
        }
        const auto start = std::chrono::steady_clock::now();
        if (!floor.Cycle(current)) state.SkipWithError("floor failed");
        return MsSince(start);
      });
  // Both sides made the same changes: the keys hold the same text. The figures stay either way
  // (the live tests of other sessions may write the key meanwhile); a difference is told.
  if (!SameRealtimeTexts()) std::fprintf(stderr, "%d points: the realtime_data texts differ\n", points);
}

// The share of the virtual-point store in the detection: the visit of every listed cell as the
// cycle makes it (the change count compared with the one taken last, the text of a changed cell
// copied); one cell in a hundred changed between calls.
void BM_VisitVirtualPoints(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  CoreRig* rig = Rig(points);
  if (!rig) {
    state.SkipWithError("core not ready");
    return;
  }
  CMemoryLink* store = rig->Manager().GetMemoryLink();
  if (rig->oursChanges.size() != rig->names.size()) rig->oursChanges.assign(rig->names.size(), 0);
  std::vector<uint64_t> settled;
  std::wstring text;
  std::wstring texts;
  size_t copied = 0;
  uint64_t version = 0;
  const auto visit = [&](size_t i, const CMemoryLink::MemoryPointEntry& cell, bool sameList) {
    if (!sameList || i >= settled.size()) {
      if (i >= settled.size()) settled.resize(i + 1);
      settled[i] = 0;
    }
    const uint64_t seen = (uint64_t{1} << 32) | cell.Changes();
    if (settled[i] == seen) return;
    settled[i] = (uint64_t{1} << 32) | cell.CopyTextCounted(text);
    texts += text;
    ++copied;
  };
  store->VisitListedCells(version, visit);  // the first call takes every cell
  const size_t share = std::max<size_t>(1, rig->names.size() / 100);
  int calls = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t first = (static_cast<size_t>(calls++) * share) % rig->names.size();
    for (size_t i = first; i < std::min(first + share, rig->names.size()); ++i) {
      const int set = ++rig->oursChanges[i] % kValueSets;
      store->SetValue(rig->names[i], rig->wideValues[static_cast<size_t>(set)][i]);
    }
    texts.clear();
    copied = 0;
    const auto start = std::chrono::steady_clock::now();
    store->VisitListedCells(version, visit);
    ms.push_back(MsSince(start));
  }
  if (settled.size() != static_cast<size_t>(points) || copied == 0) state.SkipWithError("points missing");
  benchreport::Record(state, ms, {});
}

BENCHMARK(BM_CycleAllChanged)->Arg(10'000)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleAllChanged)->Arg(50'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleNoneChanged)->Arg(10'000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleNoneChanged)->Arg(50'000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectionNoneChanged)->Arg(10'000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectionNoneChanged)->Arg(50'000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisitVirtualPoints)->Arg(50'000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleSomeChanged)->Arg(100'000)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleSomeChanged)->Arg(1'000'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void SetUpProcess() {
  g_folder = (std::filesystem::temp_directory_path() / "qorbench_cycle").string();
  std::error_code error;
  std::filesystem::remove_all(g_folder, error);
  std::filesystem::create_directories(g_folder, error);
  platform::files::SetProgramFolderForTesting(g_folder);
  const Servers& s = TestServers();
  // The engine password stays the installation default, the one the shared accounts carry.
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
    mysql_close(mysql);
  }
  if (redisContext* c = OpenRedis()) {
    freeReplyObject(redisCommand(c, "DEL %s %s", kFloorRealtimeDataKey, kFloorUpdateTimeKey));
    redisFree(c);
  }
  platform::console::SetEnabled(true);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const benchmq::QueueState queue = benchmq::Peek(kValuesQueue);
  if (queue.consumers > 0) {
    std::fprintf(stderr, "%s has %u consumers: the core's packages would reach them; not run\n", kValuesQueue,
                 queue.consumers);
    return 2;
  }
  int met = 0;
  {
    const benchdb::CSharedDatabases databases;
    benchdb::CAccountSnapshot accounts(kDatabasePrefix);
    const benchredis::CKeySnapshot keys({kRealtimeDataKey, kUpdateTimeKey});
    if (!accounts.Taken()) return 2;
    SetUpProcess();
    benchreport::CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    TearDownProcess();
    benchmq::RestoreQueue(kValuesQueue, queue);

    std::printf("\n");
    met = 1;
    for (const int points : {10'000, 50'000}) {
      const bool judged = points == 50'000;
      const std::string n = std::to_string(points);
      const bool all = benchreport::PrintRatio(n + " points, all changed, cycle against the floor",
                                               reporter.Get("BM_CycleAllChanged", points),
                                               judged ? kAllChangedTarget : 0.0);
      const bool none = benchreport::PrintRatio(n + " points, none changed, cycle against the floor",
                                                reporter.Get("BM_CycleNoneChanged", points),
                                                judged ? kNoneChangedTarget : 0.0);
      const bool detection = benchreport::PrintLimit(n + " points, none changed, collection and change detection",
                                                     reporter.Get("BM_DetectionNoneChanged", points).ours,
                                                     judged ? kDetectionTargetMs : 0.0);
      if (judged) met = all && none && detection ? 0 : 1;
    }
    benchreport::PrintSpread("  of which the virtual-point store's visit of 50000 points (one in a hundred changed)",
                             reporter.Get("BM_VisitVirtualPoints", 50'000).ours);
    for (const int points : {100'000, 1'000'000}) {
      const bool judged = points == 1'000'000;
      const std::string n = std::to_string(points);
      benchreport::PrintRatio(n + " points, one in a hundred changed, cycle against the floor",
                              reporter.Get("BM_CycleSomeChanged", points), 0.0);
      const bool some = benchreport::PrintLimit(n + " points, one in a hundred changed, cycle",
                                                reporter.Get("BM_CycleSomeChanged", points).ours,
                                                judged ? kSomeChangedTargetMs : 0.0);
      if (judged && !some) met = 1;
    }
  }
  benchmark::Shutdown();
  return met;
}
