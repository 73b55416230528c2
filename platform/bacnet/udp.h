#pragma once
// UDP sockets of the BACnet/IP datalink. Addresses and ports are in network byte order; sockets
// are plain descriptors, -1 for none. Failing calls leave the OS error for LastOsError.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::bacnet::udp {

constexpr int kNoSocket = -1;

int LastOsError();

// This computer's host name (at most 255 characters); empty when it cannot be read.
std::string HostName();

// An IPv4 datagram socket, or -1.
int Open();
bool SetReuseAddress(int fd);
bool SetBroadcast(int fd);
bool Bind(int fd, uint32_t address, uint16_t port);
// The port a socket is bound to (network byte order), 0 when unknown.
uint16_t LocalPort(int fd);
// Closes the socket and sets fd to -1; nothing for -1.
void Close(int& fd);

// A receive-only socket on the wildcard address and port that reports each datagram's destination
// address (so broadcasts can be told from datagrams to other local addresses). -1 on failure.
int OpenBroadcastReceiver(uint16_t port);

// Sends one datagram; bytes sent or -1.
long SendTo(int fd, uint32_t address, uint16_t port, const void* data, std::size_t size);

struct Received {
  long length = 0;             // > 0 bytes; 0 nothing within the time; -1 error
  uint32_t sourceAddress = 0;
  uint16_t sourcePort = 0;
};

// Waits up to timeoutMs for a datagram on fd or on broadcastFd (either may be -1; with neither it
// just waits) and reads one.
// A datagram on broadcastFd counts only when it was sent to acceptedBroadcast or to
// 255.255.255.255; any other is read and dropped (reported as nothing).
Received ReceiveFrom(int fd, int broadcastFd, uint32_t acceptedBroadcast, void* buffer, std::size_t size,
                     int timeoutMs);

}  // namespace platform::bacnet::udp
