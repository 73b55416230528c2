// The Linux calls behind platform/net: gethostname/getaddrinfo and getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/net/net.h"

namespace platform::net {

namespace {

constexpr std::size_t kHostNameBytes = 256;

// Gives the empty text for a null address or one that is not IPv4, so callers can pass system list
// entries unchecked.
std::string Dotted(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::string();
  return text;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> result;
  char host[kHostNameBytes] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends a name that
  // fills the rest.
  if (::gethostname(host, sizeof host - 1) != 0) return result;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return result;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    const std::string text = Dotted(entry->ai_addr);
    // The linear search drops repeats while keeping the resolver's order, which a sorted set would
    // lose.
    if (!text.empty() && std::find(result.begin(), result.end(), text) == result.end()) {
      result.push_back(text);
    }
  }
  ::freeaddrinfo(list);
  return result;
}

// The system list holds one entry per interface and address, so an interface with two IPv4
// addresses comes at least twice. Entries are merged by name, and the flags come from the first
// one seen.
std::vector<AdapterInfo> ListAdapters() {
  std::vector<AdapterInfo> adapters;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return adapters;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const AdapterInfo& a) { return a.name == entry->ifa_name; });
    if (it == adapters.end()) {
      AdapterInfo info;
      info.name = entry->ifa_name;
      info.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      info.up = (entry->ifa_flags & IFF_UP) != 0;
      adapters.push_back(std::move(info));
      // push_back may move the elements and leave the old iterator dangling, so it is taken again.
      it = adapters.end() - 1;
    }
    // An entry without an IPv4 address still created its adapter above, which then keeps empty
    // lists.
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      it->addresses.push_back(Dotted(entry->ifa_addr));
      std::string mask = Dotted(entry->ifa_netmask);
      it->masks.push_back(mask.empty() ? std::string("0.0.0.0") : mask);
    }
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace platform::net
