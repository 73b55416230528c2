#pragma once
// Reachability tests of qorSiemenseTCPCore: the ICMP echo of the shared class plus a ping asked of
// the local web service (PingV3), a TCP connect test (test_tcp_ip_port) and one echo through the
// system's ping program (PingV2). No state of their own; each caller uses its own object.
#include <cstdint>
#include <functional>
#include <string>

#include "common/tools/ping_icmp.h"

namespace s7engine {

class CPingIcmp : public ::CPingIcmp {
 public:
  static constexpr uint32_t kWebTimeoutMs = 6000;
  static constexpr int kConnectTimeoutMs = 21000;
  // The connect is watched in slices of this length, so that a stop ends the wait.
  static constexpr int kConnectSliceMs = 100;
  static constexpr int kPingProgramTimeoutMs = 10000;

  // The "data" integer of the web service's answer to {"server": ip, "timeout": 2, "count": 1}
  // posted to network/ping (webhost:webport of the installation settings); -1 when the service
  // cannot be asked, its answer is no JSON object, "err" is the integer 1 or "data" no integer.
  int PingV3(const std::string& ip);
  // True when a TCP connection to the dotted IPv4 address and port opens within 21 s; a host name
  // is never resolved. The wait gives up (false) within one slice once stopped() is true.
  bool test_tcp_ip_port(const std::string& ip, int port, const std::function<bool()>& stopped = {});
  // One echo through the system's ping program ("ping -c 1 -W 2 -- ip", no shell); true on exit
  // status 0.
  bool PingV2(const std::string& ip);

  // The ping program (tests put a stand-in on PATH or name one here).
  static void SetPingProgramForTesting(std::string program);
};

}  // namespace s7engine
