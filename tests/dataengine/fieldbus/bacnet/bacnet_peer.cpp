#include "tests/dataengine/fieldbus/bacnet/bacnet_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bacnettest {

bool BacnetDevicePeer::Start(const std::string& bind, int port, unsigned deviceInstance, int maxApdu,
                             const std::string& broadcast) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  const std::string script = std::string(QOR_PEERS_DIR) + "/bacnet_device.js";
  const std::string portText = std::to_string(port), idText = std::to_string(deviceInstance),
                    apduText = std::to_string(maxApdu);
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    const char* argv[] = {"node", script.c_str(), bind.c_str(), portText.c_str(), idText.c_str(),
                          apduText.c_str(), broadcast.c_str(), nullptr};
    ::execvp("node", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  m_stdin = in[1];
  m_stdout = out[0];
  if (m_pid < 0) {
    Stop();
    return false;
  }
  return !WaitFor("listening", 10000).empty();
}

void BacnetDevicePeer::Command(const std::string& line) {
  const std::string text = line + "\n";
  if (m_stdin >= 0) (void)!::write(m_stdin, text.data(), text.size());
}

void BacnetDevicePeer::ReadAvailable(int timeoutMs) {
  if (m_stdout < 0) return;
  pollfd p{m_stdout, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(m_stdout);
    m_stdout = -1;
    return;
  }
  m_partial.append(buffer, static_cast<std::size_t>(n));
  std::size_t end;
  while ((end = m_partial.find('\n')) != std::string::npos) {
    m_lines.push_back(m_partial.substr(0, end));
    m_partial.erase(0, end + 1);
  }
}

bool BacnetDevicePeer::Seen(const std::string& prefix) {
  ReadAvailable(0);
  for (const std::string& line : m_lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string BacnetDevicePeer::WaitFor(const std::string& prefix, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t checked = 0;
  for (;;) {
    for (; checked < m_lines.size(); ++checked)
      if (m_lines[checked].rfind(prefix, 0) == 0) return m_lines[checked];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_stdout < 0) return "";
    ReadAvailable(static_cast<int>(left.count()));
  }
}

std::string BacnetDevicePeer::Output() {
  ReadAvailable(0);
  std::string all;
  for (const std::string& line : m_lines) all += line + "\n";
  return all + m_partial;
}

void BacnetDevicePeer::Stop() {
  if (m_stdin >= 0) {
    ::close(m_stdin);
    m_stdin = -1;
  }
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // The device exits on SIGTERM at once; give it 3 s, then kill it.
    for (int i = 0; i < 300 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (m_stdout >= 0) {
    ::close(m_stdout);
    m_stdout = -1;
  }
}

bool BacnetPortIsFree(std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47808);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) why = std::string("UDP port 47808 is in use on this machine: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace bacnettest
