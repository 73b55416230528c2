#pragma once
// TCP client transport of the polling protocol drivers (Modbus TCP, CO3P, FC protocol, IEC 104).
// Connects to a dotted IPv4 address (no name resolution), hands every received block (up to 8192
// bytes) to OnCommunication and then pauses 200 ms (data that arrives meanwhile is read when the
// pause is over; the pause is slept only then), and sends blocks with a pause of 5 s after a
// failure so that a polling loop on a broken link does not spin.
//
// Who reads: in ReceiveMode::kReceiveThread the transport runs one receive thread per connection
// (for a protocol whose station talks unprompted). In ReceiveMode::kOwnerReads there is no such
// thread: the owner's polling thread, the one that sends the requests, reads the replies itself
// with ReceiveUntil, and waits out its pauses in it, so that a reply costs one thread's wake-up and
// no hand-off between threads. One thread at a time reads; Disconnect and Connect from another
// thread end its wait at once and close the socket only after it has let go of it.
//
// The connected flag means: a connect succeeded and the link has not been lost since. It falls when
// the peer closes, and when a receive or a send meets a fatal socket error (reset, time-out,
// unreachable peer, …; see sockio::IsLinkLost): the receive thread reports such an error once and
// ends, and reconnecting is the owner's affair.
//
// Owners stop the transport (Disconnect, or the same steps one by one) before a derived object is
// destroyed: the receive thread calls into the derived class.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dataengine/transport/com_base.h"
#include "platform/sync/event.h"

class CTcpIpComm : public CComBase {
 public:
  static constexpr int kDefaultPort = 502;
  static constexpr std::size_t kReceiveBufferBytes = 8192;
  static constexpr std::size_t kRequestBufferBytes = 16;
  // How long the Windows stack lets a blocking connect try (three SYNs, 3 + 6 + 12 s).
  static constexpr int kConnectTimeoutMs = 21000;
  static constexpr int kSendTimeoutMs = 2000;
  static constexpr int kPauseAfterBlockMs = 200;
  static constexpr int kPauseAfterFailureMs = 5000;

  enum class ReceiveMode { kReceiveThread, kOwnerReads };
  // What ReceiveUntil ended on: a block was handed to OnCommunication; the deadline came; the
  // stop was signalled (Disconnect, SignalStop, the owner's stop flag); there is no link (no
  // socket, connected clear, or the link was lost in the wait: connected is then cleared).
  enum class ReceiveResult { kData, kTimeout, kStopped, kNoLink };

  explicit CTcpIpComm(ReceiveMode mode = ReceiveMode::kReceiveThread);
  ~CTcpIpComm() override;

  // Stores address and port, connects and starts the receive thread. A previous connection of this
  // object (socket and receive thread) is closed first. False when the socket cannot be created
  // (silently) or the connect fails (message; the socket is then gone and connected clear).
  // Blocks up to kConnectTimeoutMs; ends early when StopRequested() turns true.
  bool Connect(const std::string& ipAddress, uint16_t port);

  // Sends the block once with TCP_NODELAY and a 2000 ms send time-out; a partial send counts as
  // success. On failure stores the Windows Sockets error number in *errorCode (untouched on
  // success: callers clear it first), clears connected when the error means a lost link, prints a
  // message and pauses 5 s (less when the owner stops).
  bool Send(const unsigned char* data, int count, int* errorCode);

  // kOwnerReads only (kNoLink otherwise): waits until deadlineMs (monotonic, platform SystemClock)
  // for data, and hands one received block to OnCommunication on the calling thread; the pause
  // after the previous block is waited out first (within the deadline: data that the pause holds
  // back past it stays for the next call). A closed or failed link clears connected, as the
  // receive thread does. Ends at once when the stop is signalled.
  ReceiveResult ReceiveUntil(int64_t deadlineMs);
  // kOwnerReads: sleeps until the pause after the last received block is over; true then (at once
  // when it is), false when deadlineMs (monotonic) or the stop signal came first. For an owner that
  // expects a reply within the pause: that reply is read after one wake-up, the pause's end, where
  // ReceiveUntil would wake for its arrival and again for the pause's end.
  bool WaitOutPause(int64_t deadlineMs);
  // kOwnerReads: hands what has come and is not held back by the pause after the last block to
  // OnCommunication without waiting (a few blocks at most), e.g. before a request is sent, so that
  // the late reply to an earlier one is not taken for the reply to the new one.
  void ReceivePending();
  // kOwnerReads: an owner's pause of ms that reads what comes meanwhile (ReceiveUntil until the
  // pause is over). The part of the pause it could not serve: 0, or what is left when the stop or
  // a missing link ended it early (the owner then waits that out as it likes). Without kOwnerReads
  // the whole of ms is left.
  int64_t ReceiveFor(int64_t ms);

  // The owner's disconnect: clears connected, signals the stop event, waits for the receive thread
  // (kOwnerReads: for the reading owner to let go of the socket) and closes the socket. Safe to call more than once and from several threads. Called from
  // OnCommunication it only clears connected and signals the stop: the receive thread ends when the
  // callback returns, and a later Disconnect or Connect finishes the job.
  void Disconnect();
  // The steps of Disconnect, for owners that order them themselves.
  void SignalStop();
  void WaitForReceiveThread();
  void CloseSocket();

  bool IsConnected() const { return m_connected.load(); }
  void SetConnected(bool connected) { m_connected.store(connected); }
  bool HasSocket() const;
  std::string GetIPAddress() const;
  int GetPort() const;

  // Shortens the pauses for tests and benchmarks (0 restores the defaults, a negative value means
  // no pause at all).
  static void SetPausesForTesting(int afterBlockMs, int afterFailureMs);

 protected:
  // Derived drivers return their stop flag here: a connect attempt in progress and the failure
  // pauses then end within a fraction of a second.
  virtual bool StopRequested() const { return false; }

  // Scratch space in which a derived protocol builds short requests.
  unsigned char m_requestBuffer[kRequestBufferBytes] = {};
  std::atomic<bool> m_connected{false};

 private:
  void ReceiveThread(int fd);
  // One failed receive on fd: printed; true when it lost the link (connected cleared).
  bool ReceiveFailed(int fd, int error);
  // Clears connected when fd is still the link's socket.
  void MarkLinkLost(int fd);
  // Sleeps ms, ending early when the stop event is signalled (stopEvent: one wait on it) or the
  // owner stops (otherwise: its flag is looked at every 100 ms).
  void Pause(int ms, bool stopEvent);

  mutable std::mutex m_socketLock;  // the socket descriptor, address and port
  int m_socket;
  std::string m_ipAddress;
  int m_port = kDefaultPort;
  const ReceiveMode m_mode;
  std::mutex m_lifecycleLock;  // starting and ending the receive thread
  // kOwnerReads: held by the reading owner while it waits on and reads the socket, so the socket is
  // closed only between two such reads.
  std::mutex m_readLock;
  // kOwnerReads: when the pause after the last received block ends (monotonic ms).
  std::atomic<int64_t> m_readableAt{0};
  std::thread m_receiveThread;
  std::atomic<std::thread::id> m_receiveThreadId{};
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  // Signalled with the stop event: the receive thread's wait for data ends on it, so that an idle
  // link costs no wake-ups.
  int m_stopWake;
};
