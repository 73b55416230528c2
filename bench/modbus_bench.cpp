// The Modbus TCP master's two hot paths, each against a reference measured in the same run:
//  - a read round of 10,000 holding registers (single-register points, so 100 read groups of 100
//    registers) with no pacing (request gap, station pause and the transport's pause after a
//    received block all 0), against a libmodbus client reading the same 100 ranges from the same
//    libmodbus server. Target: ratio at most 1.2.
//  - the same round with the master's real pacing (the transport's 200 ms pause after each received
//    block, a request gap of 1 ms), against the libmodbus client reading the same ranges with the
//    same pauses: the round's time and the CPU time of the process (server included) while it
//    ran, reported without a target (the pacing, not the code, sets the time).
//  - GetValueSet of 10,000 points whose registers hold the words of the last replies, against a
//    loop that decodes the same words and fills the same kind of value set with their texts, kept
//    from the last call and formatted again (with the same precision, by std::to_chars) only for a
//    word that changed, as the master keeps its texts. Target: ratio at most 2.
// The arms run in turns, the order alternating every iteration; each figure is the median of its
// arm's iterations, so that other load on the machine stays out of the ratio. Needs nothing but
// loopback.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/floor_json.h"
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"
#include "dataengine/fieldbus/modbus_tcp_frames.h"
#include "dataengine/remote/network_comm.h"
#include "platform/console/console.h"

namespace {

constexpr int kRegisters = 10'000;
constexpr int kGroupSize = 100;
constexpr double kRoundTarget = 1.2;
constexpr double kValueSetTarget = 2.0;

using benchreport::Median;

using benchreport::MsSince;

// User and system CPU time of this process so far, in ms.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::vector<DataPointEntry> Points(int count) {
  std::vector<DataPointEntry> points;
  points.reserve(count);
  for (int i = 0; i < count; ++i) {
    DataPointEntry point;
    point.name = L"B" + std::to_wstring(i % 7) + L"_AHU_" + std::to_wstring(10000 + i) + L"_SupplyAirTemp";
    point.sourceType = L"modbus";
    point.param1 = L"1";
    point.param2 = std::to_wstring(i + 1);
    point.param3 = L"3";
    point.param5 = L"127.0.0.1";
    point.param6 = L"0";
    points.push_back(std::move(point));
  }
  return points;
}

