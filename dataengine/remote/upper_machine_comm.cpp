#include "dataengine/remote/upper_machine_comm.h"

#include <algorithm>

#include "common/db/redundancy_config.h"

namespace {

std::string CutAddress(const std::string& address) {
  return address.substr(0, std::min(address.size(), CUpperMachineComm::kMaxAddressChars));
}

}  // namespace

CUpperMachineComm::CUpperMachineComm() { Init(); }

CUpperMachineComm::~CUpperMachineComm() = default;

void CUpperMachineComm::Init() {
  m_commandBuffer.assign(kBufferBytes, 0);
  m_resultBuffer.assign(kBufferBytes, 0);
  m_workerHandles.clear();
  for (auto& flag : m_nodeFlags) flag.store(0, std::memory_order_relaxed);
  const CRedundancyConfig* redundancy = CRedundancyConfig::GetInstance();
  m_udp.SetPeerAddress(CToolsFunction::WideToAnsi(redundancy->GetPeerAddress()));
  m_secondPeerAddress = CutAddress(CToolsFunction::WideToAnsi(redundancy->GetSecondAddress()));
  m_udp.SetPort(CNetComm::kDefaultPort);
  m_adapters = m_upperTools.LoadAdapterList();
}

uint8_t CUpperMachineComm::GetNodeFlag(int flag) const {
  if (flag < 0 || flag >= kNodeFlagCount) return 0;
  return m_nodeFlags[static_cast<size_t>(flag)].load(std::memory_order_relaxed);
}

void CUpperMachineComm::SetNodeFlag(int flag, uint8_t value) {
  if (flag < 0 || flag >= kNodeFlagCount) return;
  Project::Tools::ScopedLock lock(m_lock);
  m_nodeFlags[static_cast<size_t>(flag)].store(value, std::memory_order_relaxed);
}

void CUpperMachineComm::MarkActiveNode() {
  Project::Tools::ScopedLock lock(m_lock);
  m_nodeFlags[kActiveNode].store(1, std::memory_order_relaxed);
  m_nodeFlags[kNodeFlag1].store(1, std::memory_order_relaxed);
  m_nodeFlags[kNodeFlag2].store(0, std::memory_order_relaxed);
}
