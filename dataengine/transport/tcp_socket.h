#pragma once
// A small TCP endpoint offered to other programs: a server (listening socket, up to 10 accepted
// clients, one receive thread per client) or a client (one connection, one receive thread).
// Received data and connection changes go to the callbacks the owner registers, and on the client
// side also to OnCommunication, which a derived class supplies.
//
// Results are int: 1 success, 0 failure, unless an operation says otherwise. Failed socket calls
// keep their Windows Sockets error number for GetError. Sockets are 0 when there is none.
//
// Threads: the server thread, a data thread per active slot, the client thread and the short-lived
// time-out watches of ReceiveServer/ReceiveClient. Callbacks run on them with no lock of this class
// held. Every thread ends before the object or a slot's socket goes. Objects are not copied (a copy
// would share sockets and threads).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

enum TCP_CONNECT_STATE {
  TCP_STATE_CONNECTED = 0,  // server: a client was accepted
  TCP_STATE_ERROR = 1,      // a receive failed; the connection is closed
  TCP_STATE_CLOSED = 2,     // the peer closed the connection
};

// status: (state, text, number, user data). Server: the client's address text and its slot;
// client: the receive buffer and -1 (error) or 0 (closed).
using TcpStatusCallback = long (*)(TCP_CONNECT_STATE state, char* text, int number, unsigned long userData);
using TcpServerDataCallback = long (*)(int slot, char* address, char* data, int length, unsigned long userData);
using TcpClientDataCallback = long (*)(char* data, int length, unsigned long userData);

class CTCPSocket {
 public:
  static constexpr int kMaxClients = 10;
  static constexpr int kAddressTextBytes = 16;
  static constexpr int kReceiveBytes = 1024;
  static constexpr int kSocketError = -1;  // SOCKET_ERROR
  static constexpr int kInvalidSocket = -1;  // INVALID_SOCKET (Listen)
  static constexpr int kTurnMs = 50;
  static constexpr int kConnectTimeoutMs = 21000;
  static constexpr int kAcceptPauseMs = 100;  // after a failed accept

  // type: 1 client, 0 server.
  explicit CTCPSocket(int type = 1);
  virtual ~CTCPSocket();
  CTCPSocket(const CTCPSocket&) = delete;
  CTCPSocket& operator=(const CTCPSocket&) = delete;

  // Called on the client thread with every received block; the result is ignored.
  virtual bool OnCommunication(const unsigned char* data, uint32_t count) = 0;

  // Nothing needs starting on Linux: 1.
  int Initwinsock();
  int GetSocket() const;
  int GetType() const { return m_type.load(); }
  void SetType(int type) { m_type.store(type); }
  int GetError() const { return m_lastError.load(); }
  // 1 when nothing is pending on the socket (no data, no closure), else 0.
  int IsConnected(int socket);
  // The text in the system code page (CP936); empty when it cannot be converted.
  static std::string ConvertWideCharToMultiByte(const std::wstring& text);
  // "%3d.%3d.%3d.%3d" of an address in network order.
  static std::string AddressText(uint32_t networkAddress);

  // ---- server (type 0)
  int CreateServer(int port, int backlog);
  int StartServer(TcpStatusCallback status, TcpServerDataCallback data, unsigned long userData);
  int StopServer();
  // Accepts one connection directly; the new socket, or kInvalidSocket. The address text goes to
  // buffer (16 bytes) when given; NewConnect then serves the socket in a slot.
  int Listen(char* addressBuffer);
  // Serves the socket last returned by Listen in the slot: active, a data thread, counted.
  int NewConnect(int slot);
  // Receives once on the slot's socket, ending the connection after timeoutS: the byte count, -2
  // when the slot is not active, -3 when the watch cannot start, kSocketError on failure.
  int ReceiveServer(int slot, char* buffer, int size, int timeoutS);
  int SendServer(int slot, const char* data, int length);
  int Disconnect(int slot);
  int GetClientCount() const { return m_clientCount.load(); }
  int GetNewestSlot() const { return m_newestSlot.load(); }
  std::string GetClientAddress(int slot);

