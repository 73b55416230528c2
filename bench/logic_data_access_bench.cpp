// The logic engine's data access on its hot paths, each against a minimal loop doing the same work,
// measured in turns in the same run (the order of each pair alternates):
//  - ReadRealTimeData_Input of 50,000 rows against a plain MySQL C API select and fetch of the
//    same table, once with the rows stored first (mysql_store_result) and once fetched as the
//    server sends them (mysql_use_result, the faster floor). Target: ratio at most 1.2 against each.
//  - WriteRealTimeDatas_Output of 1,000 records against the same rows in one multi-row insert
//    statement, prepared beforehand. Target: ratio at most 1.2.
//  - 100,000 strategy log texts over 20 strategies through AddLogText (batches of 100) against
//    plain appends of the same batches (arrival time, grouping per strategy, code page 936 by
//    glibc's iconv, one open per file and batch). Target: ratio at most 1.5.
//  - ReadHistoryData of one point over a day of 5-second history (17,280 rows of that point in a
//    table of 20 such points) against the same select, store and fetch. Target: ratio at most 1.5.
// Every floor uses the MySQL C API, the C library and the standard library alone. Each figure is
// the minimum and the median of its side's repetitions; the ratio is of the medians.
// Needs the MariaDB server of scripts/services.sh (QOR_MYSQL_HOST, QOR_MYSQL_PORT, QOR_ADMIN_USER,
// QOR_ADMIN_PASSWORD or their defaults).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/mysql_bench_support.h"
#include "common/db/schema/schema_plan.h"
#include "logicengine/dataaccess/common_db_access.h"
#include "logicengine/dataaccess/log_db_access.h"
#include "logicengine/dataaccess/realtime_db_access.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

namespace fs = std::filesystem;
using qorlogic::Zaftdatalink::CLogDBAccess;
using qorlogic::Zaftdatalink::CRealTimeDataEntry;
using qorlogic::Zaftdatalink::CRealTimeDBAccess;

constexpr char kDatabase[] = "qorlogic_bench_access";
constexpr int kReadRows = 50'000;
constexpr int kWriteRecords = 1'000;
constexpr int kLogTexts = 100'000;
constexpr int kStrategies = 20;
constexpr int kLogBatch = 100;
constexpr double kReadTarget = 1.2;
constexpr double kWriteTarget = 1.2;
constexpr double kLogTarget = 1.5;
constexpr int kHistoryPoints = 20;
constexpr int kHistoryRowsPerPoint = 17'280;  // one day of 5-second steps
constexpr double kHistoryTarget = 1.5;
const SystemTime kHistoryDay = platform::time::MakeSystemTime(2031, 3, 5);

using benchdb::Account;
using benchdb::Env;
using benchdb::OpenMysql;

// The figures of every comparison, printed after the runs.
std::vector<std::tuple<std::string, benchreport::Comparison, double>> g_summary;

bool Run(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return false;
  if (MYSQL_RES* result = mysql_store_result(mysql)) mysql_free_result(result);
  return true;
}

