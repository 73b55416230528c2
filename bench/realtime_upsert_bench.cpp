// The cycle's upsert of 10,000 and 50,000 changed points into realtimedata_input (statements of
// 10,000 rows, the default batch limit, and the values package for rtdata_pv), against a floor
// written with the MySQL C API alone that builds the same multi-row statements from the same rows
// (escaped) and sends them, and with the package builds the same package text by hand, in the same
// run. Every call changes every value; the two are timed in turns within each iteration. Needs the
// MariaDB server of scripts/services.sh (account from QOR_MYSQL_HOST, QOR_MYSQL_PORT,
// QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their defaults). Prints rows per second, the minimum and
// the median of either side and the ratio of the medians; the target is 1.3.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/floor_json.h"
#include "bench/mysql_bench_support.h"
#include "bench/ratio_reporter.h"
#include "common/db/message_publisher.h"
#include "common/db/realtime_db_access.h"
#include "common/db/schema/schema_plan.h"
#include "platform/text/text.h"
#include "platform/time/system_time.h"

namespace {

constexpr double kTargetRatio = 1.3;
constexpr int kBatchLimit = 10'000;
constexpr char kDatabase[] = "qorbench_rtupsert";
constexpr char kTime[] = "2024-03-05 07:08:09";
// Two value sets written in turn, so that every call changes every row.
constexpr int kValueSets = 2;

using benchdb::Account;
using benchdb::Env;
using benchdb::OpenMysql;
using benchdb::Run;

// The database of the benchmark with realtimedata_input as the schema creates it.
bool PrepareDatabase() {
  MYSQL* mysql = OpenMysql(nullptr);
  if (!mysql) return false;
  bool ok = Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8");
  schema::PlanOptions options;
  options.database = kDatabase;
  options.escape = [](const std::string& text) { return text; };  // the statement needed has no values
  for (const schema::StatementGroup& group : schema::BuildCreateDatabasePlan(options)) {
    for (const schema::PlannedStatement& statement : group.statements) {
      if (statement.sql.find("`realtimedata_input` (") != std::string::npos) ok = ok && Run(mysql, statement.sql);
    }
  }
  mysql_close(mysql);
  return ok;
}

void DropDatabase() {
  if (MYSQL* mysql = OpenMysql(nullptr)) {
    Run(mysql, std::string("drop database if exists ") + kDatabase);
    mysql_close(mysql);
  }
}

std::string PointName(int i) { return platform::text::Format("AHU_%05d_SupplyTemp", i); }
std::string PointValue(int set, int i) { return platform::text::Format("%d.%02d", 15 + i % 20, set * 10 + i % 7); }

// The rows of one value set for the access object.
const Zaftdatalink::CRealTimeDBAccess::Rows& Rows(int points, int set) {
  static std::map<std::pair<int, int>, Zaftdatalink::CRealTimeDBAccess::Rows> cache;
  auto& rows = cache[{points, set}];
  if (rows.empty()) {
    const SystemTime time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9);
    rows.reserve(points);
    for (int i = 0; i < points; ++i) {
      rows.emplace_back(time, PointName(i), platform::text::Utf8ToWide(PointValue(set, i)));
    }
  }
  return rows;
}

// The names and value texts of one value set for the floor (UTF-8).
struct FloorRows {
  std::vector<std::string> names;
  std::vector<std::string> values;
};
const FloorRows& Utf8Rows(int points, int set) {
  static std::map<std::pair<int, int>, FloorRows> cache;
  FloorRows& rows = cache[{points, set}];
  if (rows.names.empty()) {
    for (int i = 0; i < points; ++i) {
      rows.names.push_back(PointName(i));
      rows.values.push_back(PointValue(set, i));
    }
  }
  return rows;
}

void FloorPackage(const FloorRows& rows, std::string& package) {
  const size_t count = rows.names.size();
  package.clear();
  floorjson::Begin(package);
  for (size_t i = 0; i < count; ++i) floorjson::Member(package, rows.names[i], rows.values[i], i + 1 == count);
  floorjson::End(package);
}

// The floor: the statements of the rows (escaped, kBatchLimit rows each) built and sent; with a
// package, the package text of the rows (names in ascending order already) built as well.
bool FloorUpsert(MYSQL* mysql, const FloorRows& rows, std::string& package, bool withPackage) {
  const std::string head = std::string("insert into `") + kDatabase +
                           "`.`realtimedata_input`(time,pointname,pointvalue) values";
  std::string sql = head;
  bool ok = true;
  const auto escape = [&](const std::string& text) {
    const size_t at = sql.size();
    sql.resize(at + text.size() * 2 + 1);
    sql.resize(at + mysql_real_escape_string(mysql, sql.data() + at, text.data(), text.size()));
  };
  const size_t count = rows.names.size();
  for (size_t i = 0; i < count; ++i) {
    sql += "('";
    sql += kTime;
    sql += "','";
    escape(rows.names[i]);
    sql += "', '";
    escape(rows.values[i]);
    sql += "'),";
    if ((i + 1) % kBatchLimit == 0 || i + 1 == count) {
      sql.pop_back();
      sql += " ON DUPLICATE KEY UPDATE time = VALUES(time), pointvalue = VALUES(pointvalue);";
      ok = mysql_real_query(mysql, sql.data(), sql.size()) == 0 && ok;
      sql = head;
    }
  }
  if (withPackage) FloorPackage(rows, package);
  return ok;
}

