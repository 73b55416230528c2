// What the benchmarks that start the built qorcore program share: a field of /proc/<pid>/status
// and the memory sample made of two, whether the program's file-transfer address is free, a site's
// worth of virtual points, the program's scratch folder, its start and its stop.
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
