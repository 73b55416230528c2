#include "tests/dataengine/fieldbus/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace serialtest {

PtyPair::PtyPair(const std::string& folder) : m_folder(folder) {}

PtyPair::~PtyPair() { Stop(); }

bool PtyPair::Start() {
  Stop();
  std::filesystem::remove(EndA());
  std::filesystem::remove(EndB());
  const std::string a = "pty,raw,echo=0,link=" + EndA();
  const std::string b = "pty,raw,echo=0,link=" + EndB();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  m_pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(EndA()) && std::filesystem::exists(EndB())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PtyPair::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

RawPeer::RawPeer(const std::string& path) {
  m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m_fd < 0) return;
  termios t{};
  if (::tcgetattr(m_fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(m_fd, TCSANOW, &t);
  }
}

RawPeer::~RawPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

std::vector<unsigned char> RawPeer::Read(std::size_t count, int timeoutMs) {
  std::vector<unsigned char> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char buffer[256];
    const ssize_t got = ::read(m_fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (got > 0) out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

void RawPeer::Write(const std::vector<unsigned char>& bytes) {
  // A device answers no sooner than a turnaround after the request's end. The master drops input that
  // arrives before its own write is done; on a pseudo-terminal the request "ends" at once, so an
  // answer written straight away can fall into that window when the machine is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTurnaroundMs));
  [[maybe_unused]] const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
  ::tcdrain(m_fd);
}

std::string WriteComMapping(const std::string& folder, int comNumber, const std::string& path) {
  const std::string ini = folder + "/qorcore.ini";
  std::ofstream out(ini);
  out << "[serial]\nCOM" << comNumber << "=" << path << "\n";
  return ini;
}

}  // namespace serialtest