// Takes the package as the broker publisher would: one append of six texts.
class CSinkPublisher : public IMessagePublisher {
 public:
  bool AddPackage(std::string, std::string field1, std::string, std::string, std::string, std::string) override {
    m_body = std::move(field1);
    return true;
  }
  bool AddPackageW(std::wstring, std::wstring, std::wstring, std::wstring, std::wstring, std::wstring) override {
    return true;
  }
  const std::string& Body() const { return m_body; }

 private:
  std::string m_body;
};

// Writes a third value set untimed, so that the first timed call changes every row as well.
void Seed(MYSQL* mysql, int points) {
  std::string unused;
  FloorUpsert(mysql, Utf8Rows(points, kValueSets), unused, false);
}

using benchreport::MsSince;

// One iteration = one call of the minimal loop and one upsert of the access object, each timed on
// its own, in alternating order and alternating value sets (so every call changes every row). The
// server's pace drifts (page flushing, purge, other clients); pairing the two keeps the drift out
// of the ratio. Counters: milliseconds per call of each, and the ratio of their sums.
void PairedUpsert(benchmark::State& state, bool withPublisher) {
  const int points = static_cast<int>(state.range(0));
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  Zaftdatalink::CRealTimeDBAccess access;
  if (!mysql || !access.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  CSinkPublisher publisher;
  if (withPublisher) access.SetPublisher(&publisher);
  for (int set = 0; set < kValueSets; ++set) {
    Utf8Rows(points, set);
    Rows(points, set);
  }
  Seed(mysql, points);

  std::vector<double> minimalMs;
  std::vector<double> oursMs;
  std::string floorPackage;
  int call = 0;
  const auto runMinimal = [&] {
    const FloorRows& rows = Utf8Rows(points, call++ % kValueSets);
    const auto start = std::chrono::steady_clock::now();
    if (!FloorUpsert(mysql, rows, floorPackage, withPublisher)) state.SkipWithError(mysql_error(mysql));
    minimalMs.push_back(MsSince(start));
  };
  int oursSet = 0;
  const auto runOurs = [&] {
    oursSet = call++ % kValueSets;
    const auto start = std::chrono::steady_clock::now();
    if (!access.InsertRealTimeDatas_Input_v2(Rows(points, oursSet), kBatchLimit)) {
      state.SkipWithError(access.GetLastError().c_str());
    }
    oursMs.push_back(MsSince(start));
  };
  bool minimalFirst = true;
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, runMinimal, runOurs);
    minimalFirst = !minimalFirst;
  }
  mysql_close(mysql);
  if (withPublisher) {
    FloorPackage(Utf8Rows(points, oursSet), floorPackage);
    if (publisher.Body() != floorPackage) state.SkipWithError("the package texts differ");
  }
  benchreport::Record(state, oursMs, minimalMs);
  state.counters["package_bytes"] = static_cast<double>(publisher.Body().size());
}

void BM_PairedUpsert(benchmark::State& state) { PairedUpsert(state, true); }
// The same outside message-queue mode: no values package is built.
void BM_PairedUpsertNoPublisher(benchmark::State& state) { PairedUpsert(state, false); }

BENCHMARK(BM_PairedUpsert)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(8.0)->UseRealTime();
BENCHMARK(BM_PairedUpsertNoPublisher)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(8.0)
    ->UseRealTime();

bool Summary(const char* what, int points, const benchreport::Comparison& c) {
  if (c.Measured()) {
    std::printf("%s, %d changed points: %.0f rows/s against %.0f rows/s of the floor (medians)\n", what, points,
                points * 1000.0 / c.ours.median, points * 1000.0 / c.floor.median);
  }
  return benchreport::PrintRatio(std::string(what) + ", " + std::to_string(points) + " changed points", c,
                                 kTargetRatio);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!PrepareDatabase()) return 2;
  benchreport::CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  DropDatabase();
  std::printf("\n");
  bool met = true;
  for (const int points : {10'000, 50'000}) {
    const std::string arg = "/" + std::to_string(points);
    met = Summary("Upsert with values package", points, reporter.Get("BM_PairedUpsert" + arg)) && met;
    Summary("  without values package", points, reporter.Get("BM_PairedUpsertNoPublisher" + arg));
  }
  benchmark::Shutdown();
  return met ? 0 : 1;
}
