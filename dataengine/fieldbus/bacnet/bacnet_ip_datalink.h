#pragma once
// Start-up of the BACnet/IP datalink from the environment: local address, mask, broadcast
// address, the UDP sockets and the optional foreign-device registration with a BBMD. The state is
// process-wide; the BACnet stack of the process sends and receives through it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bacnet/bip_port.h"
#include "platform/bacnet/stack.h"
#include "platform/net/net.h"

namespace Zaftdatalink {

class BacnetIpDatalink {
 public:
  static constexpr uint16_t kDefaultPort = 47808;
  static constexpr uint16_t kDefaultApduTimeoutMs = 3000;
  static constexpr uint32_t kNoAddress = 0xFFFFFFFF;  // -1: no address found

  // Reads the environment, starts the datalink, registers with a BBMD. Failures are printed.
  static void InitFromEnvironment();
  // Opens and binds the socket on the local address (iface, or the host's address). True when
  // the socket is open and bound.
  static bool Init(const char* iface);
  // Sets the local address from dotted text (when none is set) and, when no broadcast address is
  // set, the mask and the broadcast address.
  static void SetInterface(const std::string& text);
  // Mask and broadcast address for address (network byte order), whatever was set before.
  static void SetBroadcastFromMask(uint32_t address);
  // The mask of the adapter holding address; 255.255.255.255 when none does.
  static uint32_t GetAdapterMask(uint32_t address);
  // The host's first non-loopback address, then the first non-loopback adapter address, then a
  // loopback address; kNoAddress when there is none.
  static uint32_t GetLocalHostAddress();
  // The local address and port (network byte order) that InitFromEnvironment will bind, found
  // without any output: BACNET_IFACE, else the address already set, else the host's address
  // (kNoAddress when there is none); BACNET_IP_PORT, else the port already set when it is at least
  // 1024, else 47808.
  static void PlannedEndpoint(uint32_t& address, uint16_t& port);
  // Whether this machine can bind a UDP socket to the dotted address: any address of an adapter
  // and the whole loopback range 127.0.0.0/8.
  static bool IsBindableAddress(const std::string& text);
  static std::string SocketErrorText(int error);
  // Foreign-device registration from BACNET_BBMD_*; sent once, never renewed. Also takes the
  // trusted BBMDs of BACNET_BBMD_LIST.
  static void RegisterWithBBMD();
  static constexpr std::size_t kMaxTrustedBbmds = 64;
  // BACNET_BBMD_LIST: dotted IPv4 addresses, each with an optional ":port" (47808 when left out),
  // separated by commas, semicolons or blanks. Entries that do not read are left out with a line
  // in bad (one entry each); at most kMaxTrustedBbmds are kept.
  static std::vector<platform::bacnet::BipState::Endpoint> ParseBbmdList(const std::string& text,
                                                                         std::vector<std::string>& bad);
  // The trusted BBMDs in use (addresses and ports in network byte order).
  static std::vector<platform::bacnet::BipState::Endpoint> TrustedBbmds() { return State().trustedBbmds; }
  // Closes the sockets.
  static void Cleanup();
  // Cleanup at process exit, registered once however often this is called.
  static void RegisterCleanupAtExit();

  // What the driver reads (addresses, mask and port in network byte order).
  static uint32_t LocalAddress() { return State().localAddress; }
  static uint32_t BroadcastAddress() { return State().broadcastAddress; }
  static uint32_t NetworkMask() { return State().netmask; }
  static uint16_t Port() { return State().port; }
  static int Socket() { return State().socket; }
  static uint16_t ApduTimeoutMs();
  // The process's BACnet stack, sending and receiving on this datalink.
  static platform::bacnet::CBacnetStack& Stack();
  static platform::bacnet::CBipPort& BipPort();

  // Tests: everything back to the state at process start (sockets closed).
  static void ResetForTests();
  // Tests: where the lines go (stream 1 standard output, 2 standard error) and where the adapters
  // and host addresses come from. Empty functions restore the real ones.
  static void SetOutputForTests(std::function<void(int stream, const std::string& text)> output);
  static void SetNetworkForTests(std::function<std::vector<platform::net::AdapterInfo>()> adapters,
                                 std::function<std::vector<std::string>()> hostAddresses);

 private:
  static platform::bacnet::BipState& State();
};

}  // namespace Zaftdatalink
