/*
 * Starts the UDP side of BACnet/IP from BACNET_* environment variables: it picks the port, the
 * local and the broadcast address, opens the sockets and, when asked, registers with a BBMD as a
 * foreign device. InitFromEnvironment drives this: it puts the given settings into the shared
 * state, calls Init, which fills in addresses that are still 0 and binds, and then sets the invoke
 * id and registers. State, port object and stack are process-wide and built on first use.
 * Addresses and ports are held in network byte order and converted for printing and range checks.
 */
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dataengine/transport/socket_io.h"
#include "platform/bacnet/udp.h"
#include "platform/console/console.h"

namespace Zaftdatalink {

namespace {

namespace udp = platform::bacnet::udp;
namespace sockio = fieldbus::sockio;

constexpr int kStdout = 1;
constexpr int kStderr = 2;
constexpr uint16_t kFirstUnprivilegedPort = 1024;
// The limits are long, like the result of strtol, so a text such as "70000" is compared with them
// before the value is narrowed to 16 bits.
constexpr long kMaxPort = 65535;
// In seconds: 60000 is 16 hours 40 minutes. The registration carries its lifetime in 16 bits,
// hence the ceiling below.
constexpr long kDefaultTimeToLive = 60000;
constexpr long kMaxTimeToLive = 65535;

// The data behind the static methods. An empty function object means the real console, adapter
// list or host lookup; the test setters fill them, and ResetForTests leaves them as they are.
struct Process {
  platform::bacnet::BipState state;
  uint16_t apduTimeoutMs = BacnetIpDatalink::kDefaultApduTimeoutMs;
  std::function<void(int, const std::string&)> output;
  std::function<std::vector<platform::net::AdapterInfo>()> adapters;
  std::function<std::vector<std::string>()> hostAddresses;
};

Process& P() {
  static Process process;
  return process;
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2, the values start at 3. It stands on a separate declaration because GCC does not take it on a
// definition.
void Emit(int stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Emit(int stream, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // A line longer than the buffer is cut and still ends in a zero byte.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (P().output) {
    P().output(stream, line);
  } else if (stream == kStderr) {
    platform::console::WriteErrorNarrow(line);
  } else {
    platform::console::WriteNarrow(line);
  }
}

// Byte order of addresses and ports on the wire (network order) against numbers (host order).
uint32_t ToHost32(uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint16_t ToHost16(uint16_t networkOrder) {
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
// The reverse of ToHost16: 47808 is 0xBAC0 and is stored as BA, C0. A little-endian machine reads
// that as 0xC0BA, so the result must go through ToHost16 before it is compared with a plain port
// number.
uint16_t ToNetwork16(uint16_t hostOrder) {
  uint16_t out = 0;
  auto* b = reinterpret_cast<uint8_t*>(&out);
  b[0] = static_cast<uint8_t>(hostOrder >> 8);
  b[1] = static_cast<uint8_t>(hostOrder);
  return out;
}

std::string Dotted(uint32_t address) {
  const uint32_t h = ToHost32(address);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
  return text;
}

// inet_addr: dotted text to an address, 255.255.255.255 for text that does not read.
uint32_t AddressOf(const std::string& text) {
  uint32_t address = 0;
  return sockio::ParseIPv4(text, address) ? address : BacnetIpDatalink::kNoAddress;
}

// An integer in the base its form says (decimal, 0x hexadecimal, leading-zero octal), as strtol.
long EnvNumber(const char* text) { return std::strtol(text, nullptr, 0); }

bool IsLoopback(uint32_t address) { return (ToHost32(address) >> 24) == 127; }

std::vector<platform::net::AdapterInfo> Adapters() {
  return P().adapters ? P().adapters() : platform::net::ListAdapters();
}

std::vector<std::string> HostAddresses() {
  return P().hostAddresses ? P().hostAddresses() : platform::net::LocalIPv4Addresses();
}

// SocketErrorText is keyed by Winsock numbers, so the system's own error number is translated
// first.
int LastSocketError() { return sockio::ToWinsockError(udp::LastOsError()); }

}  // namespace

platform::bacnet::BipState& BacnetIpDatalink::State() { return P().state; }

uint16_t BacnetIpDatalink::ApduTimeoutMs() { return P().apduTimeoutMs; }

platform::bacnet::CBipPort& BacnetIpDatalink::BipPort() {
  // State() is evaluated before the port is constructed. Statics are destroyed in reverse order,
  // so the state outlives the port, and in the same way the port outlives the stack that points to
  // it.
  static platform::bacnet::CBipPort port(State());
  return port;
}

platform::bacnet::CBacnetStack& BacnetIpDatalink::Stack() {
  static platform::bacnet::CBacnetStack stack(&BipPort());
  return stack;
}

void BacnetIpDatalink::InitFromEnvironment() {
  platform::bacnet::BipState& s = State();
  // A port from the environment is taken even below 1024. Without one, a port already in the state
  // is kept from 1024 up and otherwise replaced by the default. PlannedEndpoint repeats this rule,
  // so change both together.
  if (const char* port = std::getenv("BACNET_IP_PORT")) {
    s.port = ToNetwork16(static_cast<uint16_t>(EnvNumber(port)));
  } else if (ToHost16(s.port) < kFirstUnprivilegedPort) {
    s.port = ToNetwork16(kDefaultPort);
  }
  if (const char* timeout = std::getenv("BACNET_APDU_TIMEOUT")) {
    P().apduTimeoutMs = static_cast<uint16_t>(EnvNumber(timeout));
    Emit(kStderr, "INFO : BACNET_APDU_TIMEOUT=%s\r\n", timeout);
  }
  // Unanswered requests give their invoke ids back after the APDU time-out (0 keeps the default).
  Stack().SetTransactionTimeout(std::chrono::milliseconds(P().apduTimeoutMs));
  // Has to come before Init, which derives the broadcast address from the adapter mask just while
  // it is still 0.
  if (const char* broadcast = std::getenv("BACNET_BROADCAST_IP")) s.broadcastAddress = AddressOf(broadcast);
  // The Process object exists by now. Exit handlers and static destructors run in reverse order,
  // so Cleanup closes the sockets while the state is still there.
  RegisterCleanupAtExit();
  // Without a bound socket the start ends here, since the registration below has to send.
  if (!Init(std::getenv("BACNET_IFACE"))) return;
  if (const char* invoke = std::getenv("BACNET_INVOKE_ID")) {
    // The low byte counts: 300 becomes 44, while 256 becomes 0 and is then replaced by 1.
    const uint8_t id = static_cast<uint8_t>(EnvNumber(invoke) & 0xFF);
    Stack().SetNextInvokeId(id == 0 ? 1 : id);
  }
  RegisterWithBBMD();
}

bool BacnetIpDatalink::Init(const char* iface) {
  platform::bacnet::BipState& s = State();
  // Step one of the original start-up, the socket library, has nothing to do on Linux.
  if (iface != nullptr) SetInterface(iface);
  // Still 0 when neither an earlier start nor iface gave an address. The address found is kept in
  // the state, so a later Init uses it again without a new lookup.
  if (s.localAddress == 0) {
    const uint32_t address = GetLocalHostAddress();
    if (address == kNoAddress) {
      const int error = LastSocketError();
      Emit(kStdout, "Get host address failed\n error code: %i %s\n", error, SocketErrorText(error).c_str());
      return false;
    }
    s.localAddress = address;
  }
  Emit(kStderr, "INFO : Bacnet IP Address: %s\n", Dotted(s.localAddress).c_str());
  if (s.broadcastAddress == 0) SetBroadcastFromMask(s.localAddress);
  Emit(kStderr, "INFO : Bacnet IP Broadcast Address: %s\n", Dotted(s.broadcastAddress).c_str());
  Emit(kStderr, "INFO : Bacnet UDP Port: 0x%04X [%hu]\n", ToHost16(s.port), ToHost16(s.port));

  // Init can run again on an open datalink. Overwriting the fields without closing would leak the
  // old descriptors, and these would keep the port occupied.
  udp::Close(s.socket);
  udp::Close(s.broadcastSocket);
  s.socket = udp::Open();
  if (s.socket < 0) {
    Emit(kStderr, "ERROR: bip: failed to allocate a socket.\n");
    return false;
  }
  bool ok = true;
  // Both options go before Bind: address reuse counts at bind time and lets the second socket
  // below share the port, and Linux refuses to send broadcasts without the broadcast option. The
  // first failing step skips the rest.
  if (!udp::SetReuseAddress(s.socket)) {
    Emit(kStderr, "ERROR: bip: failed to set REUSEADDR socket option.\n");
    ok = false;
  } else if (!udp::SetBroadcast(s.socket)) {
    Emit(kStderr, "ERROR: bip: failed to set BROADCAST socket option.\n");
    ok = false;
  } else if (!udp::Bind(s.socket, s.localAddress, s.port)) {
    Emit(kStderr, "ERROR: bip: failed to bind to %s port %hu\n", Dotted(s.localAddress).c_str(), ToHost16(s.port));
    ok = false;
  }
  if (!ok) {
    udp::Close(s.socket);
    return false;
  }
  // Linux hands broadcasts only to sockets bound to the wildcard or the broadcast address, so a
  // second, receive-only socket on the port takes the broadcasts sent to this datalink.
  s.broadcastSocket = udp::OpenBroadcastReceiver(s.port);
  // Not a failure of Init: the first socket still sends and takes the datagrams addressed to this
  // host.
  if (s.broadcastSocket < 0)
    Emit(kStderr, "INFO : bip: broadcasts not received, port %hu taken on the wildcard address\n", ToHost16(s.port));
  return true;
}

// Fills in just what is still 0, so an address kept from an earlier start, or a broadcast address
// from the environment, wins over the interface text. The text is printed in either case.
void BacnetIpDatalink::SetInterface(const std::string& text) {
  platform::bacnet::BipState& s = State();
  if (s.localAddress == 0) s.localAddress = AddressOf(text);
  Emit(kStderr, "INFO : Interface: %s\n", text.c_str());
  if (s.broadcastAddress == 0) SetBroadcastFromMask(s.localAddress);
}

void BacnetIpDatalink::SetBroadcastFromMask(uint32_t address) {
  platform::bacnet::BipState& s = State();
  s.netmask = GetAdapterMask(address);
  Emit(kStdout, "Bacnet IP Mask: %s\n", Dotted(s.netmask).c_str());
  s.broadcastAddress = (address & s.netmask) | ~s.netmask;
}

uint32_t BacnetIpDatalink::GetAdapterMask(uint32_t address) {
  for (const platform::net::AdapterInfo& adapter : Adapters()) {
    for (std::size_t i = 0; i < adapter.addresses.size() && i < adapter.masks.size(); ++i) {
      uint32_t candidate = 0;
      if (sockio::ParseIPv4(adapter.addresses[i], candidate) && candidate == address)
        return AddressOf(adapter.masks[i]);
    }
  }
  return kNoAddress;
}

namespace {

// The host's address as GetLocalHostAddress finds it, without the line.
uint32_t ChooseHostAddress() {
  constexpr uint32_t kNoAddress = BacnetIpDatalink::kNoAddress;
  // Debian maps the host name to 127.0.1.1: a loopback answer is the last resort.
  uint32_t loopback = kNoAddress;
  uint32_t chosen = kNoAddress;
  for (const std::string& text : HostAddresses()) {
    uint32_t address = 0;
    if (!sockio::ParseIPv4(text, address)) continue;
    if (!IsLoopback(address)) {
      chosen = address;
      break;
    }
    if (loopback == kNoAddress) loopback = address;
  }
  if (chosen == kNoAddress) {
    for (const platform::net::AdapterInfo& adapter : Adapters()) {
      for (const std::string& text : adapter.addresses) {
        uint32_t address = 0;
        // The test of chosen keeps the first match, as nothing breaks out of the two nested loops.
        if (chosen == kNoAddress && sockio::ParseIPv4(text, address) && address != 0 && !IsLoopback(address))
          chosen = address;
      }
    }
  }
  return chosen == kNoAddress ? loopback : chosen;
}

}  // namespace

// The number in host order serves the printed line; the caller gets network order, ready for the
// state.
uint32_t BacnetIpDatalink::GetLocalHostAddress() {
  const uint32_t chosen = ChooseHostAddress();
  if (chosen == kNoAddress) return kNoAddress;
  const uint32_t host = ToHost32(chosen);
  Emit(kStdout, "host: %s at %u.%u.%u.%u\n", udp::HostName().c_str(), host >> 24, (host >> 16) & 0xFF,
       (host >> 8) & 0xFF, host & 0xFF);
  return chosen;
}

// Makes the choices of InitFromEnvironment and Init in the same order (state, then BACNET_IFACE,
// then host lookup) but prints nothing and leaves the state alone, so it can be asked before the
// start. The address is kNoAddress when the interface text does not read or no address is found.
void BacnetIpDatalink::PlannedEndpoint(uint32_t& address, uint16_t& port) {
  const platform::bacnet::BipState& s = State();
  if (const char* text = std::getenv("BACNET_IP_PORT")) {
    port = ToNetwork16(static_cast<uint16_t>(EnvNumber(text)));
  } else {
    port = ToHost16(s.port) < kFirstUnprivilegedPort ? ToNetwork16(kDefaultPort) : s.port;
  }
  if (s.localAddress != 0) {
    address = s.localAddress;
  } else if (const char* iface = std::getenv("BACNET_IFACE")) {
    address = AddressOf(iface);
  } else {
    address = ChooseHostAddress();
  }
}

bool BacnetIpDatalink::IsBindableAddress(const std::string& text) {
  uint32_t address = 0;
  // The wildcard address would bind on any machine and so says nothing about an interface.
  if (!sockio::ParseIPv4(text, address) || address == 0 || address == kNoAddress) return false;
  // Multicast runs from 224 to 239, 0xE0 to 0xEF in the first byte, so its top four bits are 0xE.
  if ((ToHost32(address) >> 28) == 0xE) return false;  // Linux binds multicast groups too: not an interface
  int fd = udp::Open();
  // Port 0 lets the system pick a free port, so a BACnet port already in use does not make a local
  // address look foreign.
  const bool bound = fd >= 0 && udp::Bind(fd, address, 0);
  udp::Close(fd);
  return bound;
}

std::string BacnetIpDatalink::SocketErrorText(int error) {
  switch (error) {
    case 10004: return "Interrupted function call.";
    case 10009: return "Bad file descriptor.";
    case 10013: return "Permission denied.";
    case 10014: return "Bad address.";
    case 10022: return "Invalid argument.";
    case 10024: return "Too many open files.";
    case 10035: return "Resource temporarily unavailable.";
    case 10036: return "Operation now in progress.";
    case 10038: return "Socket operation on nonsocket.";
    case 10039: return "Destination address required.";
    case 10040: return "Message too long.";
    case 10041: return "Protocol wrong type for socket.";
    case 10042: return "Bad protocol option.";
    case 10043: return "Protocol not supported.";
    case 10044: return "Socket type not supported.";
    case 10045: return "Operation not supported.";
    case 10046: return "Protocol family not supported.";
    case 10047: return "Address family not supported by protocol family.";
    case 10048: return "Address already in use.";
    case 10049: return "Cannot assign requested address.";
    case 10050: return "Network is down.";
    case 10051: return "Network is unreachable.";
    case 10052: return "Network dropped connection on reset.";
    case 10053: return "Software caused connection abort.";
    case 10054: return "Connection reset by peer.";
    case 10055: return "No buffer space available.";
    case 10056: return "Socket is already connected.";
    case 10057: return "Socket is not connected.";
    case 10058: return "Cannot send after socket shutdown.";
    case 10059: return "Too many references.";
    case 10060: return "Connection timed out.";
    case 10061: return "Connection refused.";
    case 10062: return "Cannot translate name.";
    case 10063: return "Name too long.";
    case 10064: return "Host is down.";
    case 10065: return "No route to host.";
    case 10091: return "Returned by WSAStartup(), indicating that the network subsystem is unusable.";
    case 10092: return "Returned by WSAStartup(), indicating that the Windows Sockets DLL cannot support this application.";
    case 10093: return "Winsock not initialized. This message is returned by any function except WSAStartup(), "
                       "indicating that a successful WSAStartup() has not yet been performed.";
    case 10101: return "Disconnect.";
    case 11001: return "Host not found. This message indicates that the key (name, address, and so on) was not found.";
    case 11002: return "Nonauthoritative host not found. This error may suggest that the name service itself is not "
                       "functioning.";
    case 11003: return "Nonrecoverable error. This error may suggest that the name service itself is not functioning.";
    case 11004: return "Valid name, no data record of requested type. This error indicates that the key (name, "
                       "address, and so on) was not found.";
    default: return "unknown";
  }
}

std::vector<platform::bacnet::BipState::Endpoint> BacnetIpDatalink::ParseBbmdList(const std::string& text,
                                                                                  std::vector<std::string>& bad) {
  std::vector<platform::bacnet::BipState::Endpoint> list;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last entry has no separator after it; min turns npos into the text's length, and the
    // next start then lies past the end and stops the loop.
    const std::size_t end = std::min(text.find_first_of(",; \t\r\n", at), text.size());
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    // Two separators in a row, such as a comma and a space, give an empty entry, which is no
    // error.
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    const std::string host = entry.substr(0, colon);
    uint32_t address = 0;
    long port = kDefaultPort;
    bool ok = sockio::ParseIPv4(host, address) && address != 0 && address != kNoAddress;
    if (ok && colon != std::string::npos) {
      const std::string portText = entry.substr(colon + 1);
      char* stop = nullptr;
      port = std::strtol(portText.c_str(), &stop, 10);
      // strtol alone would take "+80" and stop quietly at the x of "80x"; the digit test and the
      // end test refuse them. The length test admits at most five characters.
      ok = !portText.empty() && portText.size() <= 5 && *stop == '\0' && port > 0 && port <= kMaxPort &&
           std::isdigit(static_cast<unsigned char>(portText[0]));
    }
    if (!ok) {
      bad.push_back(entry);
      continue;
    }
    // Entries beyond the limit are dropped without being put into bad.
    if (list.size() < kMaxTrustedBbmds) list.push_back({address, ToNetwork16(static_cast<uint16_t>(port))});
  }
  return list;
}

// Handles two independent settings: the list of accepted BBMDs, and the one BBMD to register with.
// The list comes first, so it takes effect even when BACNET_BBMD_ADDRESS is not set and the method
// returns early.
void BacnetIpDatalink::RegisterWithBBMD() {
  // The BBMDs whose Forwarded-NPDUs are taken without a registration with them (the usual one is
  // the BBMD on our own subnet).
  State().trustedBbmds.clear();
  if (const char* text = std::getenv("BACNET_BBMD_LIST")) {
    std::vector<std::string> bad;
    State().trustedBbmds = ParseBbmdList(text, bad);
    for (const std::string& entry : bad) {
      Emit(kStderr, "ERROR: BACNET_BBMD_LIST entry \"%.64s\" is not an IPv4 address with an optional port; left out\n",
           entry.c_str());
    }
    for (const platform::bacnet::BipState::Endpoint& bbmd : State().trustedBbmds) {
      Emit(kStderr, "INFO : Forwarded-NPDUs taken from BBMD %s:%u\n", Dotted(bbmd.address).c_str(),
           static_cast<unsigned>(ToHost16(bbmd.port)));
    }
  }
  long port = kDefaultPort;
  if (const char* text = std::getenv("BACNET_BBMD_PORT")) {
    port = EnvNumber(text);
    // Too large a port falls back to the default, whereas too long a lifetime is cut to the
    // maximum: 70000 gives the default port here but 65535 seconds below.
    if (port > kMaxPort) port = kDefaultPort;
  }
  long ttl = kDefaultTimeToLive;
  if (const char* text = std::getenv("BACNET_BBMD_TIMETOLIVE")) {
    ttl = EnvNumber(text);
    if (ttl > kMaxTimeToLive) ttl = kMaxTimeToLive;
  }
  const char* bbmd = std::getenv("BACNET_BBMD_ADDRESS");
  if (bbmd == nullptr) return;
  uint32_t address = 0;
  if (!sockio::ResolveIPv4(bbmd, address) || address == 0) return;
  Emit(kStderr, "INFO : Registering with BBMD at %s:%ld for %ld seconds\n", Dotted(address).c_str(), port, ttl);
  // Forwarded-NPDUs are taken from this BBMD and the listed ones only.
  State().bbmdAddress = address;
  State().bbmdPort = ToNetwork16(static_cast<uint16_t>(port));
  BipPort().SendRegisterForeignDevice(address, State().bbmdPort, static_cast<uint16_t>(ttl));
}

void BacnetIpDatalink::Cleanup() {
  udp::Close(State().socket);
  udp::Close(State().broadcastSocket);
}

void BacnetIpDatalink::RegisterCleanupAtExit() {
  static std::once_flag once;
  // Repeated starts would otherwise add one more exit handler each time.
  std::call_once(once, [] { std::atexit(&BacnetIpDatalink::Cleanup); });
}

// Puts state, time-out and stack back to their starting values between tests. The sockets are
// closed first, because the fresh state no longer holds their descriptors.
void BacnetIpDatalink::ResetForTests() {
  Cleanup();
  Process& p = P();
  // Assigned in place: the port was constructed with this very object, so it must stay at the same
  // address.
  p.state = platform::bacnet::BipState{};
  p.apduTimeoutMs = kDefaultApduTimeoutMs;
  platform::bacnet::CBacnetStack& stack = Stack();
  stack.AddressInit();
  stack.ReleaseAllTransactions();
  stack.SetNextInvokeId(1);
  stack.SetTransactionTimeout(platform::bacnet::CBacnetStack::kDefaultTransactionTimeout);
  stack.SetClockForTests(nullptr);
  stack.ResetHandlers();
  BipPort().SetDropReport(nullptr);
}

// An empty function brings the console output back.
void BacnetIpDatalink::SetOutputForTests(std::function<void(int, const std::string&)> output) {
  P().output = std::move(output);
}

void BacnetIpDatalink::SetNetworkForTests(std::function<std::vector<platform::net::AdapterInfo>()> adapters,
                                          std::function<std::vector<std::string>()> hostAddresses) {
  P().adapters = std::move(adapters);
  P().hostAddresses = std::move(hostAddresses);
}

}  // namespace Zaftdatalink
