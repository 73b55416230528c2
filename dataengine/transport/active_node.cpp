/*
 * Publishes the provider through one atomic pointer, which callers read without a lock.
 */
#include "dataengine/transport/active_node.h"

#include <atomic>

namespace transport {

namespace {
std::atomic<const IActiveNodeFlag*> g_flag{nullptr};
}  // namespace

void SetActiveNodeFlag(const IActiveNodeFlag* flag) { g_flag.store(flag, std::memory_order_release); }

bool IsActiveNode() {
  // One load, so the null test and the call use the same provider.
  const IActiveNodeFlag* flag = g_flag.load(std::memory_order_acquire);
  return flag != nullptr && flag->IsActiveNode();
}

}  // namespace transport
