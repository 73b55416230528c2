/*
 * Answers whether a controller can be reached, by three separate probes that share no result: a
 * request to the local web service, a timed TCP connect and a run of the system's ping program.
 * Each probe folds its failures into a single value, -1 or false, so a caller can't tell a dead
 * host from a probe that could not run. The one piece of shared state is the name of the ping
 * program, which a mutex guards.
 */
#include "s7engine/net/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/settings/install_settings.h"
#include "common/tools/http_json_client.h"
#include "platform/console/console.h"
#include "platform/json/guarded_json.h"
#include "platform/service/service.h"
#include "platform/text/text.h"

namespace s7engine {

namespace {

std::mutex g_programLock;
std::string g_pingProgram = "ping";

// Returns a copy, so the lock is released before the program runs and a slow ping doesn't block a
// change of name.
std::string PingProgram() {
  std::lock_guard<std::mutex> guard(g_programLock);
  return g_pingProgram;
}

// Without the range test the cast would wrap: 70000 would become port 4464. Here it becomes 0,
// which test_tcp_ip_port refuses to connect to.
uint16_t PortOf(int port) { return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0; }

}  // namespace

void CPingIcmp::SetPingProgramForTesting(std::string program) {
  std::lock_guard<std::mutex> guard(g_programLock);
  g_pingProgram = program.empty() ? "ping" : std::move(program);
}

int CPingIcmp::PingV3(const std::string& ip) {
  const settings::InstallSettings install = settings::Install();
  HttpJsonClient client(platform::text::Utf8ToWide(install.webHost), PortOf(install.webPort), L"network/ping", false,
                        kWebTimeoutMs);
  Json::Value request(Json::objectValue);
  request["server"] = ip;
  request["timeout"] = 2;
  request["count"] = 1;
  const std::string body = Json::StyledWriter().write(request);
  std::wstring reply;
  if (!client.PostJson(body, L"Content-Type: application/json", reply)) return -1;

  Json::Value root;
  const std::string text = platform::text::WideToUtf8(reply);
  std::string refusal;
  if (!platform::json::Parse(text, root, &refusal)) {
    platform::console::Write(L"ERROR: network/ping reply refused (" + platform::text::Utf8ToWide(refusal) + L").\r\n");
    return -1;
  }
  // Members are looked up by name only after this test, because JsonCpp doesn't allow that on an
  // array or a plain value.
  if (!root.isObject()) return -1;
  const Json::Value& err = root["err"];
  if (err.isInt() && err.asInt() == 1) return -1;
  const Json::Value& data = root["data"];
  if (!data.isInt()) return -1;
  return data.asInt();
}

bool CPingIcmp::test_tcp_ip_port(const std::string& ip, int port, const std::function<bool()>& stopped) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::console::WriteNarrow("socket failed!");
    platform::console::Write(L"test_tcp_ip_port: Socket Create Failed\r\n");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PortOf(port));
  bool connected = false;
  // A dotted address only: no name is looked up.
  if (PortOf(port) != 0 && ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1) {
    // In blocking mode connect() itself would wait for the system's own timeout, and neither the
    // deadline nor stopped() could end it.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      // Bounded at about 21 s in all, and watched in slices: a controller whose SYNs vanish must
      // not hold a stop for that long.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
      pollfd waiter{fd, POLLOUT, 0};
      rc = 0;
      // rc stays 0 while slices run out. 1 means the socket has an outcome and -1 that poll
      // failed; a stop or the deadline leaves it at 0, which counts as not connected.
      while (rc == 0 && !(stopped && stopped())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        rc = ::poll(&waiter, 1, static_cast<int>(std::min<long long>(left, kConnectSliceMs)));
        // A signal counts as an empty slice. The deadline is a fixed point in time, so repeated
        // signals don't lengthen the wait.
        if (rc < 0 && errno == EINTR) rc = 0;
      }
      // A refused connection also makes the socket ready, so readiness alone proves nothing;
      // SO_ERROR holds the real outcome, with 0 for success.
      int error = 0;
      socklen_t length = sizeof(error);
      connected = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  if (!connected) platform::console::Write(L"test_tcp_ip_port: socket connect Failed\r\n");
  ::close(fd);
  return connected;
}

bool CPingIcmp::PingV2(const std::string& ip) {
  // The "--" ends the options, so an ip text that begins with '-' is still taken as the host.
  const std::vector<std::string> argv = {PingProgram(), "-c", "1", "-W", "2", "--", ip};
  const platform::service::CommandResult result = platform::service::RunProgram(argv, kPingProgramTimeoutMs);
  if (!result.started || result.timedOut || result.exitCode != 0) return false;
  std::string line;
  for (const std::string& part : argv) line += (line.empty() ? "" : " ") + part;
  platform::console::Write(
      platform::text::FormatW(L"Ping %ls success.  \r\n", platform::text::Utf8ToWide(line).c_str()));
  return true;
}

}  // namespace s7engine
