// What Modbus polling costs the whole qorcore program: the built program runs against a libmodbus
// server in this process with 100 connections of 100 holding registers (and 1 connection of
// 10,000), poll interval 1 s, request gap 1 ms, the values unchanging or changing twice a second.
// For each case it reports the points polled per second (registers the server was asked for) and
// the CPU time of qorcore (utime + stime of /proc/<pid>/stat) per 100,000 points polled, beside
// the floor: a plain libmodbus client (a child process of its own, no project code) that polls the
// same registers at the same pace (one thread per connection, the same request gap and poll
// interval, and between two requests of a round the 200 ms the program's transport pauses after
// each reply).
// Target: at most 0.3 CPU-s per 100,000 points polled at 100 x 100 with unchanging values. With
// changing values every point is also written, published and stored twice a second: that case is
// reported without a target.
// Beside its own CPU it reports the CPU that the servers spend over the same windows (utime + stime
// of their /proc/<pid>/stat, the processes found by name): MariaDB (mariadbd or mysqld; shared with
// others, so its figure during the floor's windows, when qorcore does not run, is printed as the
// background), and the program's own Redis (redis-server on its port) and RabbitMQ (beam.smp with
// its node's home folder). The program runs with its default periods (no [testperiods] in its ini).
//
// The program gets its own database (qorbench_modbusprog), its own Redis and RabbitMQ servers
// (started here on free loopback ports, so that no shared key or queue is touched), the default
// engine password and its own [filetransfer] bindaddress. Run it under the lock of the live tests:
//   flock /tmp/qor-live.lock build/bench/modbus_program_bench [--seconds=60] [--repetitions=3]
//       [--only=100x100] [--before=<path of an earlier qorcore>]
// --seconds: length of one measured window; --repetitions: windows per case (min and median are
// printed); --only: the cases whose name starts with the text; --before: that copy of qorcore is
// measured in the same run, for a comparison with an earlier build.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "bench/core_program_support.h"
#include "tests/support/core_installation.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kDatabase[] = "qorbench_modbusprog";
constexpr char kProjectKey[] = "bench.modbusprog-key";
constexpr char kBindAddress[] = "127.0.0.93";
constexpr int kStartMs = 180000;
constexpr int kWarmUpS = 15;
constexpr int kPollIntervalS = 1;
constexpr int kRequestGapMs = 1;
constexpr int kPauseAfterReplyMs = 200;  // the program's transport, after each received block
constexpr int kGroupRegisters = 100;     // the program's default span: 100 registers per request
constexpr int kChangePeriodMs = 500;
constexpr double kTargetCpuS = 0.3;

// ---- small helpers

bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, int timeoutMs) {
  return e2e::WaitUntil([port] { return PortAccepts(port); }, timeoutMs);
}

// utime + stime of a process (all its threads), in seconds; a negative value when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 ... 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processes whose name (/proc/<pid>/comm) is one of names and whose command line holds text.
std::vector<pid_t> PidsNamed(const std::vector<std::string>& names, const std::string& text) {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(text) != std::string::npos) pids.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
  }
  return pids;
}

// The server processes whose CPU is read beside the measured process's.
enum Server { kMariaDb, kRedis, kRabbitMq, kServers };
constexpr const char* kServerNames[kServers] = {"MariaDB", "Redis", "RabbitMQ"};
using ServerPids = std::array<std::vector<pid_t>, kServers>;

// The CPU seconds of every process of the list; those gone count 0.
double CpuSecondsOf(const std::vector<pid_t>& pids) {
  double total = 0.0;
  for (const pid_t pid : pids) total += std::max(0.0, CpuSeconds(pid));
  return total;
}

using benchreport::Median;

