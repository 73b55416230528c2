// Linux side of the service queries: program runs with posix_spawn, file, port and pid probes.
#include <fcntl.h>
#include <glob.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/service/service.h"
#include "platform/service/service_os.h"

extern char** environ;

namespace platform::service {

namespace {

constexpr std::size_t kMaxOutputBytes = 1 << 20;
constexpr std::size_t kReadChunkBytes = 4096;
// A file larger than this is not taken for a pid file.
constexpr std::size_t kMaxPidFileBytes = 64;

int64_t NowMs() {
  // The steady clock keeps deadlines right when the system time is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes a descriptor once, at the end of the scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : m_fd(fd) {}
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the descriptor a second time, by when its number may belong to another open
  // file.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int m_fd;
};

// Reaps the child, which would otherwise stay behind as a zombie. RunProgram calls it right after
// SIGKILL, so the blocking wait is short.
int WaitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ConnectWithin(const addrinfo& address, int timeoutMs) {
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) return false;
  FdCloser closer(fd);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // Computed anew in each round, so an interrupted poll does not extend the total wait.
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // A failed connection also makes the socket writable; SO_ERROR tells a refusal from an
    // accepted connection.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
}

bool FileNamesLiveProcess(const std::string& path) {
  std::string content;
  if (!files::ReadWholeFile(path, content) || content.size() > kMaxPidFileBytes) return false;
  std::size_t at = content.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return false;
  long long pid = 0;
  std::size_t digits = 0;
  for (; at < content.size() && content[at] >= '0' && content[at] <= '9'; ++at, ++digits) {
    pid = pid * 10 + (content[at] - '0');
    // Tested after each digit, which also keeps the multiplication from overflowing on a long run
    // of digits: 2147483648 is refused at its last digit.
    if (pid > 0x7FFFFFFF) return false;
  }
  // Zero must not reach kill, where it means the caller's own process group.
  if (digits == 0 || pid <= 0) return false;
  // The number must end at white space or at the end of the file: "123 abc" passes, "123abc" does
  // not.
  if (at < content.size() && content.find_first_not_of(" \t\r\n", at) == at) return false;
  // EPERM: the process exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// Starts the program with its output on a pipe, reads until the output ends or the deadline
// passes, then collects the exit code. A program that could not be started leaves the result at
// its defaults.
CommandResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  CommandResult result;
  if (argv.empty() || argv.front().empty()) return result;

  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made on its
  // standard output lacks the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  FdCloser readCloser(pipeFds[0]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The caller may block signals (the console signals are blocked in every thread) or ignore
  // some; the program starts with the defaults.
  sigset_t empty;
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
  // with a null pointer, hence the extra reserved place.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (rc != 0) return result;
  // glibc reports an exec failure through posix_spawnp's result, so a child exists from here on.
  result.started = true;

  // A time-out of zero or less puts the deadline at the present moment, so the program is killed
  // at once and reported as timed out.
  const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  char buffer[kReadChunkBytes];
  // The read end reports the end only when no write end is open, which is why the parent closed
  // its own above.
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // Without a working poll the wait cannot be bounded, so this is treated like a time-out and
    // the program is killed.
    if (ready < 0) {
      result.timedOut = true;
      break;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: the program closed it, normally by ending
    // Reading goes on past the limit with the excess dropped, since a full pipe would block the
    // program. With 1048000 bytes held, room is 576, and only that much of a 4096-byte chunk is
    // kept.
    const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  if (result.timedOut) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid);
    return result;
  }
  // The output ended; a program that closed it and still runs is waited for within the time left.
  for (;;) {
    int status = 0;
    // waitpid has no time limit of its own, so it is polled without blocking until the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return result;
    if (NowMs() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      WaitForChild(pid);
      return result;
    }
    constexpr int kReapPollMs = 10;
    ::poll(nullptr, 0, kReapPollMs);
  }
}

namespace os {

bool SystemdBooted() {
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path does not count.
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &info) == 0;
}

bool PortAccepts(const std::string& host, int port, int timeoutMs) {
  if (port <= 0 || port > 65535 || host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool accepted = false;
  // Stops at the first address that accepts. Each address gets the full time: two silent ones at
  // 1000 ms take about two seconds.
  for (const addrinfo* entry = found; entry && !accepted; entry = entry->ai_next) {
    accepted = ConnectWithin(*entry, timeoutMs);
  }
  ::freeaddrinfo(found);
  return accepted;
}

bool PidFileNamesLiveProcess(const std::string& pattern) {
  glob_t matches{};
  // Any live match will do, so sorting is skipped. A pattern without matches gives a non-zero
  // result and thus false.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches);
  bool alive = false;
  if (rc == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc && !alive; ++i) alive = FileNamesLiveProcess(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  return alive;
}

}  // namespace os

}  // namespace platform::service
