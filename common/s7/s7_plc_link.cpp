#include "common/s7/s7_plc_link.h"

#include <utility>

#include "platform/s7/s7_client.h"

namespace s7value {

namespace {

namespace s7 = platform::s7;

constexpr char kInterfaceName[] = "IF1";
constexpr int kLocalMpi = 0;
constexpr int kSpeedCode = 2;

// The objects of one connection being made, closed when they are not put in place.
struct NewObjects {
  int socket = -1;
  std::unique_ptr<s7::S7Interface> interfaceHandle;
  std::unique_ptr<s7::S7Connection> connection;
  ~NewObjects() {
    connection.reset();
    interfaceHandle.reset();
    s7::CloseSocket(socket);
  }
};

}  // namespace

CS7PlcLink::~CS7PlcLink() { DropConnectionObjects(); }

void CS7PlcLink::DropConnectionObjects() {
  m_connected = false;
  if (m_connection) m_connection->DisconnectPlc();
  if (m_interface) m_interface->DisconnectAdapter();
  m_connection.reset();
  m_interface.reset();
  s7::CloseSocket(m_socket);
  m_socket = -1;
}

bool CS7PlcLink::ExitPLCConnection() {
  Project::Tools::ScopedLock guard(m_lock);
  DropConnectionObjects();
  return true;
}

CS7PlcLink::ConnectResult CS7PlcLink::Connect(const ConnectPlan& plan, const Pause& pause) {
  // A connection still held from an earlier call is given up, not leaked.
  ExitPLCConnection();
  NewObjects made;
  if (plan.makeLink) {
    made.interfaceHandle =
        std::make_unique<s7::S7Interface>(plan.makeLink(), kInterfaceName, kLocalMpi, plan.protocol, kSpeedCode);
  } else {
    made.socket = s7::OpenSocket(s7::kIsoTcpPort, plan.address, plan.openTimeoutMs);
    if (made.socket < 0) return ConnectResult::kNoSocket;
    made.interfaceHandle =
        std::make_unique<s7::S7Interface>(made.socket, kInterfaceName, kLocalMpi, plan.protocol, kSpeedCode);
  }
  made.interfaceHandle->SetTimeoutUs(plan.timeoutUs);
  made.connection = std::make_unique<s7::S7Connection>(*made.interfaceHandle, plan.rack, plan.rack, plan.slot);
  if (plan.communicationType != 0) made.connection->SetCommunicationType(plan.communicationType);

  bool connected = false;
  for (int attempt = 0; attempt < plan.attempts && !connected; ++attempt) {
    // The socket may have taken its whole time-out: a stop that came meanwhile ends it here.
    if (pause && !pause(0)) return ConnectResult::kStopped;
    const int code = made.connection->ConnectPlc();
    connected = code == s7::kOk;
    if (connected) break;
    made.connection->DisconnectPlc();
    if (code == s7::kErrTimeout || code == s7::kErrClosed) break;
    if (plan.pauseMs > 0 && pause && !pause(plan.pauseMs)) return ConnectResult::kStopped;
  }
  if (!connected) return ConnectResult::kRefused;

  Project::Tools::ScopedLock guard(m_lock);
  DropConnectionObjects();
  m_socket = std::exchange(made.socket, -1);
  m_interface = std::move(made.interfaceHandle);
  m_connection = std::move(made.connection);
  m_connected = true;
  return ConnectResult::kConnected;
}

void CS7PlcLink::SetPLCError() {
  int current = m_errorCount.load();
  while (current <= kCountCeiling && !m_errorCount.compare_exchange_weak(current, current + 1)) {
  }
}

}  // namespace s7value
