#pragma once
// TCP client transport of the watchdog client and of the DTU sender: accepts a host name or a
// dotted address, connects with a 10 s time-out and runs one receive thread that hands every block
// (up to 2048 bytes) to OnCommunication. Any receive error or the peer's close clears the
// connected flag; reconnecting is the owner's affair (a new Connect on the same object).
//
// Owners call Disconnect before a derived object is destroyed: the receive thread calls into the
// derived class.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dataengine/transport/com_base.h"
#include "platform/sync/event.h"

class CTcpClient : public CComBase {
 public:
  static constexpr std::size_t kReceiveBufferBytes = 2048;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kSendTimeoutMs = 2000;
  // Error code recorded in the debug log when a send fails.
  static constexpr int kErrSendFailed = 34085;

  CTcpClient();
  ~CTcpClient() override;

  // Resolves a host that starts with a letter (false, silently, when it does not resolve), else
  // reads it as a dotted address (false with a console line when it is not one); connects with a time-out of kConnectTimeoutMs and starts the
  // receive thread. A previous connection of this object is closed first. Failures are written to
  // the debug log. Ends early (false) when StopRequested() turns true.
  bool Connect(const std::string& host, uint16_t port);
  // False when not connected; true for a count of 0 without touching the socket. Sends once with
  // TCP_NODELAY and a 2000 ms send time-out; on failure prints a message, records kErrSendFailed
  // and returns false (the connected flag stays as it is).
  bool Send(const unsigned char* data, int count);
  // As Send, but a send that took only part of the bytes goes on with the rest: true only when
  // every byte went out within kWholeSendDeadlineMs (each send waits kSendTimeoutMs at most).
  bool SendWhole(const unsigned char* data, int count);
  static constexpr int kWholeSendDeadlineMs = 5000;
  // Clears connected, stops the receive thread (waits for it), shuts the socket down and closes
  // it. Safe to call more than once and from several threads. Called from OnCommunication it only
  // clears connected and signals the stop: the receive thread ends when the callback returns, and
  // a later Disconnect or Connect finishes the job.
  void Disconnect();

  bool IsConnected() const { return m_connected.load(); }
  void SetConnected(bool connected) { m_connected.store(connected); }
  bool HasSocket() const;

  // Shortens the connect time-out for tests (0 restores the default).
  static void SetConnectTimeoutMsForTesting(int ms);

 protected:
  // Derived classes return their stop flag here, so that a connect attempt in progress ends within
  // a fraction of a second when they stop.
  virtual bool StopRequested() const { return false; }

  std::atomic<bool> m_connected{false};

 private:
  void ReceiveThread(int fd);
  // Closes a socket that failed during Connect, with its debug-log line.
  bool FailConnect(int& fd, const wchar_t* format, int error);

  mutable std::mutex m_socketLock;  // the socket descriptor
  int m_socket;
  std::mutex m_lifecycleLock;  // starting and ending the receive thread
  std::thread m_receiveThread;
  std::atomic<std::thread::id> m_receiveThreadId{};
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
};
