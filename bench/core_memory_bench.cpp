// Resident memory of the real qorcore program: started against the servers of scripts/services.sh
// with a project file of 1,000 and of 100,000 virtual points (built by the sqlcipher tool), it runs
// until its first input cycles are done; then VmRSS and VmHWM (the peak) are read from
// /proc/<pid>/status. Each size is started three times; the minimum and the median are printed.
// Targets: at most 1.2 kB per point at 100,000 points for the resident memory and for the peak
// alike, at most 40 MB at 1,000 points. The time from the start to the first finished cycle is
// reported as well.
// What the program shares with others is left as it was found: it runs with the installation's
// default engine password (its schema build grants the application accounts with it) and the
// accounts are put back afterwards, as is the qorlog database (bench/mysql_bench_support.h); its
// Redis keys realtime_data and realtime_data_update_time are saved and restored; it runs only while
// nobody consumes rtdata_pv, which it deletes afterwards when it did not exist and empties when it
// was empty. Its database is its own, and it listens for project files on 127.0.0.9 (the port,
// 3456, is fixed in the program), so it needs only that address free. Run it under the lock of the
// live tests:
// flock /tmp/qor-live.lock build/bench/core_memory_bench. With --before=<path> that copy of qorcore
// is measured in the same run, for a comparison with an earlier build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/broker_bench_support.h"
#include "bench/core_program_support.h"
#include "bench/mysql_bench_support.h"
#include "bench/redis_bench_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProjectKey[] = "bench.memory-key";
constexpr char kDatabasePrefix[] = "qorbench_memory_";
constexpr char kListenAddress[] = "127.0.0.9";
constexpr int kRepetitions = 3;
constexpr int kIntervalMs = 500;
constexpr int kStartMs = 180000;
constexpr int kCycleMs = 60000;
// Cycles run before the figures are read: the first ones fill the caches of the cycle.
constexpr int kCycles = 4;
constexpr char kStarted[] = "engine started successfully!";
constexpr char kCycleLine[] = "Time: InsertRealTimeDatas_Input_v2 num:";

constexpr double kLargeTargetKbPerPoint = 1.2;
constexpr double kSmallTargetMb = 40.0;

struct Figures {
  bool ok = false;
  double rssKb = 0.0;
  double peakKb = 0.0;
  double firstCycleS = 0.0;
};

void WriteIni(const fs::path& folder) {
  std::ostringstream sections;
  sections << "[core]\nserver=" << testenv::Servers().mysqlHost << "\ndbbuild=1\nsitemode=0\ninterval=" << kIntervalMs
           << "\n"
           << "[zaftgateway]\ndelaywhenstart=2\n"
           << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
           << "instancepausems=300\npointbufferms=1000\n"
           << "[filetransfer]\nbindaddress=" << kListenAddress << "\nallowlist=127.0.0.1\n";
  benchcore::WriteProgramIni(folder, sections.str(), kProjectKey);
}

Figures Measure(const std::string& binary, int count) {
  Figures figures;
  const std::string database = kDatabasePrefix + std::to_string(count);
  e2e::CAdminSession admin;
  if (!admin.Connected()) return figures;
  admin.Execute("DROP DATABASE IF EXISTS " + database);
  const fs::path folder = testenv::ScratchDir("core_memory_" + std::to_string(count));
  const fs::path program = benchcore::PrepareProgramFolder(folder, binary);
  WriteIni(folder);
  const std::string project = (folder / "qordb.s3db").string();
  e2e::BuildProjectFile(project, kProjectKey, database, benchcore::SitePoints(count, 5));
  if (!fs::exists(project)) return figures;

  e2e::CChildProcess core;
  const auto started = std::chrono::steady_clock::now();
  if (!benchcore::StartProgram(core, program, folder)) return figures;
  const bool running = core.WaitForOutput(kStarted, kStartMs) && core.WaitForOutput(kCycleLine, kStartMs);
  const auto firstCycle = std::chrono::steady_clock::now();
  if (running && core.WaitForOutput(kCycleLine, kCycleMs * kCycles, kCycles)) {
    const benchcore::MemorySample memory = benchcore::SampleMemory(core.Pid());
    figures.rssKb = memory.rssKb;
    figures.peakKb = memory.peakKb;
    figures.firstCycleS = std::chrono::duration<double>(firstCycle - started).count();
    figures.ok = figures.rssKb > 0.0;
  } else {
    std::fprintf(stderr, "qorcore with %d points did not run its cycles; output in %s\n", count,
                 (folder / "qorcore.out").c_str());
  }
  benchcore::StopProgram(core);
  admin.Execute("DROP DATABASE IF EXISTS " + database);
  std::error_code ignored;
  if (figures.ok) fs::remove_all(folder, ignored);
  return figures;
}

