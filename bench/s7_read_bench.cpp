// One S7 group read of 19 mixed items (bytes, words, reals, bits in DB1) against node-snap7's
// S7Server on 127.0.0.1:102, three ways in the same run:
//  - ours: CS7UDPCtrl::ReadDataIndex over the 19 points, with decoding into the points (the 50 ms
//    pause between groups of a full pass is left out);
//  - node-snap7: its S7Client.ReadMultiVars of the same items, in a node process of its own
//    (tests/peers/s7_client.js multi), per round without start-up and connect;
//  - replay: our request bytes sent on a plain socket and the answer read, nothing decoded.
// Ours and the replay run in alternating blocks on one server; node-snap7's rounds between them.
// Targets: ours not slower than node-snap7, and within 1.3 times the replay.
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

extern char** environ;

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

std::string PeerScript(const char* name) { return std::string(QOR_PEERS_DIR) + "/" + name; }

pid_t SpawnNode(const std::vector<std::string>& args, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  std::vector<std::string> texts = {"node"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

// Runs node with the arguments and returns its standard output ("" when it failed).
std::string RunNode(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t pid = SpawnNode(args, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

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

// The replay side: a plain ISO-on-TCP link that sends fixed bytes and reads whole answers.
struct Replay {
  int fd = -1;
  std::vector<uint8_t> request;
  std::vector<uint8_t> answer;

  bool Open() {
    fd = s7::OpenSocket(s7::kIsoTcpPort, "127.0.0.1", 5000);
    if (fd < 0) return false;
    // Plain blocking reads: the least work a client can do per answer.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    uint16_t local = 0, remote = 0;
    s7::TsapsFor(s7::kProtoIsoTcp, 0, 1, 2, local, remote);
    if (!Exchange(s7::EncodeConnectRequest(local, remote))) return false;
    if (!Exchange(s7::WrapData(s7::EncodeSetup(1)))) return false;
    std::vector<s7::ItemAddress> items;
    for (int i = 0; i < kItems; ++i) {
      const Item item = ItemOf(i);
      items.push_back(item.kind == 3 ? s7::BitItem(0x84, 1, item.start * 8 + i % 8)
                                     : s7::ByteItem(0x84, 1, item.start, item.kind == 0 ? 1 : item.kind == 1 ? 2 : 4));
    }
    request = s7::WrapData(s7::EncodeReadRequest(2, items));
    return true;
  }
  bool ReadExact(uint8_t* at, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd, at + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Exchange(const std::vector<uint8_t>& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    answer.resize(4);
    if (!ReadExact(answer.data(), 4)) return false;
    const std::size_t length = static_cast<std::size_t>(answer[2]) << 8 | answer[3];
    if (length < 4) return false;
    answer.resize(length);
    return ReadExact(answer.data() + 4, length - 4);
  }
  bool Round() { return Exchange(request); }
  ~Replay() { s7::CloseSocket(fd); }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main() {
  platform::console::SetEnabled(false);
  const std::string folder = "/tmp/qor_s7_read_bench";
  platform::files::RemovePathRecursive(folder);
  platform::files::CreateOneFolder(folder);
  platform::files::SetProgramFolderForTesting(folder);

  const int out = ::open((folder + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t server = SpawnNode({PeerScript("s7_server.js"), "127.0.0.1", "DB1:64:" + Db1Hex()}, out);
  ::close(out);
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::string text;
    platform::files::ReadWholeFile(folder + "/server.out", text);
    ready = text.find("ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto stopServer = [&] {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  };
  if (server < 0 || !ready) {
    std::fprintf(stderr, "the S7 server did not start (port 102 busy, not root, or peers not installed)\n");
    if (server > 0) stopServer();
    return 2;
  }

  std::vector<DataPointEntry> points = Points();
  CS7UDPCtrl driver(L"127.0.0.1", 0, 1);
  driver.SetPointList(points);
  Replay replay;
  if (!driver.Init() || !replay.Open()) {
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
    const std::string text = RunNode({PeerScript("s7_client.js"), "multi", "127.0.0.1",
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

  const double oursUs = Median(ours), replayUs = Median(replayed), nodeUs = Median(node);
  const double nodeRatio = oursUs / nodeUs, replayRatio = oursUs / replayUs;
  const bool nodeMet = nodeRatio <= kNodeTarget, replayMet = replayRatio <= kReplayTarget;
  std::printf("S7 group read of %d items, median of %d blocks of %d rounds:\n", kItems, kBlocks, kRoundsPerBlock);
  std::printf("  ours (ReadDataIndex with decoding)   %8.1f us\n", oursUs);
  std::printf("  node-snap7 S7Client.ReadMultiVars     %8.1f us\n", nodeUs);
  std::printf("  raw replay of our request bytes       %8.1f us\n", replayUs);
  std::printf("  ours / node-snap7 = %.2f (target %.1f: %s)\n", nodeRatio, kNodeTarget, nodeMet ? "met" : "MISSED");
  std::printf("  ours / replay     = %.2f (target %.1f: %s)\n", replayRatio, kReplayTarget,
              replayMet ? "met" : "MISSED");
  return nodeMet && replayMet ? 0 : 1;
}