double Min(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// ---- the device side: a libmodbus server with one listening port per connection

class CModbusServer {
 public:
  CModbusServer(int connections, int registers) : m_registers(registers) {
    m_mapping = modbus_mapping_new(0, 0, registers, 0);
    for (int i = 0; i < registers; ++i) m_mapping->tab_registers[i] = static_cast<uint16_t>(i % 1000);
    m_context = modbus_new_tcp("127.0.0.1", 0);
    for (int i = 0; i < connections; ++i) {
      modbus_t* listener = modbus_new_tcp("127.0.0.1", 0);
      const int fd = modbus_tcp_listen(listener, 2);
      modbus_free(listener);
      if (fd < 0) continue;
      sockaddr_in address{};
      socklen_t length = sizeof(address);
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      m_listeners.push_back(fd);
      m_ports.push_back(ntohs(address.sin_port));
    }
    if (pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Serve(); });
  }
  ~CModbusServer() {
    SetChanging(false);
    m_stop.store(true);
    if (m_wake[1] >= 0 && write(m_wake[1], "x", 1) < 0) {
    }
    m_thread.join();
    for (int fd : m_listeners) close(fd);
    for (int fd : m_clients) close(fd);
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
    modbus_free(m_context);
    modbus_mapping_free(m_mapping);
  }
  CModbusServer(const CModbusServer&) = delete;
  CModbusServer& operator=(const CModbusServer&) = delete;

  const std::vector<int>& Ports() const { return m_ports; }
  // Registers asked for by read requests so far.
  uint64_t RegistersRead() const { return m_registersRead.load(); }
  uint16_t Word(int index) {
    std::lock_guard<std::mutex> guard(m_mappingLock);
    return m_mapping->tab_registers[index];
  }
  // On: every register takes a new value every kChangePeriodMs.
  void SetChanging(bool on) {
    if (on == m_changer.joinable()) return;
    if (!on) {
      m_changing.store(false);
      m_changer.join();
      return;
    }
    m_changing.store(true);
    m_changer = std::thread([this] {
      uint16_t step = 1;
      while (m_changing.load()) {
        {
          std::lock_guard<std::mutex> guard(m_mappingLock);
          for (int i = 0; i < m_registers; ++i) m_mapping->tab_registers[i] = static_cast<uint16_t>(i % 1000 + step);
        }
        ++step;
        std::this_thread::sleep_for(std::chrono::milliseconds(kChangePeriodMs));
      }
    });
  }

 private:
  void Serve() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int header = modbus_get_header_length(m_context);
    while (!m_stop.load()) {
      std::vector<pollfd> fds;
      fds.push_back({m_wake[0], POLLIN, 0});
      for (int fd : m_listeners) fds.push_back({fd, POLLIN, 0});
      for (int fd : m_clients) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents != 0) break;
      for (std::size_t i = 1; i <= m_listeners.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const int client = accept(fds[i].fd, nullptr, nullptr);
        if (client >= 0) m_clients.push_back(client);
      }
      std::vector<int> closed;
      for (std::size_t i = 1 + m_listeners.size(); i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        modbus_set_socket(m_context, fds[i].fd);
        const int length = modbus_receive(m_context, query);
        if (length < 0) {
          closed.push_back(fds[i].fd);
          continue;
        }
        if (length == 0) continue;
        if (query[header] == MODBUS_FC_READ_HOLDING_REGISTERS) {
          m_registersRead.fetch_add(static_cast<uint64_t>((query[header + 3] << 8) | query[header + 4]));
        }
        std::lock_guard<std::mutex> guard(m_mappingLock);
        modbus_reply(m_context, query, length, m_mapping);
      }
      for (int fd : closed) {
        close(fd);
        m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), fd), m_clients.end());
      }
    }
  }

  int m_registers;
  modbus_mapping_t* m_mapping = nullptr;
  std::mutex m_mappingLock;
  modbus_t* m_context = nullptr;
  std::vector<int> m_listeners;
  std::vector<int> m_ports;
  std::vector<int> m_clients;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_registersRead{0};
  std::atomic<bool> m_changing{false};
  std::thread m_changer;
  std::thread m_thread;
};

// ---- the floor: this program run as a plain libmodbus client (--floor-client)

