#pragma once
// The connection of one S7 driver to its controller: socket, interface and connection objects, the
// connected flag, the controller lock and the PLC error count. Shared by the S7 driver of qorcore,
// the S7 edition and qorS7Test, which keep their own logging and connect rules around it.
//
// Connect makes and connects the new objects without the lock, so a read or write of another
// thread never waits on a controller that is connecting; it then puts them in place under the
// lock. Reads and writes hold the lock for their request (one request deadline at most).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync/mutex.h"

namespace platform::s7 {
class IS7Link;
class S7Interface;
class S7Connection;
}  // namespace platform::s7

namespace s7value {

class CS7PlcLink {
 public:
  static constexpr int kCountCeiling = 10000;  // the error count rises only while not above this

  // How Connect reaches the controller.
  struct ConnectPlan {
    std::string address;         // IPv4 address text of the controller (port 102)
    int rack = 0;
    int slot = 0;
    int protocol = 0;            // platform::s7::kProtoIsoTcp or kProtoIsoTcp243
    int communicationType = 0;   // set on the connection when not 0
    int attempts = 1;            // connect attempts on the socket
    int pauseMs = 0;             // pause after each failed attempt (0: none)
    int64_t timeoutUs = 5'000'000;  // deadline of every request
    int openTimeoutMs = 5000;
    // Tests: a link of the caller's in place of a socket (used by one Connect).
    std::function<std::unique_ptr<platform::s7::IS7Link>()> makeLink;
  };
  enum class ConnectResult { kConnected, kNoSocket, kRefused, kStopped };
  // Waits ms between attempts (0: only asks, before each attempt); false when a stop was asked for
  // (no further attempt is made).
  using Pause = std::function<bool(int ms)>;

  CS7PlcLink() = default;
  ~CS7PlcLink();
  CS7PlcLink(const CS7PlcLink&) = delete;
  CS7PlcLink& operator=(const CS7PlcLink&) = delete;

  // Drops the connection held (under the lock), then opens a socket and makes up to plan.attempts
  // connect attempts. An attempt that timed out or found the link closed ends them: a controller
  // that is silent now stays so for the next attempt, and its stream may be out of step.
  ConnectResult Connect(const ConnectPlan& plan, const Pause& pause);
  // Under the lock: not connected; socket closed, connection and interface released. Always true.
  bool ExitPLCConnection();
  // The objects go without taking the lock (the caller holds it, or no other thread runs).
  void DropConnectionObjects();

  bool Connected() const { return m_connected.load(); }
  // The connection while connected (else nullptr); use it under Lock().
  platform::s7::S7Connection* Connection() const { return m_connected ? m_connection.get() : nullptr; }
  Project::Tools::Mutex& Lock() { return m_lock; }

  // The PLC error count: +1 only while at most kCountCeiling.
  void SetPLCError();
  void SetErrCount(int count) { m_errorCount = count; }
  int GetErrCount() const { return m_errorCount.load(); }

 private:
  Project::Tools::Mutex m_lock;
  int m_socket = -1;
  std::unique_ptr<platform::s7::S7Interface> m_interface;
  std::unique_ptr<platform::s7::S7Connection> m_connection;
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_errorCount{0};
};

}  // namespace s7value
