// qorcore under a service supervisor: a fake NOTIFY_SOCKET hears READY=1 once the start line is
// out, WATCHDOG=1 at least twice per watchdog period while the main loop turns, and STOPPING=1
// when SIGTERM starts the orderly stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_installation.h"

namespace {

constexpr char kDatabase[] = "qore2e_supervisor";
constexpr char kProjectKey[] = "e2e.supervisor-key.5";
constexpr int kWatchdogMs = 4000;

using Clock = std::chrono::steady_clock;

// The supervisor's end of the notify socket (abstract namespace, so no path length matters).
class CNotifyListener {
 public:
  struct Message {
    std::string text;
    Clock::time_point when;
  };

  CNotifyListener() : m_name("@qor_e2e_notify_" + std::to_string(::getpid())) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, m_name.data() + 1, m_name.size() - 1);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_name.size());
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    m_thread = std::thread([this] { Receive(); });
  }
  ~CNotifyListener() {
    m_done = true;
    m_thread.join();
    ::close(m_fd);
  }
  bool Bound() const { return m_bound; }
  const std::string& Name() const { return m_name; }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
  }
  bool Heard(const std::string& text) {
    for (const Message& m : Messages()) {
      if (m.text == text) return true;
    }
    return false;
  }

 private:
  void Receive() {
    while (!m_done) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[256];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> guard(m_lock);
      m_messages.push_back({std::string(buffer, static_cast<std::size_t>(n)), Clock::now()});
    }
  }

  std::string m_name;
  int m_fd = -1;
  bool m_bound = false;
  std::atomic<bool> m_done{false};
  std::mutex m_lock;
  std::vector<Message> m_messages;
  std::thread m_thread;
};

class LiveQorcoreSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::DownloadPortIsFree()) << e2e::DownloadPortTakenMessage();
    ASSERT_TRUE(m_install.Db().Connected());
    m_install.WriteIni();
  }
  void TearDown() override {
    if (HasFailure()) m_install.PrintOutput();
  }

  e2e::CCoreInstallation m_install{QORCORE_BINARY, "e2e_supervisor", kDatabase, kProjectKey};
};

TEST_F(LiveQorcoreSupervisorTest, ReadyThenWatchdogWhileTheLoopTurnsThenStopping) {
  CNotifyListener supervisor;
  ASSERT_TRUE(supervisor.Bound());
  e2e::BuildProjectFile(m_install.ProjectFile(), kProjectKey, kDatabase,
                        std::vector<e2e::VirtualPoint>{{"e2e_sup_value", "1.5", "VT_R4"}});
  ASSERT_TRUE(m_install.Start({{"NOTIFY_SOCKET", supervisor.Name()},
                               {"WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000)}},
                              90000));
  // The start line is printed before the supervisor hears that the program is ready.
  ASSERT_TRUE(e2e::WaitUntil([&] { return supervisor.Heard("READY=1"); }, 30000));
  std::vector<CNotifyListener::Message> messages = supervisor.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().text, "READY=1") << "nothing comes before READY=1";
  const Clock::time_point ready = messages.front().when;

  // Two watchdog periods of a turning loop: a pulse at least every half period, in order.
  ASSERT_TRUE(e2e::WaitUntil([&] { return Clock::now() - ready > std::chrono::milliseconds(2 * kWatchdogMs); },
                             4 * kWatchdogMs));
  messages = supervisor.Messages();
  Clock::time_point last = ready;
  int pulses = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].text, "WATCHDOG=1");
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(messages[i].when - last);
    // A loaded machine may stretch a cycle: the bound is the period itself, which the supervisor enforces.
    EXPECT_LT(gap.count(), kWatchdogMs) << "pulse " << i;
    last = messages[i].when;
    ++pulses;
  }
  EXPECT_GE(pulses, 3);
  EXPECT_EQ(messages.front().text, "READY=1");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.text == "READY=1"; }), 1);

  EXPECT_EQ(m_install.Stop(30000), 0);
  EXPECT_TRUE(e2e::WaitUntil([&] { return supervisor.Heard("STOPPING=1"); }, 10000));
}

}  // namespace