int RunFloorClient(int registers, const std::vector<int>& ports) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int port : ports) {
    threads.emplace_back([&stop, port, registers] {
      modbus_t* client = modbus_new_tcp("127.0.0.1", port);
      if (client == nullptr || modbus_connect(client) != 0) {
        std::fprintf(stderr, "floor client: no connection to port %d\n", port);
        std::exit(3);
      }
      std::vector<uint16_t> words(kGroupRegisters);
      while (!stop.load()) {
        for (int first = 0; first < registers; first += kGroupRegisters) {
          const int count = std::min(kGroupRegisters, registers - first);
          if (modbus_read_registers(client, first, count, words.data()) != count) {
            std::fprintf(stderr, "floor client: read failed on port %d\n", port);
            std::exit(3);
          }
          // The program sends the next request after the gap, but reads its reply only once the
          // pause after the last one is over; the last reply's pause passes in the poll interval.
          if (first + count < registers) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterReplyMs));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRequestGapMs + kPollIntervalS * 1000));
      }
    });
  }
  // Ended by SIGTERM (default action) from the bench.
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// ---- the program side: a private Redis and RabbitMQ server, and the qorcore installation

class CPrivateServers {
 public:
  explicit CPrivateServers(const fs::path& folder) : m_folder(folder) {}
  ~CPrivateServers() { Stop(); }

  bool Start() {
    m_redis = std::make_unique<benchcore::CPrivateRedis>(m_folder / "redis");
    if (m_redis->Port() == 0) {
      std::fprintf(stderr, "the private redis-server did not start; see %s\n",
                   (m_folder / "redis" / "redis.out").c_str());
      return false;
    }
    m_brokerPort = benchcore::FreePort();
    const fs::path rabbit = m_folder / "rabbitmq";
    fs::create_directories(rabbit / "home");
    fs::create_directories(rabbit / "mnesia");
    fs::create_directories(rabbit / "log");
    std::ofstream(rabbit / "enabled_plugins") << "[].\n";
    m_home = (rabbit / "home").string();
    const std::string node = "qorbench_modbus_" + std::to_string(getpid()) + "@localhost";
    const std::map<std::string, std::string> environment = {
        {"HOME", m_home},
        {"RABBITMQ_NODENAME", node},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(m_brokerPort)},
        {"RABBITMQ_DIST_PORT", std::to_string(benchcore::FreePort())},
        {"RABBITMQ_MNESIA_BASE", (rabbit / "mnesia").string()},
        {"RABBITMQ_LOG_BASE", (rabbit / "log").string()},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", (rabbit / "enabled_plugins").string()},
        {"RABBITMQ_CONFIG_FILE", (rabbit / "rabbitmq").string()},
        {"RABBITMQ_PID_FILE", (rabbit / "pid").string()},
    };
    const std::string output = (m_folder / "rabbitmq.out").string();
    if (!m_broker.Start("/usr/lib/rabbitmq/bin/rabbitmq-server", {}, rabbit.string(), output, environment) ||
        !WaitForPort(m_brokerPort, 120000)) {
      std::fprintf(stderr, "the private RabbitMQ node did not start; see %s\n", (m_folder / "rabbitmq.out").c_str());
      return false;
    }
    return true;
  }

  void Stop() {
    benchcore::StopChild(m_broker, 30000);
    m_redis.reset();
  }

  int RedisPort() const { return m_redis ? m_redis->Port() : 0; }
  int BrokerPort() const { return m_brokerPort; }
  // MariaDB, this Redis (its title ends with its port) and this RabbitMQ node's Erlang VM (the one
  // with this node's home folder).
  ServerPids Pids() const {
    ServerPids pids;
    pids[kMariaDb] = PidsNamed({"mariadbd", "mysqld"}, "");
    std::string port = ":";
    port += std::to_string(RedisPort());
    for (const pid_t pid : PidsNamed({"redis-server"}, port)) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      while (!command.empty() && (command.back() == '\0' || command.back() == ' ')) command.pop_back();
      if (command.size() >= port.size() && command.compare(command.size() - port.size(), port.size(), port) == 0) {
        pids[kRedis].push_back(pid);
      }
    }
    pids[kRabbitMq] = PidsNamed({"beam.smp"}, "-home " + m_home);
    return pids;
  }

 private:
  fs::path m_folder;
  std::unique_ptr<benchcore::CPrivateRedis> m_redis;
  e2e::CChildProcess m_broker;
  int m_brokerPort = 0;
  std::string m_home;  // the node's home folder, on its Erlang VM's command line
};

