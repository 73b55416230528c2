// The Linux calls behind the supervisor notifier: the environment and one AF_UNIX datagram.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/supervisor/supervisor_notify.h"

namespace platform::supervisor {

namespace {

// Accepts only a whole decimal number: from_chars takes no blank or sign here, overflow sets ec,
// and the ptr == end test refuses trailing text such as "30s".
bool ParseUnsigned(const char* text, unsigned long long& out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

NotifySettings SettingsFromEnvironment() {
  NotifySettings settings;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // socket[1] is read only once socket[0] is known not to be the terminator. A bare "/" or "@"
  // counts as no supervisor.
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@') || socket[1] == '\0') return settings;
  settings.socketPath = socket;

  unsigned long long usec = 0;
  // The path is already stored, so the returns from here on turn off only the pulse; Ready and
  // Stopping still send.
  if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), usec) || usec == 0) return settings;
  unsigned long long pid = 0;
  const char* pidText = std::getenv("WATCHDOG_PID");
  // The pulse is meant for another process (a parent that started this one).
  if (pidText != nullptr && *pidText != '\0' &&
      (!ParseUnsigned(pidText, pid) || pid != static_cast<unsigned long long>(::getpid()))) {
    return settings;
  }
  settings.watchdog = std::chrono::microseconds(static_cast<long long>(usec));
  return settings;
}

bool SendState(const std::string& socketPath, std::string_view state) {
  if (socketPath.empty() || state.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte free for a path's terminating NUL, which the zeroed address supplies.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // The length tells the kernel where the name ends. With a 2-byte family field, "/run/n" gives 2
  // + 6 + 1 = 9, while "@abc" gives 2 + 4 = 6, its "@" replaced by the leading NUL.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  if (socketPath[0] == '@') {
    address.sun_path[0] = '\0';  // abstract namespace: no trailing NUL counts
  } else {
    length += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  // Only EINTR is retried; a full receive queue fails at once on the non-blocking socket and ends
  // here as false.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace platform::supervisor
