#pragma once
// What the S7 read benchmarks share: node-snap7's peers (tests/peers) run as child processes, a
// server on 127.0.0.1:102 waited for, and the replay side, a plain ISO-on-TCP link that sends fixed
// request bytes and reads whole answers (the least work a client can do per exchange).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/s7/s7_client.h"
#include "platform/s7/s7_codec.h"

extern char** environ;

namespace s7bench {

inline std::string PeerScript(const char* name) { return std::string(QOR_PEERS_DIR) + "/" + name; }

inline pid_t SpawnNode(const std::vector<std::string>& args, int outputFd) {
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
inline std::string RunNode(const std::vector<std::string>& args) {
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

// s7_server.js on 127.0.0.1 with the areas, its output in folder/server.out; the PID once it is
// ready, else -1 (the process, if any, stopped).
inline pid_t StartServer(const std::string& folder, const std::vector<std::string>& areas) {
  const int out = ::open((folder + "/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args = {PeerScript("s7_server.js"), "127.0.0.1"};
  args.insert(args.end(), areas.begin(), areas.end());
  const pid_t server = SpawnNode(args, out);
  ::close(out);
  bool ready = false;
  for (int i = 0; i < 200 && !ready && server > 0; ++i) {
    std::string text;
    platform::files::ReadWholeFile(folder + "/server.out", text);
    ready = text.find("ready") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (server > 0 && !ready) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  return ready ? server : -1;
}

inline void StopServer(pid_t server) {
  if (server <= 0) return;
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

// The replay side: one request per item group, sent in turn.
struct Replay {
  int fd = -1;
  std::vector<std::vector<uint8_t>> requests;
  std::vector<uint8_t> answer;

  bool Open(const std::vector<std::vector<platform::s7::ItemAddress>>& groups) {
    namespace s7 = platform::s7;
    fd = s7::OpenSocket(s7::kIsoTcpPort, "127.0.0.1", 5000);
    if (fd < 0) return false;
    // Plain blocking reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    uint16_t local = 0, remote = 0;
    s7::TsapsFor(s7::kProtoIsoTcp, 0, 1, 2, local, remote);
    if (!Exchange(s7::EncodeConnectRequest(local, remote))) return false;
    if (!Exchange(s7::WrapData(s7::EncodeSetup(1)))) return false;
    uint16_t reference = 2;
    for (const auto& items : groups) requests.push_back(s7::WrapData(s7::EncodeReadRequest(reference++, items)));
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
  // Every request once, in order.
  bool Round() {
    for (const auto& request : requests) {
      if (!Exchange(request)) return false;
    }
    return true;
  }
  ~Replay() { platform::s7::CloseSocket(fd); }
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace s7bench
