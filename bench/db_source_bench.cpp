// One read cycle plus the copy step of the database point sources on a 10,000-row name/value table
// (10,000 points, no pauses), against minimal loops that run the same select and fill a map of the
// names and values: the MySQL source against the MySQL C API, the SQL Server source (MariaDB's ODBC
// driver, "mysql" dialect) against plain ODBC calls. The two of a pair are timed in turns within each
// iteration. Needs the MariaDB server of scripts/services.sh (account from QOR_MYSQL_HOST,
// QOR_MYSQL_PORT, QOR_ADMIN_USER, QOR_ADMIN_PASSWORD or their defaults) and the "MariaDB Unicode"
// ODBC driver. Prints the minimum and the median milliseconds per cycle of either side and the ratio
// of the medians; the target is 1.3.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/mysql_bench_support.h"
#include "bench/ratio_reporter.h"
#include "dataengine/sources/db/mysql_ctrl.h"
#include "dataengine/sources/db/sqlserver_ctrl.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr double kTargetRatio = 1.3;
constexpr int kRows = 10'000;
constexpr char kDatabase[] = "qorbench_dbsource";
constexpr char kSelect[] = "select * from `names`;";
// The engines' own threads wait this long between their steps, so only the timed calls read.
constexpr int kIdleMs = 3'600'000;

using benchdb::Account;
using benchdb::Env;
using benchdb::OpenMysql;
using benchdb::Run;

std::string PointName(int i) { return platform::text::Format("AHU_%05d_SupplyTemp", i); }

bool PrepareDatabase() {
  MYSQL* mysql = OpenMysql(nullptr);
  if (!mysql) return false;
  bool ok = Run(mysql, std::string("drop database if exists ") + kDatabase) &&
            Run(mysql, std::string("create database ") + kDatabase + " default character set utf8") &&
            Run(mysql, std::string("create table ") + kDatabase +
                           ".names (id int, name varchar(64), value varchar(64))");
  std::string sql = std::string("insert into ") + kDatabase + ".names values ";
  for (int i = 0; i < kRows; ++i) {
    sql += platform::text::Format("(%d,'%s','%d.%02d'),", i, PointName(i).c_str(), 15 + i % 20, i % 97);
  }
  sql.pop_back();
  ok = ok && Run(mysql, sql);
  mysql_close(mysql);
  return ok;
}

void DropDatabase() {
  if (MYSQL* mysql = OpenMysql(nullptr)) {
    Run(mysql, std::string("drop database if exists ") + kDatabase);
    mysql_close(mysql);
  }
}

std::vector<DataPointEntry> Points() {
  const Account a;
  std::vector<DataPointEntry> points;
  points.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    DataPointEntry p;
    p.name = platform::text::Utf8ToWide("p_" + PointName(i));
    p.param1 = platform::text::Utf8ToWide(PointName(i));
    p.param3 = platform::text::Utf8ToWide(a.host);
    p.param4 = platform::text::Utf8ToWide(a.user);
    p.param5 = platform::text::Utf8ToWide(a.password);
    p.param6 = std::to_wstring(a.port);
    p.param7 = L"names";
    p.param8 = platform::text::Utf8ToWide(kDatabase);
    p.param9 = L"0";
    points.push_back(std::move(p));
  }
  return points;
}

using benchreport::MsSince;

// Times minimal and ours in turns; the time of every call of either side is recorded.
template <typename Minimal, typename Ours>
void Paired(benchmark::State& state, Minimal minimal, Ours ours) {
  std::vector<double> minimalMs;
  std::vector<double> oursMs;
  bool minimalFirst = true;
  const auto timeMinimal = [&] {
    const auto start = std::chrono::steady_clock::now();
    minimal();
    minimalMs.push_back(MsSince(start));
  };
  const auto timeOurs = [&] {
    const auto start = std::chrono::steady_clock::now();
    ours();
    oursMs.push_back(MsSince(start));
  };
  for (auto _ : state) {
    benchreport::RunBoth(minimalFirst, timeMinimal, timeOurs);
    minimalFirst = !minimalFirst;
  }
  benchreport::Record(state, oursMs, minimalMs);
}

