// The TCP socket class as server and client on loopback, with a recorder behind its callbacks.
#include "dataengine/transport/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/transport/socket_io.h"
#include "tests/support/tcp_test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared between the test's thread and the threads that run the callbacks, so states and data are
// touched under lock while callbacks may run. Its address travels through the socket as the user
// number. Each test declares it before the socket, so it is destroyed after the socket has
// disconnected and no late callback finds it gone.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> states;  // (state, text)
  std::string data;

  // The predicate runs with lock held: it may read states and data directly but must not lock
  // again. The result is the predicate's last value, so false means it still did not hold after ms
  // milliseconds.
  template <class Pred>
  bool WaitFor(Pred pred, int ms = 3000) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(ms), pred);
  }
};

long OnStatus(TCP_CONNECT_STATE state, char* text, int, unsigned long user) {
  // The cast back needs an unsigned long as wide as a pointer, as on 64-bit Linux.
  auto* r = reinterpret_cast<Recorder*>(user);
  std::lock_guard<std::mutex> guard(r->lock);
  r->states.emplace_back(state, text != nullptr ? std::string(text) : std::string());
  r->changed.notify_all();
  return 0;
}

long OnServerData(int, char*, char* data, int length, unsigned long user) {
  auto* r = reinterpret_cast<Recorder*>(user);
  std::lock_guard<std::mutex> guard(r->lock);
  // Appending by length keeps zero bytes and needs no terminator. A message that arrives in pieces
  // is joined again, so tests compare the whole text.
  r->data.append(data, static_cast<std::size_t>(length));
  r->changed.notify_all();
  return 0;
}

// A client has no slot and no peer address to pass on; OnServerData ignores both arguments.
long OnClientData(char* data, int length, unsigned long user) { return OnServerData(0, nullptr, data, length, user); }

class TestSocket : public CTCPSocket {
 public:
  using CTCPSocket::CTCPSocket;
  // Disconnects here, while m_lock, m_seen and the OnCommunication override still exist. In the
  // base destructor they would already be gone under a running receive thread.
  ~TestSocket() override { Disconnect(); }
  bool OnCommunication(const unsigned char* data, uint32_t count) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_seen.append(reinterpret_cast<const char*>(data), count);
    return true;
  }
  std::string Seen() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::string m_seen;
};

// A plain client of the server under test.
int Dial(uint16_t port) {
  int fd = fieldbus::sockio::CreateTcpSocket();
  uint32_t address = 0;
  fieldbus::sockio::ParseIPv4("127.0.0.1", address);
  fieldbus::sockio::StartConnect(fd, address, port);
  // A connecting socket turns writable when the attempt ends. The outcome is not looked at here; a
  // failed dial shows in the caller's later checks.
  fieldbus::sockio::WaitWritable(fd, 2000);
  return fd;
}

uint16_t FreePort() {
  testpeer::TcpTestPeer probe;
  // The port is read while the probe still holds it; the probe's destruction on return frees it
  // for the caller's CreateServer.
  return probe.Port();
}

}  // namespace

TEST(TcpSocket, AddressTextsAndWrongStates) {
  // Each part is padded with spaces to three places, so the text is 15 characters long for every
  // address: 3 * 4 digits and 3 dots.
  EXPECT_EQ(CTCPSocket::AddressText(inet_addr("10.0.0.5")), " 10.  0.  0.  5");
  EXPECT_EQ(CTCPSocket::AddressText(inet_addr("192.168.1.20")), "192.168.  1. 20");
  TestSocket server(0);
  EXPECT_EQ(server.StartServer(OnStatus, OnServerData, 0), 0);  // not created
  EXPECT_EQ(server.Connect("127.0.0.1", 1), 0);                 // a server does not connect
  EXPECT_EQ(server.Listen(nullptr), CTCPSocket::kInvalidSocket);
  EXPECT_EQ(server.Initwinsock(), 1);
  TestSocket client;
  EXPECT_EQ(client.CreateServer(0, 5), 0);
  // -2 means there is no connection to work on, as distinct from kSocketError for a receive that
  // fails on an existing one.
  EXPECT_EQ(client.SendClient("x", 1), -2);
  EXPECT_EQ(client.StartReceiving(OnStatus, OnClientData, 0), 0);
  EXPECT_EQ(CTCPSocket::ConvertWideCharToMultiByte(L"abc"), "abc");
  // U+4E2D becomes the two bytes D6 D0, as in GBK, where UTF-8 would give three.
  EXPECT_EQ(CTCPSocket::ConvertWideCharToMultiByte(L"\x4e2d"), "\xd6\xd0");  // the code page of the system
}

