#pragma once
// Watchdog client: registers this program with the watchdog master (a program on the same machine
// listening on TCP port MasterTCPPort of section "master" of qorcore.ini, 9502 by default) and
// keeps the registration alive: a connect thread reconnects and registers again whenever the link
// breaks. Frames in both directions are ASCII text ending in ";;\n"; the client sends
// "regcmd:<role>;" + ";\n", the master answers "regack:…" and "resack:<role>,<x>,<flag>;…".
//
// Threads: the connect thread, the transport's receive thread (OnCommunication) and the caller of
// Start/Stop. Stop returns only after both threads have ended, so nothing touches the buffers
// afterwards.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/transport/tcp_client.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

class CDogTcpCtrl : public CTcpClient {
 public:
  static constexpr int kDefaultMasterPort = 9502;
  static constexpr int kReconnectPeriodSeconds = 10;
  static constexpr std::size_t kBufferBytes = 8192;
  // Longest frame sent (its last two bytes ";\n"), and longest frame taken from the input.
  static constexpr std::size_t kMaxSendFrameBytes = 4050;
  static constexpr std::size_t kMaxReceiveFrameBytes = 4096;
  // More failed sends in a row than this make the connect thread reconnect.
  static constexpr int kMaxFailedSends = 4;

  enum Role { kRoleCore = 1, kRoleLogic = 2, kRoleUpdate = 3, kRoleDtuEngine = 5 };

  // The process-wide client, created and started on the first call (once, under a lock).
  static CDogTcpCtrl* GetInstance();
  // Stops and deletes the process-wide client, if there is one; it is created anew by a later
  // GetInstance. Also run at program exit.
  static void ReleaseInstance();

  // Host = this machine's first IPv4 address ("0" when its name does not resolve); port and
  // version from qorcore.ini beside the program (both written back); role core. Does not connect.
  CDogTcpCtrl();
  ~CDogTcpCtrl() override;

  // Allocates the send buffer, connects to the master (registering when that works) and starts the
  // connect thread. Returns true; the thread brings up a link that is not up yet.
  bool Start();
  // Sets the stop flag, disconnects, waits for the connect thread (a connect in progress is
  // abandoned within a fraction of a second) and frees the send buffer. True; safe to repeat.
  bool Stop();

  // Sends text + ";\n" (the text cut to 4048 bytes). False when the client is not connected or the
  // send fails (which counts towards a reconnect).
  bool SendCmd(const std::string& text);
  // Sends the registration text of the role; false for a role without one.
  bool SendRegister();
  // Receive callback: collects the bytes and handles every complete frame.
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  std::string GetLocalIP() const { return m_host; }
  int GetPort() const { return m_port; }
  const std::string& GetVersion() const { return m_version; }
  int GetRole() const { return m_role.load(); }
  void SetRole(int role) { m_role.store(role); }
  // The status flag the master last reported for role 1, 2, 3 or 5 (false for other roles).
  bool GetRoleStatus(int role) const;
  // Whether the client holds a registered link (the transport may have lost it since).
  bool IsClientConnected() const { return m_clientConnected.load(); }
  // The registration text of a role ("regcmd:core;"), empty for a role without one.
  static std::string RegistrationText(int role);

  // Shortens the reconnect period for tests; read when the connect thread starts.
  void SetReconnectPeriodMsForTesting(int ms) { m_reconnectPeriodMs = ms; }

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  void ThreadFuncConnect();
  // Connects the transport and, when that works, marks the client connected and registers.
  bool ConnectAndRegister();
  void OnReceiveData(const unsigned char* data, std::size_t count);
  void HandleFrame(const char* frame, std::size_t length);
  static int RoleSlot(int role);

  std::string m_host;
  int m_port = kDefaultMasterPort;
  mutable Project::Tools::Mutex m_statusLock;
  Project::Tools::Mutex m_receiveLock;
  Project::Tools::Mutex m_connectLock;
  Project::Tools::Mutex m_sendLock;
  std::mutex m_threadLock;  // Start/Stop of the connect thread
  std::thread m_connectThread;
  std::atomic<bool> m_stop{false};
  platform::sync::Event m_stopSignal{platform::sync::Event::Mode::kManualReset, false};  // wakes the wait
  std::atomic<bool> m_clientConnected{false};
  std::array<bool, 4> m_roleStatus{};  // roles 1, 2, 3, 5
  std::unique_ptr<unsigned char[]> m_sendBuffer;
  std::size_t m_lastFrameLength = 0;
  std::atomic<int> m_failedSends{0};
  int m_reconnectPeriodMs = kReconnectPeriodSeconds * 1000;
  std::atomic<int> m_role{kRoleCore};
  std::vector<unsigned char> m_receiveBuffer;  // bytes collected across blocks
  std::size_t m_received = 0;
  std::string m_version;
};

// Splits text at ',' into its non-empty pieces.
std::vector<std::string> SplitCommaList(const std::string& text);