// A libmodbus server with 10,000 holding registers; one thread per connection.
class LibmodbusServer {
 public:
  LibmodbusServer() {
    m_mapping = modbus_mapping_new(0, 0, kRegisters, 0);
    for (int i = 0; i < kRegisters; ++i) m_mapping->tab_registers[i] = static_cast<uint16_t>(i * 7);
    m_context = modbus_new_tcp("127.0.0.1", 0);
    m_listener = modbus_tcp_listen(m_context, 4);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~LibmodbusServer() {
    m_stop.store(true);
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_acceptor.join();
    for (std::thread& t : m_connections) t.join();
    modbus_free(m_context);
    modbus_mapping_free(m_mapping);
  }
  int Port() const { return m_port; }

 private:
  void Accept() {
    while (!m_stop.load()) {
      const int fd = accept(m_listener, nullptr, nullptr);
      if (fd < 0) return;
      m_connections.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", m_port);
    modbus_set_socket(context, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int length = modbus_receive(context, query);
      if (length < 0) break;
      if (length > 0) modbus_reply(context, query, length, m_mapping);
    }
    close(fd);
    modbus_free(context);
  }

  modbus_mapping_t* m_mapping;
  modbus_t* m_context;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::vector<std::thread> m_connections;
};

struct Pair {
  double oursMs = 0;
  double referenceMs = 0;
};
Pair g_round;
benchreport::Comparison g_valueSet;
struct Paced {
  double oursMs = 0;
  double oursCpuMs = 0;
  double referenceMs = 0;
  double referenceCpuMs = 0;
};
Paced g_paced;

// The master of the 10,000 points with the request gap, connected to the server, and a libmodbus
// client connected to it; false (the state skipped) when either does not connect.
bool ConnectBoth(benchmark::State& state, const LibmodbusServer& server, int requestGapMs, CModbusTcpCtrl& master,
                 modbus_t*& client) {
  master.SetAddress("127.0.0.1", static_cast<uint16_t>(server.Port()));
  master.SetReadInterval(requestGapMs);
  master.SetIdInterval(0);
  master.SetTimeout(5000);
  master.SetPointList(Points(kRegisters));
  master.BuildModbusReadGroups();
  if (!master.Connect("127.0.0.1", static_cast<uint16_t>(server.Port())) || master.GetReadGroups().size() != 100) {
    state.SkipWithError("master not connected");
    return false;
  }
  client = modbus_new_tcp("127.0.0.1", server.Port());
  if (modbus_connect(client) != 0) {
    state.SkipWithError("libmodbus client not connected");
    return false;
  }
  return true;
}

void BM_ReadRound(benchmark::State& state) {
  platform::console::SetEnabled(false);
  CNetworkComm::GetInstance()->MarkActiveNode();
  CTcpIpComm::SetPausesForTesting(-1, -1);
  LibmodbusServer server;

  CModbusTcpCtrl master;
  modbus_t* client = nullptr;
  if (!ConnectBoth(state, server, 0, master, client)) return;
  std::vector<uint16_t> words(kGroupSize);
  std::vector<double> ours, reference;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const auto start = std::chrono::steady_clock::now();
      if ((arm == 0) == oursFirst) {
        if (master.SendReadCommandsByActive() != 1 || master.GetFailureCount() != 0) state.SkipWithError("round failed");
        ours.push_back(MsSince(start));
      } else {
        for (int first = 0; first < kRegisters; first += kGroupSize) {
          if (modbus_read_registers(client, first, kGroupSize, words.data()) != kGroupSize) {
            state.SkipWithError("libmodbus read failed");
          }
        }
        reference.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  modbus_close(client);
  modbus_free(client);
  master.Exit();
  CTcpIpComm::SetPausesForTesting(0, 0);
  g_round = {Median(ours), Median(reference)};
  state.counters["ours_ms"] = g_round.oursMs;
  state.counters["libmodbus_ms"] = g_round.referenceMs;
  state.counters["ratio"] = g_round.oursMs / g_round.referenceMs;
}
BENCHMARK(BM_ReadRound)->Iterations(101)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacedRound(benchmark::State& state) {
  platform::console::SetEnabled(false);
  CNetworkComm::GetInstance()->MarkActiveNode();
  CTcpIpComm::SetPausesForTesting(0, 0);  // the transport's own pauses
  constexpr int kRequestGapMs = 1;
  LibmodbusServer server;

  CModbusTcpCtrl master;
  modbus_t* client = nullptr;
  if (!ConnectBoth(state, server, kRequestGapMs, master, client)) return;
  std::vector<uint16_t> words(kGroupSize);
  for (auto _ : state) {
    double cpu = ProcessCpuMs();
    auto start = std::chrono::steady_clock::now();
    if (master.SendReadCommandsByActive() != 1 || master.GetFailureCount() != 0) state.SkipWithError("round failed");
    g_paced.oursMs = MsSince(start);
    g_paced.oursCpuMs = ProcessCpuMs() - cpu;
    // The master sends the next request after the gap, and its reply is read once the transport's
    // pause after the last reply is over.
    cpu = ProcessCpuMs();
    start = std::chrono::steady_clock::now();
    for (int first = 0; first < kRegisters; first += kGroupSize) {
      if (first > 0) std::this_thread::sleep_for(std::chrono::milliseconds(CTcpIpComm::kPauseAfterBlockMs));
      if (modbus_read_registers(client, first, kGroupSize, words.data()) != kGroupSize) {
        state.SkipWithError("libmodbus read failed");
      }
    }
    g_paced.referenceMs = MsSince(start);
    g_paced.referenceCpuMs = ProcessCpuMs() - cpu;
  }
  modbus_close(client);
  modbus_free(client);
  master.Exit();
  state.counters["ours_ms"] = g_paced.oursMs;
  state.counters["ours_cpu_ms"] = g_paced.oursCpuMs;
  state.counters["libmodbus_ms"] = g_paced.referenceMs;
  state.counters["libmodbus_cpu_ms"] = g_paced.referenceCpuMs;
}
BENCHMARK(BM_PacedRound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetValueSet(benchmark::State& state) {
  platform::console::SetEnabled(false);
  const std::vector<DataPointEntry> points = Points(kRegisters);
  CModbusTcpCtrl master;
  master.SetAddress("127.0.0.1", 502);
  master.SetPrecision(2);
  master.SetPointList(points);
  master.BuildModbusReadGroups();
  // The registers answer as the reply parser stores them.
  std::vector<uint16_t> words(kRegisters);
  for (int i = 0; i < kRegisters; ++i) words[i] = static_cast<uint16_t>(i * 7);
  for (int first = 1; first <= kRegisters; first += kGroupSize) {
    std::vector<unsigned char> reply = {static_cast<unsigned char>(first & 0xFF),
                                        static_cast<unsigned char>(first >> 8), 0, 0, 0, 3 + 2 * kGroupSize, 1, 3,
                                        2 * kGroupSize};
    for (int i = 0; i < kGroupSize; ++i) {
      reply.push_back(static_cast<unsigned char>(words[first - 1 + i] >> 8));
      reply.push_back(static_cast<unsigned char>(words[first - 1 + i] & 0xFF));
    }
    master.OnCommunication(reply.data(), reply.size());
  }
  // The floor keeps each point's last word and its text, and formats a word again only when it
  // changed, as the master keeps its texts.
  std::vector<int32_t> floorWords(kRegisters, -1);
  std::vector<std::wstring> floorTexts(kRegisters);
  DriverValueSet ours;
  DriverValueSet reference;
  ours.reserve(kRegisters + 2);
  reference.reserve(kRegisters + 2);
  std::vector<double> oursMs, referenceMs;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int arm = 0; arm < 2; ++arm) {
      const auto start = std::chrono::steady_clock::now();
      if ((arm == 0) == oursFirst) {
        ours.clear();
        master.GetValueSet(ours);
        oursMs.push_back(MsSince(start));
      } else {
        reference.clear();
        char text[40];
        for (int i = 0; i < kRegisters; ++i) {
          if (floorWords[i] != words[i]) {
            const int length = floortext::FormatDecimals(text, sizeof(text), 2, static_cast<int16_t>(words[i]));
            floorTexts[i] = floortext::Widen(text, length);
            floorWords[i] = words[i];
          }
          reference.emplace_back(points[i].name, floorTexts[i]);
        }
        referenceMs.push_back(MsSince(start));
      }
    }
    oursFirst = !oursFirst;
  }
  if (ours.size() != kRegisters + 2 || ours[kRegisters - 1].second != reference[kRegisters - 1].second) {
    state.SkipWithError("the value sets differ");
  }
  g_valueSet = benchreport::Compare(oursMs, referenceMs);
  state.counters["ours_ms"] = g_valueSet.ours.median;
  state.counters["floor_ms"] = g_valueSet.floor.median;
  state.counters["ratio"] = g_valueSet.Ratio();
}
BENCHMARK(BM_GetValueSet)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double roundRatio = g_round.referenceMs > 0 ? g_round.oursMs / g_round.referenceMs : 0.0;
  const bool roundMet = roundRatio > 0 && roundRatio <= kRoundTarget;
  std::printf("\nread round of %d registers: master %.2f ms, libmodbus client %.2f ms, ratio %.2f (target %.1f: %s)\n",
              kRegisters, g_round.oursMs, g_round.referenceMs, roundRatio, kRoundTarget, roundMet ? "met" : "MISSED");
  std::printf("read round of %d registers with the real pacing: master %.0f ms (CPU %.1f ms), libmodbus client "
              "%.0f ms (CPU %.1f ms)\n",
              kRegisters, g_paced.oursMs, g_paced.oursCpuMs, g_paced.referenceMs, g_paced.referenceCpuMs);
  const bool setMet = benchreport::PrintRatio("GetValueSet of " + std::to_string(kRegisters) +
                                                  " points, master against the decode-and-format floor",
                                              g_valueSet, kValueSetTarget);
  benchmark::Shutdown();
  return roundMet && setMet ? 0 : 1;
}
