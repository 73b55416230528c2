#include "tests/dataengine/fieldbus/s7/s7_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files/files.h"

extern char** environ;

namespace s7test {

namespace {

using Clock = std::chrono::steady_clock;

std::string PeerScript(const char* name) { return std::string(QOR_PEERS_DIR) + "/" + name; }

// Spawns node with the arguments; stdout and stderr to fd. -1 when it cannot start.
pid_t SpawnNode(const std::vector<std::string>& args, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> texts = {"node"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, "node", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result == 0 ? pid : -1;
}

bool WaitForPid(pid_t pid, int timeoutMs, int& exitCode) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (done < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool PortFree(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(fd);
  return free;
}

S7ServerPeer::~S7ServerPeer() { Stop(); }

bool S7ServerPeer::Start(const std::string& bind, const std::vector<std::string>& areas,
                         const std::string& outputPath) {
  Stop();
  m_bind = bind;
  m_outputPath = outputPath;
  const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::string> args = {PeerScript("s7_server.js"), bind};
  args.insert(args.end(), areas.begin(), areas.end());
  m_pid = SpawnNode(args, fd);
  ::close(fd);
  if (m_pid < 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (Output().find("ready") != std::string::npos) return true;
    int exitCode = 0;
    if (WaitForPid(m_pid, 0, exitCode)) {
      m_pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void S7ServerPeer::Stop() {
  if (m_pid < 0) return;
  int exitCode = 0;
  ::kill(m_pid, SIGTERM);
  if (!WaitForPid(m_pid, 5000, exitCode)) {
    ::kill(m_pid, SIGKILL);
    WaitForPid(m_pid, 5000, exitCode);
  }
  m_pid = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!PortFree(m_bind, 102) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string S7ServerPeer::Output() const {
  std::string content;
  platform::files::ReadWholeFile(m_outputPath, content);
  return content;
}

S7CountingRelay::S7CountingRelay(const std::string& listenAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(102);
  if (::inet_pton(AF_INET, listenAddress.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return;
  }
  m_listener = fd;
  m_thread = std::thread([this] { Run(); });
}

S7CountingRelay::~S7CountingRelay() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) ::close(m_listener);
}

void S7CountingRelay::Run() {
  constexpr int kTickMs = 50;
  int client = -1;
  while (!m_stop && client < 0) {
    pollfd p{m_listener, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) > 0) client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(102);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  std::string upstream;  // client bytes not yet split into frames
  char buffer[4096];
  while (!m_stop) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kTickMs) <= 0) continue;
    bool closed = false;
    for (int side = 0; side < 2; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(p[1 - side].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        closed = true;
        break;
      }
      if (side != 0) continue;
      upstream.append(buffer, static_cast<std::size_t>(n));
      // TPKT frames: a read job has S7 protocol id 0x32, type 1 and function 4.
      while (upstream.size() >= 4) {
        const std::size_t length = static_cast<uint8_t>(upstream[2]) << 8 | static_cast<uint8_t>(upstream[3]);
        if (length < 4 || upstream.size() < length) break;
        if (length > 17 && static_cast<uint8_t>(upstream[7]) == 0x32 && upstream[8] == 1 && upstream[17] == 4) {
          ++m_readJobs;
        }
        upstream.erase(0, length);
      }
    }
    if (closed) break;
  }
  ::close(client);
  ::close(server);
}

int RunS7Client(const std::vector<std::string>& args, std::string& output, int timeoutMs) {
  output.clear();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> all = {PeerScript("s7_client.js")};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = SpawnNode(all, pipeFds[1]);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int exitCode = -1;
  if (!WaitForPid(pid, 5000, exitCode)) {
    ::kill(pid, SIGKILL);
    WaitForPid(pid, 5000, exitCode);
    return -1;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return exitCode;
}

}  // namespace s7test
