#pragma once
// The TCP calls of the project-file transfer. Sockets are plain descriptors (kNoSocket when none);
// addresses are IPv4 in host byte order. Every wait is bounded by the time-out it is given, so the
// transfer threads see a stop request between waits. No call throws or raises SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace file_transfer::sock {

constexpr int kNoSocket = -1;

// A listening TCP socket on address (0 = all interfaces) and port (0 = a free port chosen by the
// system) with address reuse on, so a new listener can follow a closed one at once. kNoSocket on
// failure (port in use, address not local, …).
int OpenListener(uint32_t address, int port, int backlog);
// The local port of a bound socket, 0 when it cannot be read.
int LocalPort(int fd);

enum class WaitResult { kReady, kTimeout, kError, kWoken };
// Waits up to timeoutMs for fd to be readable (data, a pending connection, end of stream or error).
WaitResult WaitReadable(int fd, int timeoutMs);
// The same, also ended by a signal of the waker (see OpenWaker): kWoken, and the signal is taken.
// A waker of kNoSocket is not watched.
WaitResult WaitReadable(int fd, int timeoutMs, int waker);

// A descriptor through which another thread ends a wait at once (an eventfd); kNoSocket when none
// can be made. Closed with Close.
int OpenWaker();
// Signals the waker: the current or next wait on it returns kWoken. Nothing for kNoSocket.
void SignalWaker(int waker);

enum class AcceptResult { kAccepted, kNothing, kFailed };
// Takes one pending connection of a listening socket without blocking. kNothing when none was
// waiting any more (the peer gave up meanwhile); kFailed when the listening socket is broken. The
// accepted socket blocks; peerAddress is the sender's address.
AcceptResult Accept(int listenFd, int& clientFd, uint32_t& peerAddress);

// One receive into buffer: > 0 bytes read, 0 when the peer closed the connection, -1 on error.
long Receive(int fd, void* buffer, std::size_t size);
// Asked between waits; true ends the call at once as a failure.
using CancelCheck = std::function<bool()>;

// Sends all size bytes (repeating partial sends). False on error, when the peer accepts nothing
// for idleTimeoutMs (it stopped reading), or when cancelled says so.
bool SendAll(int fd, const void* data, std::size_t size, int idleTimeoutMs, const CancelCheck& cancelled);

// A TCP connection to address:port, or kNoSocket when the connection is refused, fails, does not
// complete within timeoutMs or is cancelled. The socket blocks on receives.
int Connect(uint32_t address, int port, int timeoutMs, const CancelCheck& cancelled);

// Closes fd (an orderly close: data already sent is still delivered) and sets it to kNoSocket.
void Close(int& fd);

}  // namespace file_transfer::sock