bool PrepareDatabase() {
  MYSQL* mysql = OpenMysql(nullptr);
  if (!mysql) return false;
  // realtimedata_output is a MEMORY table: room for 1,000 rows of its width.
  bool ok = Run(mysql, "set session max_heap_table_size = 268435456") &&
            Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8");
  schema::PlanOptions options;
  options.database = kDatabase;
  options.escape = [](const std::string& text) { return text; };
  for (const schema::StatementGroup& group : schema::BuildCreateDatabasePlan(options)) {
    for (const schema::PlannedStatement& statement : group.statements) {
      if (statement.sql.find("`realtimedata_input` (") != std::string::npos ||
          statement.sql.find("`realtimedata_output` (") != std::string::npos) {
        ok = ok && Run(mysql, statement.sql);
      }
    }
  }
  // The input table as a site with 50,000 points leaves it.
  std::string sql;
  for (int i = 0; i < kReadRows; ++i) {
    if (sql.empty()) sql = std::string("insert into ") + kDatabase + ".realtimedata_input values ";
    sql += platform::text::Format("('2025-03-05 07:08:%02d','AHU_%05d_SupplyTemp','%d.%02d'),", i % 60, i, 15 + i % 20,
                                  i % 100);
    if ((i + 1) % 5000 == 0) {
      sql.pop_back();
      ok = ok && Run(mysql, sql);
      sql.clear();
    }
  }
  // A day of 5-second history of 20 points, in the data engine's layout.
  const std::string history = std::string("`") + kDatabase + "`." +
                              qorlogic::Zaftdatalink::CCommonDBAccess::GetHistoryTableName(kHistoryDay, 1);
  ok = ok && Run(mysql, "create table " + history +
                            " (`time` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, `pointname` varchar(255) NOT NULL,"
                            " `value` varchar(20000) NOT NULL, KEY `Index_t_n` (`time`, `pointname`))"
                            " ENGINE=InnoDB DEFAULT CHARSET=utf8");
  sql.clear();
  for (int step = 0; step < kHistoryRowsPerPoint; ++step) {
    const int seconds = step * 5;
    for (int p = 0; p < kHistoryPoints; ++p) {
      if (sql.empty()) sql = "insert into " + history + " values ";
      sql += platform::text::Format("('2031-03-05 %02d:%02d:%02d','AHU_%02d_SupplyTemp','%d.%02d'),", seconds / 3600,
                                    seconds / 60 % 60, seconds % 60, p, 15 + step % 20, step % 100);
    }
    if ((step + 1) % 250 == 0 || step + 1 == kHistoryRowsPerPoint) {
      sql.pop_back();
      ok = ok && Run(mysql, sql);
      sql.clear();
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

using benchreport::MsSince;

// Runs the two arms in turns, alternating which goes first; prepare runs untimed before each arm.
template <typename Minimal, typename Ours, typename Prepare>
void Paired(benchmark::State& state, const char* what, double target, Minimal minimal, Ours ours, Prepare prepare) {
  std::vector<double> minimalMs;
  std::vector<double> oursMs;
  bool minimalFirst = true;
  const auto runMinimal = [&] {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    minimal();
    minimalMs.push_back(MsSince(start));
  };
  const auto runOurs = [&] {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    ours();
    oursMs.push_back(MsSince(start));
  };
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, runMinimal, runOurs);
    minimalFirst = !minimalFirst;
  }
  const benchreport::Comparison c = benchreport::Compare(oursMs, minimalMs);
  state.counters["minimal_ms"] = c.floor.median;
  state.counters["ours_ms"] = c.ours.median;
  state.counters["ratio"] = c.Ratio();
  g_summary.emplace_back(what, c, target);
}

// Argument 0: the floor stores the rows before fetching them; 1: it fetches them as they arrive.
void BM_ReadInput(benchmark::State& state) {
  const bool streamedFloor = state.range(0) != 0;
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  CRealTimeDBAccess access;
  if (!mysql || !access.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  const std::string sql = std::string("select * from `") + kDatabase + "`.realtimedata_input";
  size_t minimalBytes = 0;
  std::vector<CRealTimeDataEntry> rows;
  Paired(
      state,
      streamedFloor ? "ReadRealTimeData_Input, 50,000 rows (floor fetches as sent)"
                    : "ReadRealTimeData_Input, 50,000 rows (floor stores, then fetches)",
      kReadTarget,
      [&] {
        if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) state.SkipWithError(mysql_error(mysql));
        MYSQL_RES* result = streamedFloor ? mysql_use_result(mysql) : mysql_store_result(mysql);
        int fetched = 0;
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
          const unsigned long* lengths = mysql_fetch_lengths(result);
          minimalBytes += lengths[0] + lengths[1] + lengths[2] + (row[1] ? 1 : 0);
          ++fetched;
        }
        mysql_free_result(result);
        if (fetched != kReadRows) state.SkipWithError("minimal read incomplete");
      },
      [&] {
        if (!access.ReadRealTimeData_Input(rows) || rows.size() != kReadRows) state.SkipWithError("read failed");
      },
      [&] { rows.clear(); });
  benchmark::DoNotOptimize(minimalBytes);
  mysql_close(mysql);
}

void BM_WriteOutputs(benchmark::State& state) {
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  CRealTimeDBAccess access;
  if (!mysql || !access.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  std::vector<CRealTimeDataEntry> records;
  std::string statement = std::string("insert into `") + kDatabase + "`.realtimedata_output(pointname, pointvalue) values";
  for (int i = 0; i < kWriteRecords; ++i) {
    const std::string name = platform::text::Format("AHU_%05d_Setpoint", i);
    const std::string value = platform::text::Format("%d.5", 18 + i % 8);
    records.emplace_back(SystemTime{}, name, platform::text::Utf8ToWide(value));
    statement += (i == 0 ? "('" : ",('") + name + "','" + value + "')";
  }
  const std::string clear = std::string("delete from ") + kDatabase + ".realtimedata_output";
  Paired(
      state, "WriteRealTimeDatas_Output, 1,000 records", kWriteTarget,
      [&] {
        if (mysql_real_query(mysql, statement.data(), statement.size()) != 0 ||
            mysql_affected_rows(mysql) != static_cast<my_ulonglong>(kWriteRecords)) {
          state.SkipWithError(mysql_error(mysql));
        }
      },
      [&] {
        if (!access.WriteRealTimeDatas_Output(records)) state.SkipWithError("write failed");
      },
      [&] { Run(mysql, clear); });
  mysql_close(mysql);
}

void BM_ReadHistory(benchmark::State& state) {
  MYSQL* mysql = OpenMysql(kDatabase);
  const Account a;
  qorlogic::Zaftdatalink::CCommonDBAccess access;
  if (!mysql || !access.RealConnect(a.host, a.user, a.password, kDatabase, a.port)) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  const std::string sql = "select * from " +
                          qorlogic::Zaftdatalink::CCommonDBAccess::GetHistoryTableName(kHistoryDay, 1) +
                          " where pointname = 'AHU_07_SupplyTemp' order by time";
  const SystemTime start = kHistoryDay;
  const SystemTime end = platform::time::MakeSystemTime(2031, 3, 5, 23, 59, 59);
  size_t minimalBytes = 0;
  std::wstring text;
  Paired(
      state, "ReadHistoryData, one point over a day of 5-second history", kHistoryTarget,
      [&] {
        Run(mysql, "set names utf8");
        if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) state.SkipWithError(mysql_error(mysql));
        MYSQL_RES* result = mysql_store_result(mysql);
        size_t rows = 0;
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
          const unsigned long* lengths = mysql_fetch_lengths(result);
          minimalBytes += lengths[0] + lengths[2] + (row[1] ? 1 : 0);
          ++rows;
        }
        mysql_free_result(result);
        if (rows != kHistoryRowsPerPoint) state.SkipWithError("minimal read incomplete");
      },
      [&] {
        if (!access.ReadHistoryData(L"AHU_07_SupplyTemp", start, end, 1, text)) state.SkipWithError("read failed");
        if (std::count(text.begin(), text.end(), L',') != kHistoryRowsPerPoint)
          state.SkipWithError("series incomplete");
      },
      [&] { text.clear(); });
  benchmark::DoNotOptimize(minimalBytes);
  mysql_close(mysql);
}

