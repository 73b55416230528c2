#include "tests/dataengine/remote/iocp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace iocppeer {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

CIocpPeer::CIocpPeer() { Start("iocp_server.py", {}); }

CIocpPeer::CIocpPeer(const std::string& script, const std::vector<std::string>& args) { Start(script, args); }

void CIocpPeer::Start(const std::string& scriptName, const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const std::string script = std::string(QOR_PEERS_DIR) + "/" + scriptName;
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  m_in = toChild[1];
  m_out = fromChild[0];
  if (rc != 0) {
    m_pid = -1;
    return;
  }
  if (auto fields = TakeFields("LISTENING", 10000)) m_port = std::stoi(fields->at(1));
}

CIocpPeer::~CIocpPeer() {
  if (m_pid > 0) {
    Command("QUIT");
    int status = 0;
    const int64_t deadline = NowMs() + 2000;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (m_in >= 0) ::close(m_in);
  if (m_out >= 0) ::close(m_out);
}

void CIocpPeer::Command(const std::string& line) {
  if (m_in < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(m_in, text.data(), text.size());
}

bool CIocpPeer::ReadMore(int timeoutMs) {
  if (m_out < 0 || timeoutMs <= 0) return false;
  pollfd entry{m_out, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return false;
  char buffer[65536];
  const ssize_t count = ::read(m_out, buffer, sizeof buffer);
  if (count <= 0) return false;
  m_partial.append(buffer, static_cast<std::size_t>(count));
  for (std::size_t end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n')) {
    m_lines.push_back(m_partial.substr(0, end));
    m_taken.push_back(false);
    m_partial.erase(0, end + 1);
  }
  return true;
}

std::optional<std::string> CIocpPeer::Take(const std::string& prefix, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < m_lines.size(); ++checked) {
      if (!m_taken[checked] && m_lines[checked].rfind(prefix, 0) == 0) {
        m_taken[checked] = true;
        return m_lines[checked];
      }
    }
    if (!ReadMore(static_cast<int>(deadline - NowMs()))) return std::nullopt;
  }
}

std::optional<std::vector<std::string>> CIocpPeer::TakeFields(const std::string& prefix, int timeoutMs) {
  const std::optional<std::string> line = Take(prefix, timeoutMs);
  if (!line) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream in(*line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::string CIocpPeer::Transcript() const {
  std::string text;
  for (const std::string& line : m_lines) text += line.substr(0, 200) + "\n";
  return text;
}

}  // namespace iocppeer
