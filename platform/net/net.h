#pragma once
// This computer's IPv4 addresses and network adapters.
#include <string>
#include <vector>

namespace platform::net {

struct AdapterInfo {
  std::string name;                     // interface name, e.g. "eth0"
  std::vector<std::string> addresses;   // dotted IPv4 addresses, possibly none
  std::vector<std::string> masks;       // dotted masks, one per address
  bool loopback = false;
  bool up = false;
};

// The IPv4 addresses the host name resolves to, dotted, in the resolver's order without repeats.
// Empty when the name does not resolve.
std::vector<std::string> LocalIPv4Addresses();

// Every network interface, in the system's order, with its IPv4 addresses and masks. Empty when
// the list cannot be read.
std::vector<AdapterInfo> ListAdapters();

}  // namespace platform::net