std::wstring StrategyName(int i) { return platform::text::FormatW(L"Strategy%02d", i % kStrategies); }

void BM_StrategyLog(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "qorlogic_bench_log";
  const fs::path oursFolder = root / "ours";
  const fs::path minimalFolder = root / "minimal" / "log" / "logic";
  std::vector<std::wstring> texts;
  for (int i = 0; i < kLogTexts; ++i) {
    texts.push_back(L"[" + StrategyName(i) +
                    platform::text::FormatW(L"] step %d: valve 42.5%%, pump on, 流量 12.3", i));
  }
  platform::files::SetProgramFolderForTesting(oursFolder.string());
  iconv_t toCp936 = iconv_open("CP936", "WCHAR_T");
  if (toCp936 == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("no code page 936 converter");
    return;
  }
  Paired(
      state, "AddLogText, 100,000 texts over 20 strategies", kLogTarget,
      [&] {
        std::vector<std::wstring> names;
        std::vector<std::tm> times;
        std::vector<const std::wstring*> pending;
        std::string bytes;
        std::string path;
        const auto flush = [&] {
          if (!fs::is_directory(minimalFolder)) fs::create_directories(minimalFolder);
          std::map<std::wstring, std::wstring> byName;
          for (size_t k = 0; k < pending.size(); ++k) {
            const std::tm& t = times[k];
            wchar_t stamp[32];
            std::swprintf(stamp, 32, L"%4d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec);
            std::wstring& lines = byName[names[k]];
            lines += stamp;
            lines += *pending[k];
            lines += L"\r\n";
          }
          for (const auto& [name, lines] : byName) {
            // Code page 936: two bytes per character at most.
            bytes.resize(lines.size() * 2);
            char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(lines.data()));
            size_t inLeft = lines.size() * sizeof(wchar_t);
            char* out = bytes.data();
            size_t outLeft = bytes.size();
            iconv(toCp936, nullptr, nullptr, nullptr, nullptr);
            if (iconv(toCp936, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
              state.SkipWithError("conversion failed");
            }
            bytes.resize(bytes.size() - outLeft);
            // The strategy names are ASCII.
            path.assign(minimalFolder.string()).append("/");
            for (const wchar_t c : name) path.push_back(static_cast<char>(c));
            path.append(".txt");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
              if (::write(fd, bytes.data(), bytes.size()) < 0) state.SkipWithError("append failed");
              ::close(fd);
            }
          }
          names.clear();
          times.clear();
          pending.clear();
        };
        for (int i = 0; i < kLogTexts; ++i) {
          const std::wstring& text = texts[i];
          const size_t close = text.find(L']');
          names.push_back(text.substr(1, close - 1));
          const std::time_t now = std::time(nullptr);
          localtime_r(&now, &times.emplace_back());
          pending.push_back(&text);
          if (pending.size() >= kLogBatch) flush();
        }
        flush();
      },
      [&] {
        CLogDBAccess log;
        for (const std::wstring& text : texts) log.AddLogText(text);
      },
      [&] { fs::remove_all(root); });
  iconv_close(toCp936);
  platform::files::SetProgramFolderForTesting("");
  fs::remove_all(root);
}

BENCHMARK(BM_ReadInput)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOutputs)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadHistory)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrategyLog)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::console::SetEnabled(false);
  benchmark::Initialize(&argc, argv);
  if (!PrepareDatabase()) {
    std::fprintf(stderr, "cannot prepare the benchmark database\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropDatabase();
  std::printf("\n");
  bool met = true;
  for (const auto& [what, comparison, target] : g_summary) met = benchreport::PrintRatio(what, comparison, target) && met;
  return met ? 0 : 1;
}
