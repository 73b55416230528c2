/*
 * Checks which datagrams CSupervisorNotify sends to a supervisor's socket, and how its settings
 * follow from environment variables. CFakeSupervisor has to bind its name before the notifier
 * sends, because a datagram to an unbound name reaches nobody. The notifier gets the same path in
 * its settings, and Next then takes the messages out one by one in the order sent. The last test
 * uses no socket and only compares the settings read from the environment.
 */
#include "platform/supervisor/supervisor_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>


namespace {

using platform::supervisor::CSupervisorNotify;
using platform::supervisor::NotifySettings;
using namespace std::chrono_literals;

// A supervisor's socket: binds a datagram socket and hands out what arrives.
class CFakeSupervisor {
 public:
  // path: "@name" (abstract namespace, no file and no length trouble from deep scratch folders).
  explicit CFakeSupervisor(const std::string& path) : m_path(path) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name, and the text after the
    // '@' follows it. The path must therefore begin with '@' and fit into sun_path.
    std::memcpy(address.sun_path + 1, path.data() + 1, path.size() - 1);
    // An abstract name is compared over its exact length, with no terminator. For "@ab" that is
    // the offset plus 3: the zero byte, 'a' and 'b'. Passing the size of the whole structure would
    // bind a different name, padded with zeros.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~CFakeSupervisor() { ::close(m_fd); }
  bool Bound() const { return m_bound; }
  // The next datagram within timeoutMs, or empty.
  std::string Next(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    // Poll gives 0 when the time runs out, so silence becomes an empty string and the tests can
    // check for it.
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    char buffer[512];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_bound = false;
};

// Abstract names are not tied to a folder, so the process id keeps test runs at the same time
// apart, and the name keeps the tests of one run apart.
std::string SocketPath(const std::string& name) { return "@qor_test_" + name + "_" + std::to_string(::getpid()); }

TEST(SupervisorNotifyTest, ReadyAndStoppingAreSentOnceEach) {
  const std::string path = SocketPath("notify_once");
  CFakeSupervisor supervisor(path);
  ASSERT_TRUE(supervisor.Bound());
  // A period of zero means that no watchdog is wanted.
  CSupervisorNotify notify(NotifySettings{path, 0us});
  notify.Ready();
  notify.Ready();
  notify.Pulse();  // no watchdog wanted: nothing
  notify.Stopping();
  notify.Stopping();
  // The socket queues what was sent, so reading may start after all the calls. Each message is
  // expected once although it was asked for twice.
  EXPECT_EQ(supervisor.Next(10000), "READY=1");
  EXPECT_EQ(supervisor.Next(10000), "STOPPING=1");
  EXPECT_EQ(supervisor.Next(200), "");
}

TEST(SupervisorNotifyTest, PulsesFourTimesPerWatchdogPeriodWhileTheLoopTurns) {
  const std::string path = SocketPath("notify_pulse");
  CFakeSupervisor supervisor(path);
  ASSERT_TRUE(supervisor.Bound());
  CSupervisorNotify notify(NotifySettings{path, 4s});
  const auto start = std::chrono::steady_clock::now();
  // A loop turning every 100 ms for 4 s of its own time: a pulse at 0, 1, 2 and 3 s.
  int sent = 0;
  // The times are handed in, so 40 turns pass without any sleeping. With a period of 4 s a pulse
  // is due each second; the last turn is at 3.9 s, so the one for 4 s is never reached.
  for (auto t = 0ms; t < 4000ms; t += 100ms) notify.PulseAt(start + t);
  // The first wait is generous for a slow machine; after that, 200 ms of silence ends the count.
  for (std::string message = supervisor.Next(10000); !message.empty(); message = supervisor.Next(200)) {
    EXPECT_EQ(message, "WATCHDOG=1");
    ++sent;
  }
  EXPECT_EQ(sent, 4);
}

TEST(SupervisorNotifyTest, AHeldLoopStopsThePulse) {
  const std::string path = SocketPath("notify_held");
  CFakeSupervisor supervisor(path);
  ASSERT_TRUE(supervisor.Bound());
  // 400 ms period: a pulse every 100 ms while the loop turns.
  CSupervisorNotify notify(NotifySettings{path, 400ms});
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // Turns about every 10 ms, far more often than a pulse is due, and keeps turning while held
  // without calling Pulse, as a stuck main loop would.
  std::thread loop([&] {
    while (!done.load()) {
      if (!held.load()) notify.Pulse();
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(supervisor.Next(30000), "WATCHDOG=1");
  held = true;
  // Whatever was on its way when the loop was held has arrived after a while; then nothing more.
  std::this_thread::sleep_for(300ms);
  // Empties the queue without waiting, so that an old pulse is not taken for a new one below.
  while (!supervisor.Next(0).empty()) {
  }
  // At one pulse per 100 ms, about 15 would be due in this time.
  EXPECT_EQ(supervisor.Next(1500), "");
  held = false;
  EXPECT_EQ(supervisor.Next(30000), "WATCHDOG=1");
  // Has to be set before the join, or the thread would never end. The checks above use EXPECT,
  // because leaving the test with the thread still joinable would terminate the program.
  done = true;
  loop.join();
}

TEST(SupervisorNotifyTest, EnvironmentDecidesWhatIsWanted) {
  // A null pointer means that the variable is unset, which is not the same case as an empty value.
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;  // "self" for this process
    bool active;
    long long watchdogUs;
  };
  const std::string self = std::to_string(::getpid());
  // A watchdog time without a usable socket counts for nothing. A time that is not a whole number,
  // is zero or belongs to another process switches off only the watchdog; the socket stays in use.
  const Case cases[] = {
      {nullptr, "1000000", nullptr, false, 0},
      {"", nullptr, nullptr, false, 0},
      {"relative/path", nullptr, nullptr, false, 0},
      {"/run/x/notify", nullptr, nullptr, true, 0},
      {"@abstract", "2000000", nullptr, true, 2000000},
      {"/run/x/notify", "2000000", "self", true, 2000000},
      {"/run/x/notify", "2000000", "1", true, 0},  // meant for another process
      {"/run/x/notify", "12x", nullptr, true, 0},
      {"/run/x/notify", "0", nullptr, true, 0},
  };
  for (const Case& c : cases) {
    // Null removes the variable, so no value from the previous case leaks into this one.
    const auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid && std::string(c.pid) == "self" ? self.c_str() : c.pid);
    const NotifySettings settings = platform::supervisor::SettingsFromEnvironment();
    EXPECT_EQ(!settings.socketPath.empty(), c.active) << (c.socket ? c.socket : "(unset)");
    EXPECT_EQ(settings.watchdog.count(), c.watchdogUs) << (c.usec ? c.usec : "(unset)");
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
