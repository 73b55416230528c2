// One S7 group read of 19 mixed items (bytes, words, reals, bits in DB1) against node-snap7's
// S7Server on 127.0.0.1:102, three ways in the same run:
//  - ours: CS7UDPCtrl::ReadDataIndex over the 19 points, with decoding into the points (the 50 ms
//    pause between groups of a full pass is left out);
//  - node-snap7: its S7Client.ReadMultiVars of the same items, in a node process of its own
//    (tests/peers/s7_client.js multi), per round without start-up and connect;
//  - replay: our request bytes sent on a plain socket and the answer read, nothing decoded.
// Ours and the replay run in alternating blocks on one server; node-snap7's rounds between them.
// Targets: ours not slower than node-snap7, and within 1.3 times the replay (medians of the blocks;
// the minimum is printed beside each).
// Needs port 102 of 127.0.0.1 free and the npm peers installed (scripts/install-deps.sh); binding
// port 102 needs root. Run it under the machine-wide lock: flock /tmp/qor-live.lock build/bench/s7_read_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/fieldbus/s7/s7_udp_ctrl.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/s7/s7_client.h"
#include "platform/s7/s7_codec.h"
#include "platform/text/text.h"
#include "bench/bench_figures.h"
#include "bench/s7_bench_support.h"

namespace {

namespace s7 = platform::s7;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 19;
constexpr int kBlocks = 10;
constexpr int kRoundsPerBlock = 300;
constexpr int kWarmUpRounds = 100;
constexpr double kNodeTarget = 1.0;
constexpr double kReplayTarget = 1.3;

// Item i of the group: byte, word, real or bit in turn, at DB1 byte i * 3.
struct Item {
  int start;
  int kind;  // 0 byte, 1 word, 2 real, 3 bit
};
Item ItemOf(int i) { return {i * 3, i % 4}; }

std::string Db1Hex() {
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += platform::text::Format("%02x", static_cast<uint8_t>(i * 7 + 1));
  return hex;
}

std::string ItemsJson() {
  // node-snap7's word lengths: 1 bit, 2 byte.
  std::string json = "[";
  for (int i = 0; i < kItems; ++i) {
    const Item item = ItemOf(i);
    const bool bit = item.kind == 3;
    const int bytes = item.kind == 0 ? 1 : item.kind == 1 ? 2 : 4;
    json += platform::text::Format("%s{\"Area\":132,\"WordLen\":%d,\"DBNumber\":1,\"Start\":%d,\"Amount\":%d}",
                                   i ? "," : "", bit ? 1 : 2, bit ? item.start * 8 + i % 8 : item.start,
                                   bit ? 1 : bytes);
  }
  return json + "]";
}

std::vector<DataPointEntry> Points() {
  static const wchar_t* kKinds[] = {L"DB1,BYTE%d", L"DB1,WORD%d", L"DB1,REAL%d"};
  std::vector<DataPointEntry> points;
  for (int i = 0; i < kItems; ++i) {
    const Item item = ItemOf(i);
    DataPointEntry p;
    p.name = platform::text::FormatW(L"bench_%02d", i);
    p.param1 = item.kind == 3 ? platform::text::FormatW(L"DB1,X%d.%d", item.start, i % 8)
                              : platform::text::FormatW(kKinds[item.kind], item.start);
    points.push_back(p);
  }
  return points;
}

}  // namespace

int main() {
  platform::console::SetEnabled(false);
  const std::string folder = "/tmp/qor_s7_read_bench";
  platform::files::RemovePathRecursive(folder);
  platform::files::CreateOneFolder(folder);
  platform::files::SetProgramFolderForTesting(folder);

  const pid_t server = s7bench::StartServer(folder, {"DB1:64:" + Db1Hex()});
  auto stopServer = [&] { s7bench::StopServer(server); };
  if (server < 0) {
    std::fprintf(stderr, "the S7 server did not start (port 102 busy, not root, or peers not installed)\n");
    return 2;
  }

  std::vector<DataPointEntry> points = Points();
  CS7UDPCtrl driver(L"127.0.0.1", 0, 1);
  driver.SetPointList(points);
  std::vector<s7::ItemAddress> items;
  for (int i = 0; i < kItems; ++i) {
    const Item item = ItemOf(i);
    items.push_back(item.kind == 3 ? s7::BitItem(0x84, 1, item.start * 8 + i % 8)
                                   : s7::ByteItem(0x84, 1, item.start, item.kind == 0 ? 1 : item.kind == 1 ? 2 : 4));
  }
  s7bench::Replay replay;
  if (!driver.Init() || !replay.Open({items})) {
    std::fprintf(stderr, "could not connect to the S7 server\n");
    stopServer();
    return 2;
  }
  for (int i = 0; i < kWarmUpRounds; ++i) {
    driver.ReadDataIndex(0, kItems - 1);
    replay.Round();
  }

  const std::string json = ItemsJson();
  std::vector<double> ours, replayed, node;
  bool ok = true;
  for (int block = 0; block < kBlocks && ok; ++block) {
    // The order of the two in-process sides switches every block.
    for (int side = 0; side < 2; ++side) {
      const bool oursNow = (block + side) % 2 == 0;
      const auto start = Clock::now();
      for (int r = 0; r < kRoundsPerBlock; ++r) {
        ok = ok && (oursNow ? driver.ReadDataIndex(0, kItems - 1) : replay.Round());
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRoundsPerBlock;
      (oursNow ? ours : replayed).push_back(us);
    }
    const std::string text = s7bench::RunNode({s7bench::PeerScript("s7_client.js"), "multi", "127.0.0.1",
                                      std::to_string(kRoundsPerBlock), json});
    const auto at = text.find("ns_per_round ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "node-snap7 client failed\n");
      ok = false;
      break;
    }
    node.push_back(std::stod(text.substr(at + 13)) / 1000.0);
  }
  driver.Exit();
  stopServer();
  if (!ok) {
    std::fprintf(stderr, "a read failed during the run\n");
    return 2;
  }

  std::printf("S7 group read of %d items, %d blocks of %d rounds, microseconds per round:\n", kItems, kBlocks,
              kRoundsPerBlock);
  const bool nodeMet = benchreport::PrintRatio("  ours (ReadDataIndex with decoding) against node-snap7 ReadMultiVars",
                                               benchreport::Compare(ours, node), kNodeTarget, "us");
  const bool replayMet = benchreport::PrintRatio("  ours against a raw replay of our request bytes",
                                                 benchreport::Compare(ours, replayed), kReplayTarget, "us");
  return nodeMet && replayMet ? 0 : 1;
}
