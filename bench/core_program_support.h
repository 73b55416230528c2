// What the benchmarks that start the built qorcore program share: a field of /proc/<pid>/status
// and the memory sample made of two, whether the program's file-transfer address is free and the
// shared queue idle, a free loopback port and a redis-server of the benchmark's own, a site's worth
// of virtual points, the program's scratch folder, its ini, its start and its stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/broker_bench_support.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"

namespace benchcore {

// The program's file-transfer port, fixed in the program.
inline constexpr int kDownloadPort = 3456;

// A value of /proc/<pid>/status in kB ("VmRSS:   123456 kB"); 0 when missing.
inline double StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0.0;
}

// Whether the program can listen on address:kDownloadPort (as it binds: address reuse on).
inline bool ListenAddressFree(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(kDownloadPort);
  ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) == 0 &&
                    ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// Whether the program may run beside the others: address:kDownloadPort is free and nobody consumes
// rtdata_pv (the queue its packages go to; the name is fixed in the program). queue is the state
// found, for benchmq::RestoreQueue afterwards. Says on stderr why not.
inline bool ProgramMayRun(const char* address, benchmq::QueueState& queue) {
  if (!ListenAddressFree(address)) {
    std::fprintf(stderr, "%s:%d is taken: another program listens there (or on all addresses)\n", address,
                 kDownloadPort);
    return false;
  }
  queue = benchmq::Peek("rtdata_pv");
  if (queue.consumers > 0) {
    std::fprintf(stderr, "rtdata_pv has %u consumers: the program's packages would reach them; not run\n",
                 queue.consumers);
    return false;
  }
  return true;
}

// A free TCP port of 127.0.0.1 (bound once and released); 0 when none was found.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Sends SIGTERM to a child that runs and waits up to timeoutMs for its end; killed after. True when
// it ended on the signal (or had ended before).
inline bool StopChild(e2e::CChildProcess& child, int timeoutMs) {
  if (!child.Running()) return true;
  child.Signal(SIGTERM);
  int exitCode = 0;
  if (child.WaitForExit(timeoutMs, exitCode)) return true;
  child.Kill();
  return false;
}

// A redis-server of the benchmark's own: loopback, a free port, no persistence, no password; its
// folder holds its output (redis.out). Port() is 0 when it did not start.
class CPrivateRedis {
 public:
  explicit CPrivateRedis(const std::filesystem::path& folder) : m_port(FreePort()) {
    if (m_port == 0) return;
    std::filesystem::create_directories(folder);
    const std::vector<std::string> arguments = {"--port",          std::to_string(m_port), "--bind", "127.0.0.1",
                                                "--save",          "",                     "--appendonly", "no",
                                                "--protected-mode", "no",                  "--dir",  folder.string()};
    if (!m_server.Start("/usr/bin/redis-server", arguments, folder.string(), (folder / "redis.out").string(), {})) {
      m_port = 0;
      return;
    }
    if (!m_server.WaitForOutput("Ready to accept connections", 20000)) m_port = 0;
  }
  ~CPrivateRedis() { StopChild(m_server, 10000); }
  CPrivateRedis(const CPrivateRedis&) = delete;
  CPrivateRedis& operator=(const CPrivateRedis&) = delete;
  int Port() const { return m_port; }

 private:
  int m_port = 0;
  e2e::CChildProcess m_server;
};

// Points named as a site names them (the number with `digits` digits), with a mix of the value
// types and initial values.
inline std::vector<e2e::VirtualPoint> SitePoints(int count, int digits) {
  static const char* const kTypes[] = {"VT_R4", "VT_I4", "VT_BOOL", "VT_BSTR"};
  std::vector<e2e::VirtualPoint> points;
  points.reserve(static_cast<size_t>(count));
  char name[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof(name), "B%02d_F%02d_AHU_%0*d_SupplyAirTemp", i % 7, i % 23, digits, i);
    points.push_back({name, std::to_string(i % 50) + (i % 4 == 0 ? ".5" : ""), kTypes[i % 4]});
  }
  return points;
}

// The program's resident and peak memory now, in kB.
struct MemorySample {
  double rssKb = 0.0;
  double peakKb = 0.0;
};
inline MemorySample SampleMemory(pid_t pid) { return {StatusKb(pid, "VmRSS"), StatusKb(pid, "VmHWM")}; }

// Writes folder/qorcore.ini, readable by its owner only: sections, then [install] with the
// administrator account of the test servers, projectKey and servers.
inline void WriteProgramIni(const std::filesystem::path& folder, const std::string& sections,
                            const std::string& projectKey,
                            const e2e::ProgramServers& servers = e2e::SharedProgramServers()) {
  std::ofstream ini(folder / "qorcore.ini", std::ios::trunc);
  ini << sections << e2e::InstallSectionText(projectKey, servers);
  ini.close();
  std::filesystem::permissions(folder / "qorcore.ini",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The scratch folder given, with the run and config folders the program is
// pointed to and a copy of the program (returned).
inline std::filesystem::path PrepareProgramFolder(const std::filesystem::path& folder, const std::string& binary) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "run");
  fs::create_directories(folder / "config");
  const fs::path program = folder / "qorcore";
  fs::copy_file(binary, program, fs::copy_options::overwrite_existing);
  return program;
}

// Starts the program in its folder with its own runtime and config folders, output to qorcore.out.
inline bool StartProgram(e2e::CChildProcess& core, const std::filesystem::path& program,
                         const std::filesystem::path& folder) {
  const std::map<std::string, std::string> environment = {
      {"XDG_RUNTIME_DIR", (folder / "run").string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
  };
  return core.Start(program.string(), folder.string(), (folder / "qorcore.out").string(), environment);
}

// Sends SIGTERM and waits up to 30 s for the end (killed after): the seconds it took, or -1.
inline double StopProgram(e2e::CChildProcess& core) {
  const auto stopping = std::chrono::steady_clock::now();
  core.Signal(SIGTERM);
  int exitCode = 0;
  if (core.WaitForExit(30000, exitCode)) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  }
  core.Kill();
  return -1.0;
}

}  // namespace benchcore