struct Case {
  std::string name;
  int connections;
  int registers;  // per connection
  bool changing;
};

struct Window {
  double pointsPerS = 0.0;
  double cpuPer100k = 0.0;
  std::array<double, kServers> serverCpuPer100k{};  // over the same window
};

struct Figures {
  bool ok = false;
  std::vector<Window> windows;
};

// Measures windows of seconds each while the process pid runs; false when it ended.
bool MeasureWindows(pid_t pid, const ServerPids& servers, CModbusServer& server, int seconds, int repetitions,
                    std::vector<Window>& windows) {
  for (int r = 0; r < repetitions; ++r) {
    std::array<double, kServers> servers0{};
    for (int k = 0; k < kServers; ++k) servers0[k] = CpuSecondsOf(servers[k]);
    const double cpu0 = CpuSeconds(pid);
    const uint64_t read0 = server.RegistersRead();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = CpuSeconds(pid);
    const uint64_t read1 = server.RegistersRead();
    std::array<double, kServers> servers1{};
    for (int k = 0; k < kServers; ++k) servers1[k] = CpuSecondsOf(servers[k]);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (cpu0 < 0 || cpu1 < 0 || read1 == read0) return false;
    const double points = static_cast<double>(read1 - read0);
    Window window{points / elapsed, (cpu1 - cpu0) / points * 100'000.0, {}};
    for (int k = 0; k < kServers; ++k) window.serverCpuPer100k[k] = (servers1[k] - servers0[k]) / points * 100'000.0;
    windows.push_back(window);
  }
  return true;
}

void WriteIni(const fs::path& folder, int redisPort, int brokerPort) {
  const std::string sections = "[core]\nserver=" + testenv::Servers().mysqlHost +
                               "\ndbbuild=1\nsitemode=1\ninterval=500\n" + "[zaftgateway]\ndelaywhenstart=2\n" +
                               "[filetransfer]\nbindaddress=" + kBindAddress + "\nallowlist=127.0.0.1\n";
  benchcore::WriteProgramIni(folder, sections, kProjectKey,
                             {"127.0.0.1", brokerPort, "guest", "guest", "127.0.0.1", redisPort, ""});
}

std::vector<e2e::ProjectPoint> Points(const Case& c, const std::vector<int>& ports) {
  std::vector<e2e::ProjectPoint> points;
  points.reserve(static_cast<std::size_t>(c.connections * c.registers));
  char name[64];
  for (int k = 0; k < c.connections; ++k) {
    const std::string host = "127.0.0.1/" + std::to_string(ports[static_cast<std::size_t>(k)]);
    for (int i = 0; i < c.registers; ++i) {
      std::snprintf(name, sizeof(name), "B%02d_AHU_%03d_%05d_SupplyAirTemp", k % 7, k, i);
      // Holding register i + 1 (wire address i) of station 1, read as an unsigned word.
      points.push_back({name, "modbus", {{1, "1"}, {2, std::to_string(i + 1)}, {3, "3"}, {5, host}, {6, "1"}}, 1});
    }
  }
  return points;
}

Figures MeasureProgram(const std::string& binary, const Case& c, const CPrivateServers& servers, int seconds,
                       int repetitions) {
  const int redisPort = servers.RedisPort();
  const int brokerPort = servers.BrokerPort();
  Figures figures;
  CModbusServer server(c.connections, c.registers);
  if (static_cast<int>(server.Ports().size()) != c.connections) return figures;
  e2e::CCoreInstallation install(binary, "modbus_program_" + c.name, kDatabase, kProjectKey);
  WriteIni(install.Folder(), redisPort, brokerPort);
  e2e::BuildProjectFile(install.ProjectFile(), kProjectKey, kDatabase, Points(c, server.Ports()));
  // The measured pacing: poll interval 1 s, request gap 1 ms.
  if (!install.BuildDatabase() || !install.SetUnit01("modbuspollinterval", std::to_string(kPollIntervalS)) ||
      !install.SetUnit01("ModbusReadIntervalMS", std::to_string(kRequestGapMs))) {
    std::fprintf(stderr, "%s: the database could not be prepared\n", c.name.c_str());
    return figures;
  }
  server.SetChanging(c.changing);
  if (!install.Start({}, kStartMs)) {
    std::fprintf(stderr, "%s: qorcore did not start; output in %s\n", c.name.c_str(), install.Folder().c_str());
    return figures;
  }
  // The first rounds connect and the first cycles write every point.
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpS));
  const bool measured =
      MeasureWindows(install.Core().Pid(), servers.Pids(), server, seconds, repetitions, figures.windows);
  // The program stored what it polled: the last register of the last connection.
  char last[64];
  std::snprintf(last, sizeof(last), "B%02d_AHU_%03d_%05d_SupplyAirTemp", (c.connections - 1) % 7, c.connections - 1,
                c.registers - 1);
  const std::optional<std::string> stored = install.InputValue(last);
  const bool valueSeen = stored.has_value() &&
                         (c.changing || *stored == std::to_string(server.Word(c.registers - 1)));
  if (!valueSeen) {
    std::fprintf(stderr, "%s: %s holds %s in realtimedata_input\n", c.name.c_str(), last,
                 stored.value_or("nothing").c_str());
  }
  const int exitCode = install.Stop(30000);
  if (exitCode != 0) std::fprintf(stderr, "%s: qorcore ended with %d\n", c.name.c_str(), exitCode);
  figures.ok = measured && valueSeen && exitCode == 0;
  if (!figures.ok) install.PrintOutput();
  return figures;
}