TEST(TcpSocket, ServerSlotsDataCloseAndStop) {
  Recorder recorder;
  TestSocket server(0);
  const uint16_t port = FreePort();
  // The 16 is not the number of clients served: the eleventh is turned away below although 11 is
  // less than 16.
  ASSERT_EQ(server.CreateServer(port, 16), 1);
  ASSERT_EQ(server.StartServer(OnStatus, OnServerData, reinterpret_cast<unsigned long>(&recorder)), 1);

  std::vector<int> clients;
  // Dialled one after another, so that client i sits in slot i; the answer through slot 3 to
  // clients[3] relies on this.
  for (int i = 0; i < 10; ++i) clients.push_back(Dial(port));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.states.size() == 10; })) << recorder.states.size();
  EXPECT_EQ(recorder.states[0], std::make_pair(static_cast<int>(TCP_STATE_CONNECTED), std::string("127.  0.  0.  1")));
  // The callback comes before the slot is counted.
  for (int i = 0; i < 100 && server.GetClientCount() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.GetClientCount(), 10);

  // The eleventh is closed at once and reported to nobody.
  const int eleventh = Dial(port);
  char byte = 0;
  EXPECT_EQ(fieldbus::sockio::WaitReadable(eleventh, 30000), fieldbus::sockio::WaitResult::kReady);
  // 0 is an orderly close and -1 a reset; either shows that the server has dropped the connection.
  EXPECT_LE(::recv(eleventh, &byte, 1, 0), 0);
  EXPECT_EQ(server.GetClientCount(), 10);

  // Data reaches the data callback; a slot answers; a peer's close is reported exactly once.
  ASSERT_EQ(::send(clients[3], "hello", 5, 0), 5);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.data == "hello"; }));
  ASSERT_EQ(server.SendServer(3, "back", 4), 4);
  char reply[8] = {};
  EXPECT_EQ(::recv(clients[3], reply, sizeof reply, 0), 4);
  fieldbus::sockio::ShutdownAndClose(clients[3]);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.states.size() == 11; }));
  // WaitFor returns on the first close report. The pause gives a wrong second one time to arrive
  // before the count is checked: 10 connects and 1 close make 11.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    ASSERT_EQ(recorder.states.size(), 11u);
    EXPECT_EQ(recorder.states.back().first, TCP_STATE_CLOSED);
  }
  EXPECT_EQ(server.GetClientCount(), 9);
  // The count was 9 after the peer's close of slot 3, so ending slot 4 from the server side leaves
  // 8.
  EXPECT_EQ(server.Disconnect(4), 1);
  EXPECT_EQ(server.GetClientCount(), 8);
  EXPECT_EQ(server.SendServer(4, "x", 1), -2);

  // After StopServer nothing is called any more.
  EXPECT_EQ(server.StopServer(), 1);
  // Taken after StopServer, so whatever the stop itself may have reported is already counted.
  const std::size_t before = recorder.states.size();
  for (int& fd : clients) {
    // MSG_NOSIGNAL turns a send on a connection the server has closed into an error; without it
    // SIGPIPE would end the test process.
    if (fd >= 0) ::send(fd, "late", 4, MSG_NOSIGNAL);
    fieldbus::sockio::ShutdownAndClose(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.states.size(), before);
    EXPECT_EQ(recorder.data, "hello");
  }
  EXPECT_EQ(server.GetClientCount(), 0);
  int last = eleventh;
  fieldbus::sockio::ShutdownAndClose(last);
}

TEST(TcpSocket, ListenAndNewConnectServeASlot) {
  Recorder recorder;
  TestSocket server(0);
  const uint16_t port = FreePort();
  ASSERT_EQ(server.CreateServer(port, 4), 1);
  ASSERT_EQ(server.StartServer(OnStatus, OnServerData, reinterpret_cast<unsigned long>(&recorder)), 1);
  ASSERT_EQ(server.StopServer(), 1);  // a stopped server can be created again
  // StartServer is not called this time: the test itself accepts through Listen and fills the slot
  // by hand.
  ASSERT_EQ(server.CreateServer(port, 4), 1);
  int client = Dial(port);
  // Room for the 15 characters of the padded address and the terminator.
  char address[16] = {};
  const int accepted = server.Listen(address);
  ASSERT_GT(accepted, 0);
  EXPECT_STREQ(address, "127.  0.  0.  1");
  // Takes a slot but no descriptor, so it has to follow the Listen that accepted the connection.
  ASSERT_EQ(server.NewConnect(2), 1);
  EXPECT_EQ(server.GetClientCount(), 1);
  // A receive on a silent slot ends after its time-out, and the slot with it.
  char buffer[16] = {};
  const auto start = Clock::now();
  EXPECT_EQ(server.ReceiveServer(2, buffer, sizeof buffer, 1), CTCPSocket::kSocketError);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(server.GetClientCount(), 0);
  EXPECT_EQ(server.ReceiveServer(2, buffer, sizeof buffer, 1), -2);
  EXPECT_EQ(fieldbus::sockio::WaitReadable(client, 30000), fieldbus::sockio::WaitResult::kReady);
  EXPECT_LE(::recv(client, buffer, 1, 0), 0);  // the server side is gone
  fieldbus::sockio::ShutdownAndClose(client);
}