struct Report {
  bool ok = false;
  bool met = false;
};

Report MeasureAndPrint(const std::string& label, const std::string& binary) {
  Report report;
  std::vector<double> smallMb, smallPeakMb, smallFirst, largeKb, largePeakKb, largeFirst, pointsKb;
  for (int i = 0; i < kRepetitions; ++i) {
    const Figures small = Measure(binary, 1'000);
    const Figures large = Measure(binary, 100'000);
    if (!small.ok || !large.ok) return report;
    smallMb.push_back(small.rssKb / 1024.0);
    smallPeakMb.push_back(small.peakKb / 1024.0);
    smallFirst.push_back(small.firstCycleS);
    largeKb.push_back(large.rssKb / 100'000.0);
    largePeakKb.push_back(large.peakKb / 100'000.0);
    largeFirst.push_back(large.firstCycleS);
    // What the points themselves cost, beyond the program's own memory.
    pointsKb.push_back((large.rssKb - small.rssKb) / 99'000.0);
  }
  using benchreport::SpreadOf;
  const bool smallMet = benchreport::PrintLimit(label + ", 1000 points, VmRSS", SpreadOf(smallMb), kSmallTargetMb, "MB");
  benchreport::PrintSpread(label + ", 1000 points, peak (VmHWM)", SpreadOf(smallPeakMb), "MB");
  benchreport::PrintSpread(label + ", 1000 points, first cycle after", SpreadOf(smallFirst), "s");
  // "at most": the limit printed is the target, met when the median does not exceed it.
  const bool largeMet = benchreport::PrintLimit(label + ", 100000 points, VmRSS per point", SpreadOf(largeKb),
                                                kLargeTargetKbPerPoint + 1e-9, "kB");
  const bool peakMet = benchreport::PrintLimit(label + ", 100000 points, peak (VmHWM) per point", SpreadOf(largePeakKb),
                                               kLargeTargetKbPerPoint + 1e-9, "kB");
  benchreport::PrintSpread(label + ", 100000 points, first cycle after", SpreadOf(largeFirst), "s");
  benchreport::PrintSpread(label + ", of which the points", SpreadOf(pointsKb), "kB per point");
  report.ok = true;
  report.met = smallMet && largeMet && peakMet;
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string before;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--before=", 0) == 0) before = argument.substr(9);
  }
  benchmq::QueueState queue;
  if (!benchcore::ProgramMayRun(kListenAddress, queue)) return 2;
  Report report;
  {
    const benchdb::CSharedDatabases databases;
    benchdb::CAccountSnapshot accounts(kDatabasePrefix);
    const benchredis::CKeySnapshot keys({"realtime_data", "realtime_data_update_time"});
    if (!accounts.Taken()) return 2;
    if (!before.empty() && !MeasureAndPrint("before", before).ok) return 2;
    report = MeasureAndPrint("this build", QORCORE_BINARY);
    benchmq::RestoreQueue("rtdata_pv", queue);
  }
  if (!report.ok) return 2;
  return report.met ? 0 : 1;
}
