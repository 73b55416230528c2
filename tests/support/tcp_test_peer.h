#pragma once
// A small TCP peer for transport tests: listens on a local address, accepts one connection at a
// time and sends, receives, closes or resets it. Every wait has a deadline.
#include <cstdint>
#include <string>

namespace testpeer {

class TcpTestPeer {
 public:
  // Listens on address:port (port 0: a free one). Listening() tells whether that worked.
  explicit TcpTestPeer(const std::string& address = "127.0.0.1", uint16_t port = 0, int backlog = 8);
  ~TcpTestPeer();
  TcpTestPeer(const TcpTestPeer&) = delete;
  TcpTestPeer& operator=(const TcpTestPeer&) = delete;

  bool Listening() const { return m_listener >= 0; }
  uint16_t Port() const { return m_port; }

  // Accepts the next connection (closing the current one); false after timeoutMs.
  bool Accept(int timeoutMs = 5000);
  bool Connected() const { return m_connection >= 0; }
  bool Send(const std::string& bytes);
  // Receives until at least count bytes have come (or the time is up, or the link ends); returns
  // what came.
  std::string Receive(std::size_t count, int timeoutMs = 5000);
  // Receives until the bytes end with suffix; empty when that does not happen in time.
  std::string ReceiveUntil(const std::string& suffix, int timeoutMs = 5000);
  // Whether the client closed the link (end of stream) within timeoutMs.
  bool WaitForClose(int timeoutMs = 5000);
  // Orderly close (FIN) and reset (RST) of the current connection.
  void Close();
  void Reset();
  void StopListening();

 private:
  int m_listener = -1;
  int m_connection = -1;
  uint16_t m_port = 0;
  std::string m_pending;  // received beyond what a call returned
};

// Opens connections to the peer without accepting them, until its accept queue is full, so that
// a further connect attempt hangs. Closes them on destruction.
class BacklogFiller {
 public:
  BacklogFiller(uint16_t port, int connections);
  ~BacklogFiller();

 private:
  int m_sockets[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

}  // namespace testpeer
