// The S7 edition's read round: s7engine::CS7UDPCtrl::ReadDataOnce over 190 points (ten groups of
// 19 bytes, words, reals and bits in DB1, the 10 ms pause between groups replaced by nothing)
// against a replay of the same ten request byte strings on a plain socket with nothing decoded,
// in alternating blocks on one node-snap7 S7Server on 127.0.0.1:102. Target: within 1.3 times the
// replay (medians of the blocks; the minimum is printed beside each). Needs port 102 of 127.0.0.1 free, root, and the npm peers installed
// (scripts/install-deps.sh). Run it under the machine-wide lock:
//   flock /tmp/qor-live.lock build/bench/s7engine_read_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/s7_bench_support.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/s7/s7_codec.h"
#include "platform/text/text.h"
#include "s7engine/driver/s7_udp_ctrl.h"

namespace {

namespace s7 = platform::s7;
using Clock = std::chrono::steady_clock;

constexpr int kPoints = 190;
constexpr int kGroup = s7engine::CS7UDPCtrl::kBatchSize;
constexpr int kDbBytes = 600;
constexpr int kBlocks = 10;
constexpr int kRoundsPerBlock = 60;
constexpr int kWarmUpRounds = 20;
constexpr double kReplayTarget = 1.3;

// Point i: byte, word, real or bit in turn, at DB1 byte i * 3.
int StartOf(int i) { return i * 3; }
int KindOf(int i) { return i % 4; }  // 0 byte, 1 word, 2 real, 3 bit

std::string Db1Hex() {
  std::string hex;
  for (int i = 0; i < kDbBytes; ++i) hex += platform::text::Format("%02x", static_cast<uint8_t>(i * 7 + 1));
  return hex;
}

}  // namespace

int main() {
  platform::console::SetEnabled(false);
  // No web service: the driver's ping answers "unknown" at once and the port test decides.
  settings::InstallSettings install;
  install.webPort = 1;
  settings::SetInstallSettingsForTesting(install);
  const std::string folder = "/tmp/qor_s7engine_read_bench";
  platform::files::RemovePathRecursive(folder);
  platform::files::CreateOneFolder(folder);
  platform::files::SetProgramFolderForTesting(folder);

  const pid_t server = s7bench::StartServer(folder, {"DB1:" + std::to_string(kDbBytes) + ":" + Db1Hex()});
  if (server < 0) {
    std::fprintf(stderr, "the S7 server did not start (port 102 busy, not root, or peers not installed)\n");
    return 2;
  }

  static const wchar_t* kForms[] = {L"DB1,BYTE%d", L"DB1,WORD%d", L"DB1,REAL%d"};
  std::vector<DataPointEntry> points;
  std::vector<std::vector<s7::ItemAddress>> groups((kPoints + kGroup - 1) / kGroup);
  for (int i = 0; i < kPoints; ++i) {
    DataPointEntry p;
    p.name = platform::text::FormatW(L"bench_%03d", i);
    const int kind = KindOf(i);
    p.param1 = kind == 3 ? platform::text::FormatW(L"DB1,X%d.%d", StartOf(i), i % 8)
                         : platform::text::FormatW(kForms[kind], StartOf(i));
    points.push_back(p);
    groups[static_cast<std::size_t>(i / kGroup)].push_back(
        kind == 3 ? s7::BitItem(0x84, 1, StartOf(i) * 8 + i % 8)
                  : s7::ByteItem(0x84, 1, StartOf(i), kind == 0 ? 1 : kind == 1 ? 2 : 4));
  }
  s7engine::CS7UDPCtrl driver(L"127.0.0.1", 0, 1);
  driver.SetPointList(points);
  driver.SetPauseHookForTesting([](int) {});
  s7bench::Replay replay;
  if (!driver.Init() || !replay.Open(groups)) {
    std::fprintf(stderr, "could not connect to the S7 server\n");
    s7bench::StopServer(server);
    return 2;
  }
  bool ok = true;
  for (int i = 0; i < kWarmUpRounds && ok; ++i) ok = driver.ReadDataOnce() && replay.Round();

  std::vector<double> ours, replayed;
  for (int block = 0; block < kBlocks && ok; ++block) {
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (block + side) % 2 == 0;
      const auto start = Clock::now();
      for (int r = 0; r < kRoundsPerBlock && ok; ++r) ok = oursNow ? driver.ReadDataOnce() : replay.Round();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoundsPerBlock;
      (oursNow ? ours : replayed).push_back(us);
    }
  }
  driver.ExitPLCConnection();
  s7bench::StopServer(server);
  if (!ok || driver.Points().size() != static_cast<std::size_t>(kPoints)) {
    std::fprintf(stderr, "a read failed during the run\n");
    return 2;
  }
  std::printf("S7 edition read round of %d points in %zu groups, %d blocks of %d rounds, microseconds per round:\n",
              kPoints, groups.size(), kBlocks, kRoundsPerBlock);
  const bool met = benchreport::PrintRatio("  ours (ReadDataOnce with decoding) against a raw replay of the request bytes",
                                           benchreport::Compare(ours, replayed), kReplayTarget, "us");
  return met ? 0 : 1;
}
