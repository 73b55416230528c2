// The real qorcore program at site scale: a project file of N virtual points whose values never
// change, the program's default periods (500 ms between cycles), a fresh database per size. For each
// N it reports
//   first start  the time from the process start to the first finished input cycle,
//   cycle        the mean turn of the main loop beyond its 500 ms pause (from the times at which
//                the cycles' timing lines appear),
//   memory       VmRSS after the steady-state time (default 3 minutes) and the peak VmHWM, both in kB
//                per point,
//   stop         the time from SIGTERM to the end of the process (at most 10 s).
// Targets: first start at 1,000,000 points <= 20 s; steady VmRSS <= 1.0 kB per point at 100,000 and
// <= 0.9 at 1,000,000 points; cycle at 1,000,000 points <= 250 ms.
//
//   scale_bench [--points=10000,100000,1000000] [--steady=180] [--stop-during-start=<s>] [--keep]
//
// --steady is in seconds; a short run (e.g. --points=10000 --steady=20) checks the set-up.
// --stop-during-start sends SIGTERM that many seconds after the start, while the program still
// loads its points, and reports how long it takes to end. --keep keeps the scratch folders (the
// program, its ini, the project file and its output) for a closer look.
//
// What it shares with others is left as it was found: the database is its own
// (qorbench_scale_<N>_<pid>), the Redis server is its own (a redis-server child on a free loopback
// port, without persistence), the program listens for project files on 127.0.0.56 (port 3456 is
// fixed in the program). The broker's queue names are fixed in the program: it runs only while
// nobody consumes rtdata_pv, which it deletes afterwards when it did not exist and empties when it
// was empty; the schema build's shared accounts and the qorlog database are put back afterwards
// (bench/mysql_bench_support.h). The program consumes the shared command queues
// (vpoint_point_command, modbus_point_command) while it runs, so nothing else may send commands
// meanwhile: run it under the lock of the live tests,
// flock /tmp/qor-live.lock build/bench/scale_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/broker_bench_support.h"
#include "bench/core_program_support.h"
#include "bench/mysql_bench_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kProjectKey[] = "bench.scale-key";
constexpr char kDatabasePrefix[] = "qorbench_scale_";
constexpr char kListenAddress[] = "127.0.0.56";
constexpr int kDefaultIntervalMs = 500;  // the program's default pause between cycles
constexpr int kStartLimitMs = 900000;
constexpr int kStopLimitMs = 10000;
constexpr char kCycleLine[] = "Time: InsertRealTimeDatas_Input_v2 num:";

constexpr double kFirstStartTargetS = 20.0;    // at 1,000,000 points
constexpr double kRssTarget100k = 1.0;         // kB per point
constexpr double kRssTarget1M = 0.9;           // kB per point
constexpr double kCycleTargetMs = 250.0;       // at 1,000,000 points