  // ---- client (type 1)
  // Connects to host (a name, resolved to its first IPv4 address, or a dotted address) at port.
  // Fails (error kWsaIsConnected) on a client that is connected: Disconnect first. A connect under
  // way ends early when ConnectAbandoned turns true.
  int Connect(const std::wstring& host, int port);
  int Connect(const char* host, int port);
  int StartReceiving(TcpStatusCallback status, TcpClientDataCallback data, unsigned long userData);
  int StopReceiving();
  int ReceiveClient(char* buffer, int size, int timeoutS);
  int SendClient(const char* data, int length);
  // Client: stops receiving and closes; server: StopServer. Then not connected.
  int Disconnect();

  bool IsRunning() const { return m_running.load() != 0; }
  bool IsConnectedFlag() const { return m_connected.load() != 0; }

 protected:
  // Shuts down and closes the client socket (socket 0); for owners that reconnect.
  void CloseClientSocket();
  // Shuts the client connection down without closing it: the client thread sees its end, closes
  // the socket and reports it to the status callback.
  void ShutdownClientSocket();
  // Owners return their stop flag here: a connect under way then gives up within a turn.
  virtual bool ConnectAbandoned() const { return false; }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<int> socket{-1};
    char address[kAddressTextBytes] = {};
    std::atomic<bool> active{false};
  };

  static constexpr long kNothingYet = -2;

  // Starts body on thread; false (error stored) when no thread can be started.
  template <class Body>
  bool Launch(std::thread& thread, Body body) {
    try {
      thread = std::thread(std::move(body));
      return true;
    } catch (const std::system_error& error) {
      StoreError(error.code().value());
      return false;
    }
  }
  // Serves fd in the slot: active, counted, newest, with its data thread; false (socket closed,
  // slot free) when the thread cannot start.
  bool StartSlot(int index, int fd);
  // One turn of a receive thread: the bytes received, 0 when the peer closed, -1 on a socket error
  // (error set), kNothingYet when nothing came within the turn.
  static long ReceiveStep(int fd, char* buffer, int& error);
  void ServerThread();
  void DataThread(int slot);
  void ClientThread(uint64_t generation);
  // Takes the slot's socket away and closes it after its thread has ended (from another thread).
  void ReleaseSlot(int slot);
  // Ends the slot's old thread before it is reused.
  void JoinSlotThread(int slot);
  void JoinRetired();
  int ReceiveWithWatch(int fd, int slot, char* buffer, int size, int timeoutS);
  void StoreError(int error) { m_lastError.store(error); }

  std::atomic<int> m_lastError{0};
  std::atomic<int> m_type;
  mutable std::mutex m_socketLock;  // the socket value, sends on it
  int m_socket = -1;
  std::atomic<int> m_winsockReady{1};
  std::atomic<int> m_connected{0};
  std::atomic<int> m_running{0};
  std::atomic<unsigned long> m_userData{0};
  std::atomic<int> m_serverPort{-1};
  std::thread m_serverThread;
  Slot m_slots[kMaxClients];
  std::atomic<int> m_clientCount{0};
  std::atomic<int> m_newestSlot{0};
  std::atomic<int> m_listened{-1};  // the socket Listen returned last
  char m_listenedAddress[kAddressTextBytes] = {};
  std::atomic<TcpStatusCallback> m_serverStatus{nullptr};
  std::atomic<TcpServerDataCallback> m_serverData{nullptr};

  std::mutex m_clientLock;  // the client thread object and the retired ones
  std::thread m_clientThread;
  std::vector<std::thread> m_retired;  // client threads that started a new connection from within
  std::atomic<uint64_t> m_generation{0};
  std::atomic<TcpStatusCallback> m_clientStatus{nullptr};
  std::atomic<TcpClientDataCallback> m_clientData{nullptr};
};
