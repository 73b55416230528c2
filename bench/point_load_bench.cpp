// Loading the point table of a large project file: CDataPointManager::Init plus the first sort,
// against a bare step loop over the same rows that only touches every cell (the cost of SQLite
// and the decryption alone). Prints the time of one load and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/point/data_point_manager.h"
#include "common/point/parse_string_param3.h"
#include "common/project/sqlite_access.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace {

constexpr int kPointCount = 100000;
constexpr int kSqliteRow = 100;
constexpr char kKey[] = "bench-key.2024";
constexpr double kLimitSeconds = 2.0;

std::filesystem::path g_folder;
std::string g_projectPath;

// list_point in the column layout of the project files (name in 1, Param1-Param10 in 14-23,
// SourceType in 24, store cycle in 29, extension texts in 34-36).
std::string SchemaSql() {
  std::string sql =
      "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, highhigh DOUBLE, "
      "low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, Param28 TEXT, Param29 TEXT, "
      "Param30 TEXT";
  for (int n = 1; n <= 10; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  return sql + ");";
}

// A site of kPointCount points of five kinds, every point at its own address.
bool BuildProjectFile() {
  std::error_code ec;
  std::filesystem::remove(g_projectPath, ec);
  CSqliteAcess db(g_projectPath, kKey);
  if (!db.GetOpenState()) return false;
  const std::string fill =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(kPointCount) +
      ") INSERT INTO list_point (id, name, SourceType, Param1, Param2, Param3, Param4, Param5, Param7, Param11, "
      "ch_description, unit, R_W, Param13, Param14, Param15, Param20, Param21, Param22) "
      "SELECT x, 'AHU' || (x / 100) || '_Point_' || x, "
      "CASE x % 5 WHEN 0 THEN 'modbus' WHEN 1 THEN 'bacnet' WHEN 2 THEN 'vpoint' WHEN 3 THEN 'simense1200tcp' "
      "ELSE 'OPC' END, "
      "'192.168.' || (x / 250 % 250) || '.' || (x % 250), ' AI ', 40001 + x, '10', '1', '1', "
      "CASE x % 3 WHEN 0 THEN '2' WHEN 1 THEN '5' ELSE '0' END, "
      "'supply air temperature of unit ' || x, 'degC', '1', '0', '100', '3', 'floor ' || (x % 20), "
      "'AHU' || (x / 100), 'zone' FROM n;";
  return db.SqlExe(SchemaSql()) == 0 && db.BeginTransaction() == 0 && db.SqlExe(fill) == 0 &&
         db.CommitTransaction() == 0;
}

// One load with its first sort; the number of points loaded.
int LoadOnce() {
  CDataPointManager table;
  table.SetFilePath(platform::text::Utf8ToWide(g_projectPath));
  table.Init({});
  table.GetModbusPointCount();
  return table.GetAllPointCount();
}

void BM_LoadPointTable(benchmark::State& state) {
  for (auto _ : state) {
    auto table = std::make_unique<CDataPointManager>();
    table->SetFilePath(platform::text::Utf8ToWide(g_projectPath));
    table->Init({});
    const int modbus = table->GetModbusPointCount();  // the first getter sorts the table
    benchmark::DoNotOptimize(modbus);
    // Freeing the table belongs to the engine's stop, not to its load.
    state.PauseTiming();
    if (table->GetAllPointCount() != kPointCount) state.SkipWithError("not every point was loaded");
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPointCount);
}

void BM_ReferenceStepLoop(benchmark::State& state) {
  for (auto _ : state) {
    CSqliteAcess db(g_projectPath, kKey);
    size_t bytes = 0;
    int rows = 0;
    db.SqlQuery("select * from list_point order by id ;");
    const int columns = db.getColumn_Count();
    while (db.SqlStep() == kSqliteRow) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        if (db.getColumn_Text(c)) bytes += static_cast<size_t>(db.getColumn_Bytes(c));
      }
    }
    db.SqlFinalize();
    benchmark::DoNotOptimize(bytes);
    if (rows != kPointCount) state.SkipWithError("not every row was read");
  }
  state.SetItemsProcessed(state.iterations() * kPointCount);
}

BENCHMARK(BM_ReferenceStepLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadPointTable)->Unit(benchmark::kMillisecond)->Iterations(5);

// Keeps the mean real time of each benchmark for the summary.
class CRecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) m_seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1000.0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Seconds(const std::string& name) const {
    const auto found = m_seconds.find(name);
    return found == m_seconds.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> m_seconds;  // per iteration; the unit above is milliseconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_folder = std::filesystem::temp_directory_path() / "qor_point_load_bench";
  g_projectPath = (g_folder / "project.s3db").string();
  if (g_projectPath.find("4db") != std::string::npos) {
    std::fprintf(stderr, "temporary folder %s would make the file unencrypted; set TMPDIR\n", g_folder.c_str());
    return 1;
  }
  std::filesystem::create_directories(g_folder);
  // The log folder of the point table goes beside the file, not beside the benchmark.
  platform::files::SetProgramFolderForTesting(g_folder.string());
  settings::InstallSettings install;
  install.projectKey = kKey;
  settings::SetInstallSettingsForTesting(install);
  if (!BuildProjectFile()) {
    std::fprintf(stderr, "could not build %s\n", g_projectPath.c_str());
    return 1;
  }

  // The first load of a process also pays for fresh memory from the system (page faults), which the
  // repeated loads of the benchmark reuse; it is what a program start sees.
  const auto coldStart = std::chrono::steady_clock::now();
  const int coldPoints = LoadOnce();
  const double cold = std::chrono::duration<double>(std::chrono::steady_clock::now() - coldStart).count();

  CRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double load = reporter.Seconds("BM_LoadPointTable");
  const double reference = reporter.Seconds("BM_ReferenceStepLoop");
  if (load > 0.0 && reference > 0.0) {
    std::printf("\nLoading %d points: %.3f s (limit %.1f s: %s); bare step loop %.3f s; ratio %.2f\n", kPointCount,
                load, kLimitSeconds, load < kLimitSeconds ? "met" : "EXCEEDED", reference, load / reference);
  }
  std::printf("First load in a fresh process (%d points, fresh memory): %.3f s\n", coldPoints, cold);
  CParseStringParam3::DestoryInstance();
  benchmark::Shutdown();
  return load > 0.0 && load < kLimitSeconds ? 0 : 1;
}
