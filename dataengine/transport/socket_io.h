#pragma once
// Thin BSD-socket calls for the TCP transports. Sockets are plain descriptors (kNoSocket when
// none); errors are reported as Windows Sockets numbers (10054 connection reset, 10060 time-out,
// 10065 host unreachable, …) because the drivers' rules are written in those numbers.
// Every call returns at once or within the time-out it is given; none throws.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fieldbus::sockio {

constexpr int kNoSocket = -1;

constexpr int kWsaInterrupted = 10004;
constexpr int kWsaAccessDenied = 10013;
constexpr int kWsaInvalidArgument = 10022;
constexpr int kWsaTooManySockets = 10024;
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaInProgress = 10036;
constexpr int kWsaNotSocket = 10038;
constexpr int kWsaMessageSize = 10040;
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaAddressNotAvailable = 10049;
constexpr int kWsaNetworkDown = 10050;
constexpr int kWsaNetworkUnreachable = 10051;
constexpr int kWsaConnectionAborted = 10053;
constexpr int kWsaConnectionReset = 10054;
constexpr int kWsaNoBuffers = 10055;
constexpr int kWsaIsConnected = 10056;
constexpr int kWsaNotConnected = 10057;
constexpr int kWsaShutdown = 10058;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaConnectionRefused = 10061;
constexpr int kWsaHostDown = 10064;
constexpr int kWsaHostUnreachable = 10065;

// The Windows Sockets number of an errno value; numbers without a counterpart pass unchanged.
int ToWinsockError(int osError);
// True when a socket error (a Windows Sockets number) means the connection is gone: reset (also
// EPIPE), aborted, timed out, host or network unreachable, not connected, no socket, … Only a
// would-block (nothing to read, or a send time-out), an interrupted call and a shortage of buffers
// leave the connection as it was.
bool IsLinkLost(int error);
// The Windows Sockets number of the calling thread's last socket error.
int LastError();

enum class WaitResult { kReady, kTimeout, kError };

// A TCP stream socket (blocking), or kNoSocket.
int CreateTcpSocket();
// Shuts the socket down in both directions, closes it and sets fd to kNoSocket. Does nothing for
// kNoSocket.
void ShutdownAndClose(int& fd);

// Dotted IPv4 text (as inet_aton reads it, no name resolution) → address in network order.
bool ParseIPv4(const std::string& text, uint32_t& address);
// First IPv4 address of a host name; false when the name does not resolve.
bool ResolveIPv4(const std::string& host, uint32_t& address);

// Starts a connect on a non-blocking socket: true when it completed or is in progress.
bool StartConnect(int fd, uint32_t address, uint16_t port);
// The error a finished non-blocking connect left on the socket (0 when it succeeded).
int PendingError(int fd);

bool SetBlocking(int fd, bool blocking);
bool SetNoDelay(int fd);
bool SetSendTimeoutMs(int fd, int ms);
bool SetReuseAddress(int fd);
// Closing then resets the connection instead of the orderly close.
bool SetLingerZero(int fd);

// Waits up to timeoutMs for the socket to become readable (data, end of stream or an error to
// read) or writable.
WaitResult WaitReadable(int fd, int timeoutMs);
WaitResult WaitWritable(int fd, int timeoutMs);
// A wake handle: a descriptor that a wait on a socket watches as well, so that another thread can
// end the wait at once (Wake) instead of the waiting thread waking in slices to look for a stop.
// It stays signalled until cleared. CreateWakeHandle returns kNoSocket when none can be made.
int CreateWakeHandle();
void Wake(int wake);
void ClearWake(int wake);
void CloseWakeHandle(int& wake);
// WaitReadable that also ends (kTimeout) once wake is signalled; wake kNoSocket is not watched.
WaitResult WaitReadableOrWake(int fd, int wake, int timeoutMs);
// Waits for a connect in progress (writable) up to timeoutMs, in slices of sliceMs; gives up with
// kTimeout once abandoned() turns true.
WaitResult WaitConnected(int fd, int timeoutMs, int sliceMs, const std::function<bool()>& abandoned);

// One receive that does not block: > 0 bytes read, 0 when the peer closed, -1 on error (LastError;
// kWsaWouldBlock when nothing was waiting).
long ReceiveSome(int fd, void* buffer, std::size_t size);
// One send (no SIGPIPE); the byte count sent or -1 on error (LastError).
long SendOnce(int fd, const void* data, std::size_t count);

}  // namespace fieldbus::sockio
