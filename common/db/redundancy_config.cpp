#include "common/db/redundancy_config.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

std::atomic<CRedundancyConfig*> g_instance{nullptr};
// Constant-initialised, so it exists before any static constructor could ask for the instance.
std::mutex g_instanceLock;

}  // namespace

CRedundancyConfig* CRedundancyConfig::GetInstance() {
  CRedundancyConfig* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  std::lock_guard<std::mutex> guard(g_instanceLock);
  instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new CRedundancyConfig();
  g_instance.store(instance, std::memory_order_release);
  // Registered once: an instance created again after DestroyInstance goes the same way.
  static const bool registered = std::atexit(&CRedundancyConfig::DestroyInstance) == 0;
  (void)registered;
  return instance;
}

void CRedundancyConfig::DestroyInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}
