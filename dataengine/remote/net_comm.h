#pragma once
// The UDP link of the upper machine: one datagram socket bound to the link's port on every local
// address, one broadcast socket, and texts sent to the peer (the redundancy peer) or broadcast.
// Sockets are 0 while closed, and an operation that cannot open one returns 0. Only datagrams from
// the peer address are passed on; others are dropped and the first from each sender is logged.
// Log lines go to LogFile.dat beside the program. One object serves one thread at a time.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/tools/tools_function.h"

// The operations a datagram link offers; the base does nothing.
class CNetCommBase {
 public:
  CNetCommBase() = default;
  virtual ~CNetCommBase() = default;
  CNetCommBase(const CNetCommBase&) = delete;
  CNetCommBase& operator=(const CNetCommBase&) = delete;

  virtual int Open() { return 0; }
  virtual int OpenOnAddress(const std::string&) { return 0; }
  virtual int SendTo(int, const std::string&) { return 0; }
  virtual int ReceiveFrom(int, char*, int) { return 0; }
  virtual int Broadcast(int, const std::string&) { return 0; }
};

class CNetComm : public CNetCommBase {
 public:
  static constexpr uint16_t kDefaultPort = 8303;
  static constexpr std::size_t kMaxPeerAddressChars = 259;
  static constexpr int kMaxDatagramBytes = 8192;
  // What ReceiveFrom returns when its socket's receive time-out ran out (the Winsock code).
  static constexpr int kTimedOut = 10060;
  static constexpr const char* kBindFailedLine = "Can't bind socket to local port! Program stop.  \r\n";

  CNetComm();
  ~CNetComm() override;

  // The bound socket (created and bound to every local address at the port on the first call);
  // 0 when the bind fails (the failure is logged).
  int Open() override;
  // The broadcast socket, bound to localAddress (every address when empty) and any port; 0 when
  // the bind fails.
  int OpenOnAddress(const std::string& localAddress) override;
  // One datagram to the peer: the text and its terminating zero byte. Bytes sent, -1 on error.
  int SendTo(int socket, const std::string& text) override;
  // One datagram from the peer of at most size (at most 8192) bytes: its length; kTimedOut when the
  // socket's receive time-out ran out, -1 on any other error.
  int ReceiveFrom(int socket, char* buffer, int size) override;
  // One datagram to the broadcast address at the port: the text without a zero byte.
  int Broadcast(int socket, const std::string& text) override;

  // Dotted IPv4 text; a longer text is cut at kMaxPeerAddressChars.
  void SetPeerAddress(const std::string& address);
  const std::string& GetPeerAddress() const { return m_peerAddress; }
  void SetPort(uint16_t port) { m_port = port; }
  uint16_t GetPort() const { return m_port; }
  // 255.255.255.255 unless changed (tests use the loopback network's broadcast address).
  void SetBroadcastAddress(const std::string& address) { m_broadcastAddress = address; }
  int GetBoundSocket() const { return m_boundSocket; }
  int GetBroadcastSocket() const { return m_broadcastSocket; }

 private:
  // A datagram socket (never descriptor 0, which means closed); 0 on failure.
  static int NewDatagramSocket();
  int SendDatagram(int socket, const std::string& address, const char* bytes, std::size_t count);

  std::string m_peerAddress;
  uint16_t m_port = kDefaultPort;
  std::string m_broadcastAddress = "255.255.255.255";
  int m_boundSocket = 0;
  int m_broadcastSocket = 0;
  std::set<uint32_t> m_loggedSenders;  // senders whose first dropped datagram was logged
  CToolsFunction m_tools;
};