struct Figures {
  bool ok = false;
  double firstStartS = 0.0;
  double cycleMs = 0.0;
  double rssKb = 0.0;
  double peakKb = 0.0;
  double stopS = -1.0;
  int cycles = 0;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void WriteIni(const fs::path& folder, int redisPort) {
  // No [core] interval and no [testperiods]: the program's default periods. The debug level
  // shows the cycles' timing lines.
  const std::string sections = "[core]\nserver=" + testenv::Servers().mysqlHost + "\ndbbuild=1\nsitemode=0\n" +
                               "[log]\nlevel=debug\n" + "[filetransfer]\nbindaddress=" + kListenAddress +
                               "\nallowlist=127.0.0.1\n";
  e2e::ProgramServers servers = e2e::SharedProgramServers();
  servers.redisHost = "127.0.0.1";
  servers.redisPort = redisPort;
  servers.redisPassword = "";
  benchcore::WriteProgramIni(folder, sections, kProjectKey, servers);
}

// The times at which the cycles' timing lines appeared, watched every 20 ms.
class CCycleWatch {
 public:
  explicit CCycleWatch(e2e::CChildProcess& core) : m_core(core) {}
  // Watches until deadline; returns the number of lines seen so far.
  int WatchUntil(Clock::time_point deadline) {
    while (Clock::now() < deadline && m_core.Running()) {
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_seen;
  }
  // Waits for the first line; false after timeoutMs.
  bool WaitFirst(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_seen == 0 && Clock::now() < deadline && m_core.Running()) {
      Poll();
      if (m_seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_seen > 0;
  }
  Clock::time_point First() const { return m_times.empty() ? Clock::time_point{} : m_times.front(); }
  // The mean gap between the lines after the first `skip`, less the pause: the loop's own turn.
  // The mean, as lines that arrive within one poll share its time (a poll late on a loaded
  // machine makes one gap short and the next long).
  double CycleMs(int skip) const {
    const size_t first = static_cast<size_t>(skip);
    if (m_times.size() < first + 2) return -1.0;
    const double span = std::chrono::duration<double, std::milli>(m_times.back() - m_times[first]).count();
    return std::max(0.0, span / static_cast<double>(m_times.size() - 1 - first) - kDefaultIntervalMs);
  }
  int Seen() const { return m_seen; }

 private:
  void Poll() {
    const int count = m_core.CountInOutput(kCycleLine);
    const Clock::time_point now = Clock::now();
    // Lines that arrived within one poll share its time; the gaps stay right on average.
    while (m_seen < count) {
      m_times.push_back(now);
      ++m_seen;
    }
  }

  e2e::CChildProcess& m_core;
  std::vector<Clock::time_point> m_times;
  int m_seen = 0;
};

struct Options {
  std::vector<int> points = {10'000, 100'000, 1'000'000};
  int steadyS = 180;
  int stopDuringStartS = 0;
  bool keep = false;  // keeps the scratch folders (program, ini, project file, output)
};

Figures Measure(int count, const Options& options, int redisPort) {
  Figures figures;
  const std::string database = kDatabasePrefix + std::to_string(count) + "_" + std::to_string(::getpid());
  e2e::CAdminSession admin;
  if (!admin.Connected()) return figures;
  admin.Execute("DROP DATABASE IF EXISTS " + database);
  const fs::path folder = testenv::ScratchDir("scale_" + std::to_string(count));
  const fs::path program = benchcore::PrepareProgramFolder(folder, QORCORE_BINARY);
  WriteIni(folder, redisPort);
  const std::string project = (folder / "qordb.s3db").string();
  e2e::BuildProjectFile(project, kProjectKey, database, benchcore::SitePoints(count, 7));
  if (!fs::exists(project)) return figures;

  e2e::CChildProcess core;
  const Clock::time_point started = Clock::now();
  if (!benchcore::StartProgram(core, program, folder)) return figures;
  CCycleWatch watch(core);
  bool running = false;
  if (options.stopDuringStartS > 0) {
    running = !watch.WaitFirst(options.stopDuringStartS * 1000) && core.Running();
    if (!running) std::fprintf(stderr, "%d points: started before the stop; no stop during the start\n", count);
  } else if (watch.WaitFirst(kStartLimitMs)) {
    figures.firstStartS = Seconds(started, watch.First());
    std::printf("%d points: first cycle after %.1f s; steady state for %d s\n", count, figures.firstStartS,
                options.steadyS);
    std::fflush(stdout);
    watch.WatchUntil(Clock::now() + std::chrono::seconds(options.steadyS));
    const benchcore::MemorySample memory = benchcore::SampleMemory(core.Pid());
    figures.rssKb = memory.rssKb;
    figures.peakKb = memory.peakKb;
    // The first cycles write every point; the turn is taken from the later ones.
    figures.cycleMs = watch.CycleMs(std::min(3, watch.Seen() / 2));
    figures.cycles = watch.Seen();
    running = core.Running() && figures.rssKb > 0.0;
  } else {
    std::fprintf(stderr, "qorcore with %d points did not finish a cycle; output in %s\n", count,
                 (folder / "qorcore.out").c_str());
  }
  const double stopS = benchcore::StopProgram(core);
  if (stopS >= 0.0) figures.stopS = stopS;
  figures.ok = running;
  admin.Execute("DROP DATABASE IF EXISTS " + database);
  std::error_code ignored;
  if (figures.ok && !options.keep) fs::remove_all(folder, ignored);
  return figures;
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

bool Print(int count, const Figures& f, const Options& options) {
  bool met = true;
  if (options.stopDuringStartS > 0) {
    const bool stopMet = f.stopS >= 0.0 && f.stopS <= kStopLimitMs / 1000.0;
    std::printf("%d points, SIGTERM %d s into the start: ended after %.2f s (target <= 10 s: %s)\n", count,
                options.stopDuringStartS, f.stopS, Verdict(stopMet).c_str());
    return stopMet;
  }
  const double rssPerPoint = f.rssKb / count;
  const double peakPerPoint = f.peakKb / count;
  std::printf("%d points, first start (process start to first cycle): %.2f s", count, f.firstStartS);
  if (count == 1'000'000) {
    const bool m = f.firstStartS <= kFirstStartTargetS;
    met = met && m;
    std::printf(" (target <= %g s: %s)", kFirstStartTargetS, Verdict(m).c_str());
  }
  std::printf("\n%d points, cycle (mean turn beyond the 500 ms pause, %d cycles): %.1f ms", count, f.cycles,
              f.cycleMs);
  if (count == 1'000'000) {
    const bool m = f.cycleMs >= 0.0 && f.cycleMs <= kCycleTargetMs;
    met = met && m;
    std::printf(" (target <= %g ms: %s)", kCycleTargetMs, Verdict(m).c_str());
  }
  std::printf("\n%d points, steady VmRSS after %d s: %.0f kB = %.3f kB per point", count, options.steadyS, f.rssKb,
              rssPerPoint);
  const double target = count == 100'000 ? kRssTarget100k : count == 1'000'000 ? kRssTarget1M : 0.0;
  if (target > 0.0) {
    const bool m = rssPerPoint <= target;
    met = met && m;
    std::printf(" (target <= %g kB: %s)", target, Verdict(m).c_str());
  }
  std::printf("\n%d points, peak VmHWM: %.0f kB = %.3f kB per point\n", count, f.peakKb, peakPerPoint);
  const bool stopMet = f.stopS >= 0.0 && f.stopS <= kStopLimitMs / 1000.0;
  std::printf("%d points, stop after SIGTERM: %.2f s (target <= 10 s: %s)\n", count, f.stopS,
              Verdict(stopMet).c_str());
  std::fflush(stdout);
  return met && stopMet;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--points=", 0) == 0) {
      options.points.clear();
      std::stringstream list(argument.substr(9));
      std::string item;
      while (std::getline(list, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n <= 0) return false;
        options.points.push_back(n);
      }
    } else if (argument.rfind("--steady=", 0) == 0) {
      options.steadyS = std::atoi(argument.c_str() + 9);
    } else if (argument.rfind("--stop-during-start=", 0) == 0) {
      options.stopDuringStartS = std::atoi(argument.c_str() + 20);
    } else if (argument == "--keep") {
      options.keep = true;
    } else {
      return false;
    }
  }
  return !options.points.empty() && options.steadyS > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: scale_bench [--points=10000,100000,1000000] [--steady=<s>] [--stop-during-start=<s>] [--keep]\n");
    return 2;
  }
  benchmq::QueueState queue;
  if (!benchcore::ProgramMayRun(kListenAddress, queue)) return 2;
  bool ok = true;
  bool met = true;
  {
    const benchdb::CSharedDatabases databases;
    benchdb::CAccountSnapshot accounts(kDatabasePrefix);
    if (!accounts.Taken()) return 2;
    const benchcore::CPrivateRedis redis(testenv::ScratchDir("scale_redis"));
    if (redis.Port() == 0) {
      std::fprintf(stderr, "redis-server of the benchmark did not start\n");
      return 2;
    }
    for (const int count : options.points) {
      const Figures figures = Measure(count, options, redis.Port());
      if (!figures.ok) {
        ok = false;
        break;
      }
      met = Print(count, figures, options) && met;
    }
    benchmq::RestoreQueue("rtdata_pv", queue);
  }
  if (!ok) return 2;
  return met ? 0 : 1;
}
