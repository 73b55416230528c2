// The point value buffer round (CZAFTDataLinkManager::UpdatePointBuffer) over 20,000 changed
// virtual points, against a floor with the MySQL C API alone that writes the same rows in one
// multi-row statement (an UPDATE joined with the table of the new values, name by name), prepared
// beforehand, in the same run. The table is
// point_value_buffer as the schema build and update leave it (with its name index) and holds one
// row per point. Each iteration times one round and one minimal loop, in alternating order, with
// the values changed every time. Needs the MariaDB server of scripts/services.sh (account from
// QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their defaults). Prints
// the minimum and the median of either side's times and the ratio of the medians; the round must
// finish well within its 45-second period. A second benchmark times the start-up fill of the
// table against the single-row inserts it used to send.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/mysql_bench_support.h"
#include "common/db/common_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/db/schema/schema_plan.h"
#include "common/point/data_point_manager.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/system_time.h"

namespace {

constexpr int kPoints = 20'000;
constexpr double kPeriodSeconds = 45.0;
constexpr char kDatabase[] = "qorbench_pointbuffer";
constexpr char kTime[] = "2024-03-05 07:08:09";

using benchdb::Account;
using benchdb::Env;
using benchdb::OpenMysql;
using benchdb::Run;

std::string PointName(int i) { return platform::text::Format("AHU_%05d_Setpoint", i); }
std::string PointValue(int call, int i) { return platform::text::Format("%d.%d", 15 + i % 20, call); }

// point_value_buffer as the schema build creates it and the update indexes it, one row per point.
bool PrepareDatabase() {
  MYSQL* mysql = OpenMysql(nullptr);
  if (!mysql) return false;
  bool ok = Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8");
  schema::PlanOptions options;
  options.database = kDatabase;
  options.escape = [](const std::string& text) { return text; };
  const auto runMatching = [&](const schema::SchemaPlan& plan, const char* part) {
    for (const schema::StatementGroup& group : plan) {
      for (const schema::PlannedStatement& statement : group.statements) {
        if (statement.sql.find(part) != std::string::npos) ok = ok && Run(mysql, statement.sql);
      }
    }
  };
  runMatching(schema::BuildCreateDatabasePlan(options), "`point_value_buffer` (");
  runMatching(schema::BuildUpdateSchemaPlan(options), "`point_value_buffer` (`pointname`)");
  ok = ok && Run(mysql, std::string("insert into ") + kDatabase +
                            ".point_value_buffer (time, pointname, pointvalue) select '" + kTime +
                            "', concat('AHU_', lpad(seq, 5, '0'), '_Setpoint'), '0' from " + kDatabase + ".seq_0_to_" +
                            std::to_string(kPoints - 1));
  mysql_close(mysql);
  return ok;
}

void DropDatabase() {
  if (MYSQL* mysql = OpenMysql(nullptr)) {
    Run(mysql, std::string("drop database if exists ") + kDatabase);
    mysql_close(mysql);
  }
}

// The floor's statement of one round: every point's new value in one UPDATE, joined by name with
// a table of (name, value) rows (the first row names the columns, the others follow as VALUES).
std::string FloorStatement(MYSQL* mysql, int call) {
  std::string sql = std::string("update `") + kDatabase + "`.`point_value_buffer` t join (";
  sql.reserve(static_cast<size_t>(kPoints) * 40);
  const auto quoted = [&](const std::string& text) {
    sql += '\'';
    const size_t at = sql.size();
    sql.resize(at + text.size() * 2 + 1);
    sql.resize(at + mysql_real_escape_string(mysql, sql.data() + at, text.data(), text.size()));
    sql += '\'';
  };
  for (int i = 0; i < kPoints; ++i) {
    sql += i == 0 ? "select " : i == 1 ? " union all values (" : ",(";
    quoted(PointName(i));
    sql += i == 0 ? " as n, " : ",";
    quoted(PointValue(call, i));
    sql += i == 0 ? " as v" : ")";
  }
  return sql + std::string(") s on t.pointname = s.n set t.pointvalue = s.v, t.time = '") + kTime + "'";
}

CZAFTDataLinkManager::Entries Writes(int call) {
  CZAFTDataLinkManager::Entries entries;
  entries.reserve(kPoints);
  const SystemTime time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9);
  for (int i = 0; i < kPoints; ++i) {
    entries.emplace_back(time, PointName(i), platform::text::Utf8ToWide(PointValue(call, i)));
  }
  return entries;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<double> g_minimalMs;
std::vector<double> g_roundMs;
double g_slowestRoundMs = 0.0;

void BM_PointBufferRound(benchmark::State& state) {
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  Zaftdatalink::CCommonDBAccess common;
  if (!mysql || !common.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  CDataPointManager points;
  CZAFTDataLinkManager manager(&points, nullptr, true);
  manager.SetCommonDBAccess(&common);

  int call = 0;
  const auto runMinimal = [&] {
    const std::string statement = FloorStatement(mysql, ++call);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = mysql_real_query(mysql, statement.data(), statement.size()) == 0 &&
                    mysql_affected_rows(mysql) == static_cast<my_ulonglong>(kPoints);
    g_minimalMs.push_back(MsSince(start));
    if (!ok) state.SkipWithError(("the floor's statement failed: " + std::string(mysql_error(mysql))).c_str());
  };
  const auto runRound = [&] {
    // Queued as output dispatch queues them, outside the timed part.
    manager.QueuePointBufferEntries(Writes(++call));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = manager.UpdatePointBuffer();
    const double ms = MsSince(start);
    g_roundMs.push_back(ms);
    if (ms > g_slowestRoundMs) g_slowestRoundMs = ms;
    if (!ok) state.SkipWithError("the round failed");
  };
  bool minimalFirst = true;
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, runMinimal, runRound);
    minimalFirst = !minimalFirst;
  }
  mysql_close(mysql);
  const benchreport::Comparison c = benchreport::Compare(g_roundMs, g_minimalMs);
  state.counters["minimal_ms"] = c.floor.median;
  state.counters["round_ms"] = c.ours.median;
  state.counters["ratio"] = c.Ratio();
}