TEST(TcpSocket, ClientReceivesReportsCloseAndTimesOut) {
  testpeer::TcpTestPeer peer;
  ASSERT_TRUE(peer.Listening());
  Recorder recorder;
  TestSocket client;
  ASSERT_EQ(client.Connect(L"localhost", peer.Port()), 1);
  ASSERT_TRUE(peer.Accept());
  ASSERT_GT(client.GetSocket(), 0);
  EXPECT_EQ(client.IsConnected(client.GetSocket()), 1);
  ASSERT_EQ(client.StartReceiving(OnStatus, OnClientData, reinterpret_cast<unsigned long>(&recorder)), 1);
  ASSERT_TRUE(peer.Send("ping"));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.data == "ping"; }));
  // OnCommunication follows the data callback on the same thread.
  for (int i = 0; i < 100 && client.Seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client.Seen(), "ping");
  EXPECT_EQ(client.SendClient("pong", 4), 4);
  EXPECT_EQ(peer.Receive(4), "pong");
  peer.Close();
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.states.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    ASSERT_EQ(recorder.states.size(), 1u);
    EXPECT_EQ(recorder.states[0].first, TCP_STATE_CLOSED);
  }
  EXPECT_FALSE(client.IsRunning());
  // The receive thread has ended by itself, but the object must still be disconnected before it
  // can connect again.
  client.Disconnect();

  // A silent connection: the receive ends after its time-out, and the link with it.
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port()), 1);
  ASSERT_TRUE(peer.Accept());
  char buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(client.ReceiveClient(buffer, sizeof buffer, 1), CTCPSocket::kSocketError);
  const auto took = Clock::now() - start;
  // The two bounds show that the time-out of 1 counts in seconds.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_FALSE(client.IsConnectedFlag());
  EXPECT_EQ(client.GetSocket(), 0);
  EXPECT_EQ(client.GetError(), fieldbus::sockio::kWsaTimedOut);
  EXPECT_EQ(client.ReceiveClient(buffer, sizeof buffer, 1), -2);

  // A name that does not resolve, and a refused port.
  EXPECT_EQ(client.Connect("no-such-host.invalid", 1), 0);
  peer.StopListening();
  EXPECT_EQ(client.Connect("127.0.0.1", peer.Port()), 0);
  EXPECT_EQ(client.GetError(), fieldbus::sockio::kWsaConnectionRefused);
}

// Connect on a connected client fails and leaves the running link alone: its receive thread goes
// on reading the same descriptor, and a new connection is only made after Disconnect.
TEST(TcpSocket, ConnectOnAConnectedClientFailsAndKeepsTheLink) {
  testpeer::TcpTestPeer peer;
  // A second listener makes an unwanted new connection visible: it would turn up here, not at
  // peer.
  testpeer::TcpTestPeer other;
  ASSERT_TRUE(peer.Listening() && other.Listening());
  Recorder recorder;
  TestSocket client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port()), 1);
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(client.StartReceiving(OnStatus, OnClientData, reinterpret_cast<unsigned long>(&recorder)), 1);
  const int socket = client.GetSocket();

  EXPECT_EQ(client.Connect("127.0.0.1", other.Port()), 0);
  EXPECT_EQ(client.GetError(), fieldbus::sockio::kWsaIsConnected);
  EXPECT_FALSE(other.Accept(300)) << "no second connection was made";
  EXPECT_EQ(client.GetSocket(), socket);
  EXPECT_TRUE(client.IsRunning());
  ASSERT_TRUE(peer.Send("still here"));
  EXPECT_TRUE(recorder.WaitFor([&] { return recorder.data == "still here"; }));
  EXPECT_EQ(client.SendClient("pong", 4), 4);
  EXPECT_EQ(peer.Receive(4), "pong");
  {
    // The receive thread is still running, so the lock is needed even for this check.
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_TRUE(recorder.states.empty()) << "the link did not end";
  }

  client.Disconnect();
  ASSERT_EQ(client.Connect("127.0.0.1", other.Port()), 1);
  EXPECT_TRUE(other.Accept());
}