void BM_MysqlSourceCycle(benchmark::State& state) {
  MYSQL* mysql = OpenMysql(kDatabase);
  CMysqlCtrl engine;
  engine.SetPeriodsForTesting(kIdleMs, kIdleMs, kIdleMs);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetPointList(Points());
  if (!mysql || !engine.Init()) {
    state.SkipWithError("MySQL not reachable");
    if (mysql) mysql_close(mysql);
    return;
  }
  std::map<std::string, std::string> values;
  const auto minimal = [&] {
    if (mysql_real_query(mysql, kSelect, sizeof(kSelect) - 1) != 0) return state.SkipWithError(mysql_error(mysql));
    MYSQL_RES* result = mysql_store_result(mysql);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      values[std::string(row[1], lengths[1])] = row[2] ? std::string(row[2], lengths[2]) : std::string();
    }
    mysql_free_result(result);
  };
  const auto ours = [&] {
    engine.UpdateValue();
    engine.UpdatePoint();
  };
  Paired(state, minimal, ours);
  engine.Exit();
  mysql_close(mysql);
  if (values.size() != kRows || engine.NameMap().size() != kRows) state.SkipWithError("rows missing");
}

// Minimal ODBC: one statement per call, cells read as narrow text into a stack buffer.
void BM_SqlServerSourceCycle(benchmark::State& state) {
  const Account a;
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string connection = "DRIVER={MariaDB Unicode};SERVER=" + a.host + ";DATABASE=" + kDatabase + ";UID=" +
                           a.user + ";PWD={" + a.password + "};PORT=" + std::to_string(a.port) + ";";
  const bool connected = SQL_SUCCEEDED(SQLDriverConnectA(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connection.data()),
                                                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
  SqlServerSettings settings;
  settings.odbcDriver = "MariaDB Unicode";
  settings.connectExtra = "PORT=" + std::to_string(a.port);
  settings.dialect = SqlDialect::MySql;
  CSqlServerCtrl engine(settings);
  engine.SetPeriodsForTesting(kIdleMs, kIdleMs, kIdleMs);
  engine.SetStatementPauseMsForTesting(0);
  engine.SetPointList(Points());
  if (!connected || !engine.Init()) {
    state.SkipWithError("ODBC connection failed");
  } else {
    std::map<std::string, std::string> values;
    const auto minimal = [&] {
      SQLHSTMT stmt = nullptr;
      SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
      if (!SQL_SUCCEEDED(SQLExecDirectA(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSelect)), SQL_NTS))) {
        state.SkipWithError("select failed");
      }
      char name[256];
      char value[256];
      SQLLEN nameLength = 0;
      SQLLEN valueLength = 0;
      while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        SQLGetData(stmt, 2, SQL_C_CHAR, name, sizeof(name), &nameLength);
        SQLGetData(stmt, 3, SQL_C_CHAR, value, sizeof(value), &valueLength);
        values[nameLength > 0 ? std::string(name, static_cast<size_t>(nameLength)) : std::string()] =
            valueLength > 0 ? std::string(value, static_cast<size_t>(valueLength)) : std::string();
      }
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    };
    const auto ours = [&] {
      engine.UpdateValue();
      engine.UpdatePoint();
    };
    Paired(state, minimal, ours);
    if (values.size() != kRows || engine.NameMap().size() != kRows) state.SkipWithError("rows missing");
  }
  engine.Exit();
  std::fill(connection.begin(), connection.end(), '\0');
  if (connected) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

BENCHMARK(BM_MysqlSourceCycle)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_SqlServerSourceCycle)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

bool Summary(const char* what, const benchreport::Comparison& c) {
  return benchreport::PrintRatio(std::string(what) + ", " + std::to_string(kRows) +
                                     " rows and points, read cycle and copy step",
                                 c, kTargetRatio);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  platform::console::SetEnabled(false);
  if (!PrepareDatabase()) return 2;
  benchreport::CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  DropDatabase();
  std::printf("\n");
  bool met = Summary("MySQL source against the MySQL C API", reporter.Get("BM_MysqlSourceCycle"));
  met = Summary("SQL Server source (MariaDB ODBC) against plain ODBC", reporter.Get("BM_SqlServerSourceCycle")) && met;
  benchmark::Shutdown();
  return met ? 0 : 1;
}
