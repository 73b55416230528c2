#include "dataengine/remote/network_comm.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/tools/path_functions.h"

struct NetworkCommDeleter {
  void operator()(CNetworkComm* object) const { delete object; }
};

namespace {

std::atomic<CNetworkComm*> g_instance{nullptr};
// Constant-initialised, so it exists before any static constructor could ask for the instance.
std::mutex g_instanceLock;

// Deletes the object at process exit. Readers of the flags are drivers whose threads have ended by
// then; the flags themselves need no clean-up.
struct InstanceHolder {
  ~InstanceHolder() { NetworkCommDeleter()(g_instance.exchange(nullptr, std::memory_order_acq_rel)); }
};

}  // namespace

CNetworkComm::CNetworkComm() {
  m_tools.SetLogFilePath();
  if (FileExists(m_tools.GetLogFilePath())) DeletePathSilently(m_tools.GetLogFilePath());
}

CNetworkComm::~CNetworkComm() { transport::SetActiveNodeFlag(nullptr); }

CNetworkComm* CNetworkComm::GetInstance() {
  CNetworkComm* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  std::lock_guard<std::mutex> guard(g_instanceLock);
  instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new CNetworkComm();
  g_instance.store(instance, std::memory_order_release);
  transport::SetActiveNodeFlag(instance);
  static InstanceHolder holder;
  return instance;
}

bool CNetworkComm::SendFileRequest(const std::string& statement) {
  const bool taken = SendFile(statement);
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterRequestMs));
  return taken;
}
