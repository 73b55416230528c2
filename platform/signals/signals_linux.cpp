// The console signals received through a signalfd on one thread; an eventfd wakes that thread for
// Stop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/signals/signals.h"

namespace platform::signals {

namespace {

sigset_t ConsoleSignalSet() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGHUP);
  return set;
}

std::optional<ConsoleEvent> EventOf(uint32_t signal) {
  switch (signal) {
    case SIGINT: return ConsoleEvent::kInterrupt;
    case SIGTERM: return ConsoleEvent::kTerminate;
    case SIGHUP: return ConsoleEvent::kHangUp;
    default: return std::nullopt;
  }
}

}  // namespace

bool BlockConsoleSignals() {
  const sigset_t set = ConsoleSignalSet();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

CConsoleSignalListener::~CConsoleSignalListener() {
  Stop();
  // Only left joinable when destroyed from its own handler; the thread touches no member.
  if (m_thread.joinable()) m_thread.detach();
}

bool CConsoleSignalListener::Start(Handler handler) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_thread.joinable() || !handler) return false;
  if (!BlockConsoleSignals()) return false;
  const sigset_t set = ConsoleSignalSet();
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return false;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    ::close(signalFd);
    return false;
  }
  try {
    m_thread = std::thread(&CConsoleSignalListener::Listen, signalFd, wakeFd, std::move(handler));
  } catch (...) {
    ::close(signalFd);
    ::close(wakeFd);
    return false;
  }
  m_signalFd = signalFd;
  m_wakeFd = wakeFd;
  return true;
}

void CConsoleSignalListener::Stop() {
  std::thread thread;
  int signalFd = -1;
  int wakeFd = -1;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) return;
    const uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // From the handler the thread cannot wait for its own end: it ends when the handler returns,
    // and a later Stop from another thread joins it.
    if (m_thread.get_id() == std::this_thread::get_id()) return;
    thread = std::move(m_thread);
    signalFd = std::exchange(m_signalFd, -1);
    wakeFd = std::exchange(m_wakeFd, -1);
  }
  // Joined outside the lock, so a handler that asks Running() meanwhile does not wait for us.
  thread.join();
  ::close(signalFd);
  ::close(wakeFd);
}

bool CConsoleSignalListener::Running() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_thread.joinable();
}

void CConsoleSignalListener::Listen(int signalFd, int wakeFd, Handler handler) {
  for (;;) {
    pollfd entries[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // the descriptors stay open until Stop closes them
    }
    if (entries[1].revents != 0) break;
    if (entries[0].revents == 0) continue;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signalFd, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    const std::optional<ConsoleEvent> event = EventOf(info.ssi_signo);
    if (!event) continue;
    try {
      handler(*event);
    } catch (...) {
      // A failing handler must not end the listener (nor, through std::terminate, the process).
    }
  }
}

}  // namespace platform::signals