Figures MeasureFloor(const Case& c, const CPrivateServers& servers, const fs::path& scratch, int seconds,
                     int repetitions) {
  Figures figures;
  CModbusServer server(c.connections, c.registers);
  server.SetChanging(c.changing);
  std::string ports;
  for (int port : server.Ports()) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  e2e::CChildProcess client;
  if (!client.Start(fs::read_symlink("/proc/self/exe").string(),
                    {"--floor-client", "--registers=" + std::to_string(c.registers), "--ports=" + ports},
                    scratch.string(), (scratch / ("floor_" + c.name + ".out")).string(), {})) {
    return figures;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  figures.ok = MeasureWindows(client.Pid(), servers.Pids(), server, seconds, repetitions, figures.windows);
  benchcore::StopChild(client, 10000);
  return figures;
}

std::string Summary(const std::vector<Window>& windows) {
  std::vector<double> rates, costs;
  for (const Window& w : windows) {
    rates.push_back(w.pointsPerS);
    costs.push_back(w.cpuPer100k);
  }
  char text[200];
  std::snprintf(text, sizeof(text), "%7.0f points/s, CPU-s per 100,000 points min %.3f median %.3f", Median(rates),
                Min(costs), Median(costs));
  return text;
}

// The servers' CPU-s per 100,000 points (medians of the windows), with the background the floor's
// windows saw beside each.
std::string ServerSummary(const std::vector<Window>& windows, const std::vector<Window>& background) {
  std::string text = "servers' CPU-s per 100,000 points:";
  for (int k = 0; k < kServers; ++k) {
    std::vector<double> costs, idle;
    for (const Window& w : windows) costs.push_back(w.serverCpuPer100k[k]);
    for (const Window& w : background) idle.push_back(w.serverCpuPer100k[k]);
    char part[120];
    std::snprintf(part, sizeof(part), "%s %s %.3f (min %.3f; during the floor %.3f)", k == 0 ? "" : ",",
                  kServerNames[k], Median(costs), Min(costs), Median(idle));
    text += part;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int repetitions = 3;
  std::string only;
  std::string before;
  int floorRegisters = 0;
  std::vector<int> floorPorts;
  bool floorClient = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(argument.c_str() + 10));
    if (argument.rfind("--repetitions=", 0) == 0) repetitions = std::max(1, std::atoi(argument.c_str() + 14));
    if (argument.rfind("--only=", 0) == 0) only = argument.substr(7);
    if (argument.rfind("--before=", 0) == 0) before = argument.substr(9);
    if (argument == "--floor-client") floorClient = true;
    if (argument.rfind("--registers=", 0) == 0) floorRegisters = std::atoi(argument.c_str() + 12);
    if (argument.rfind("--ports=", 0) == 0) {
      std::istringstream list(argument.substr(8));
      std::string port;
      while (std::getline(list, port, ',')) floorPorts.push_back(std::atoi(port.c_str()));
    }
  }
  if (floorClient) return RunFloorClient(floorRegisters, floorPorts);
  ::testing::InitGoogleTest(&argc, argv);

  const std::vector<Case> cases = {
      {"100x100_unchanging", 100, 100, false},
      {"100x100_changing", 100, 100, true},
      {"1x10000_unchanging", 1, 10'000, false},
      {"1x10000_changing", 1, 10'000, true},
  };
  const fs::path scratch = testenv::ScratchDir("modbus_program_bench");
  fs::create_directories(scratch);
  CPrivateServers servers(scratch);
  if (!servers.Start()) return 2;

  std::vector<std::pair<std::string, std::string>> programs;
  if (!before.empty()) programs.emplace_back("before", before);
  programs.emplace_back("this build", QORCORE_BINARY);
  bool ok = true;
  bool met = true;
  for (const Case& c : cases) {
    if (c.name.rfind(only, 0) != 0) continue;
    const Figures floor = MeasureFloor(c, servers, scratch, seconds, repetitions);
    if (!floor.ok) {
      std::fprintf(stderr, "%s: the floor client did not poll\n", c.name.c_str());
      ok = false;
      continue;
    }
    std::printf("%-20s floor (libmodbus client): %s\n", c.name.c_str(), Summary(floor.windows).c_str());
    std::fflush(stdout);
    const double floorCost = Median([&] {
      std::vector<double> costs;
      for (const Window& w : floor.windows) costs.push_back(w.cpuPer100k);
      return costs;
    }());
    for (const auto& [label, binary] : programs) {
      const Figures figures = MeasureProgram(binary, c, servers, seconds, repetitions);
      if (!figures.ok) {
        ok = false;
        continue;
      }
      std::vector<double> costs;
      for (const Window& w : figures.windows) costs.push_back(w.cpuPer100k);
      const double cost = Median(costs);
      std::string verdict;
      if (c.connections == 100 && !c.changing) {
        const bool caseMet = cost <= kTargetCpuS;
        if (label == "this build") met = met && caseMet;
        verdict = std::string(" (target ") + std::to_string(kTargetCpuS).substr(0, 3) + ": " +
                  (caseMet ? "met" : "MISSED") + ")";
      }
      std::printf("%-20s qorcore, %-10s: %s, %.1f x the floor%s\n", c.name.c_str(), label.c_str(),
                  Summary(figures.windows).c_str(), floorCost > 0 ? cost / floorCost : 0.0, verdict.c_str());
      std::printf("%-20s   %s\n", c.name.c_str(), ServerSummary(figures.windows, floor.windows).c_str());
      std::fflush(stdout);
    }
  }
  servers.Stop();
  if (!ok) return 2;
  return met ? 0 : 1;
}
