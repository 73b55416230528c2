#include "dataengine/remote/network_comm.h"

#include <atomic>
#include <mutex>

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

CNetworkComm* CNetworkComm::GetInstance() {
  CNetworkComm* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  std::lock_guard<std::mutex> guard(g_instanceLock);
  instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new CNetworkComm();
  for (auto& flag : instance->m_nodeFlags) flag.store(0, std::memory_order_relaxed);
  g_instance.store(instance, std::memory_order_release);
  static InstanceHolder holder;
  return instance;
}

uint8_t CNetworkComm::GetNodeFlag(int flag) const {
  if (flag < 0 || flag >= kNodeFlagCount) return 0;
  return m_nodeFlags[static_cast<size_t>(flag)].load(std::memory_order_relaxed);
}

void CNetworkComm::SetNodeFlag(int flag, uint8_t value) {
  if (flag < 0 || flag >= kNodeFlagCount) return;
  Project::Tools::ScopedLock lock(m_lock);
  m_nodeFlags[static_cast<size_t>(flag)].store(value, std::memory_order_relaxed);
}

void CNetworkComm::MarkActiveNode() {
  Project::Tools::ScopedLock lock(m_lock);
  m_nodeFlags[kActiveNode].store(1, std::memory_order_relaxed);
  m_nodeFlags[kNodeFlag1].store(1, std::memory_order_relaxed);
  m_nodeFlags[kNodeFlag2].store(0, std::memory_order_relaxed);
}