BENCHMARK(BM_PointBufferRound)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The start-up fill of point_value_buffer (CCommonDBAccess::InsertPointValueBuffer) with
// kFillPoints new rows, against the one-row-per-statement loop of one transaction that the fill
// used to send, in the same run. Each iteration empties the table before either side.
constexpr int kFillPoints = 100'000;
std::vector<double> g_fillMs;
std::vector<double> g_singleRowMs;

void BM_PointBufferFill(benchmark::State& state) {
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  Zaftdatalink::CCommonDBAccess common;
  if (!mysql || !common.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  const SystemTime time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9);
  std::vector<Zaftdatalink::CRealTimeDataEntry> entries;
  std::vector<std::string> singles;
  for (int i = 0; i < kFillPoints; ++i) {
    const std::string name = platform::text::Format("VP_%06d", i);
    entries.emplace_back(time, name, L"0");
    singles.push_back(std::string("insert into `") + kDatabase +
                      "`.`point_value_buffer` (time, pointname, pointvalue) values ('" + kTime + "', '" + name +
                      "', '0')");
  }
  const std::string empty = std::string("delete from `") + kDatabase + "`.`point_value_buffer`";
  for (auto _ : state) {
    Run(mysql, empty);
    auto start = std::chrono::steady_clock::now();
    if (!common.InsertPointValueBuffer(entries)) state.SkipWithError("the fill failed");
    g_fillMs.push_back(MsSince(start));
    Run(mysql, empty);
    start = std::chrono::steady_clock::now();
    bool ok = Run(mysql, "start transaction;");
    for (const std::string& sql : singles) ok = ok && Run(mysql, sql);
    ok = ok && Run(mysql, "commit;");
    g_singleRowMs.push_back(MsSince(start));
    if (!ok) state.SkipWithError("the single-row loop failed");
  }
  mysql_close(mysql);
  const benchreport::Comparison c = benchreport::Compare(g_fillMs, g_singleRowMs);
  state.counters["single_row_ms"] = c.floor.median;
  state.counters["fill_ms"] = c.ours.median;
  state.counters["ratio"] = c.Ratio();
}

BENCHMARK(BM_PointBufferFill)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::console::SetEnabled(false);
  if (!PrepareDatabase()) {
    std::fprintf(stderr, "cannot prepare the benchmark database\n");
    DropDatabase();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropDatabase();
  const benchreport::Comparison fill = benchreport::Compare(g_fillMs, g_singleRowMs);
  if (fill.Measured()) {
    benchreport::PrintRatio("point value buffer fill, " + std::to_string(kFillPoints) +
                                " new rows, against one row per statement",
                            fill, 0.0);
  }
  const benchreport::Comparison c = benchreport::Compare(g_roundMs, g_minimalMs);
  benchreport::PrintRatio("point value buffer round, " + std::to_string(kPoints) + " changed points, against the floor",
                          c, 0.0);
  if (!c.Measured()) return 1;
  const bool inPeriod = g_slowestRoundMs / 1000.0 < kPeriodSeconds;
  std::printf("slowest round %.1f s (period %.0f s: %s)\n", g_slowestRoundMs / 1000.0, kPeriodSeconds,
              inPeriod ? "met" : "NOT met");
  return inPeriod ? 0 : 1;
}
