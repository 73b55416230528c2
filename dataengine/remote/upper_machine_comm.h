#pragma once
// The upper-machine side of the process-wide link object: the node state (four 8-bit flags, the
// first of which is the active-node flag, and the lock that guards them), the UDP link to the
// redundancy peer on port 8303, the record texts and the helpers the link uses. Construction reads
// the redundancy peer and the adapter list and opens nothing.
//
// Thread safety: the flags are written only under GetLock and read without it; a reader sees the
// old or the new value, which only delays or advances one poll round.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/tools/ping_icmp.h"
#include "common/tools/tools_function.h"
#include "dataengine/remote/datas_handle.h"
#include "dataengine/remote/net_comm.h"
#include "platform/net/net.h"
#include "platform/sync/mutex.h"

class CUpperMachineComm {
 public:
  // Positions of the node flags.
  enum NodeFlag : int {
    kActiveNode = 0,  // this node is the active one (polling allowed)
    kNodeFlag1 = 1,
    kNodeFlag2 = 2,
    kNodeFlag3 = 3,
    kNodeFlagCount = 4
  };
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kMaxAddressChars = 259;

  CUpperMachineComm();
  virtual ~CUpperMachineComm();
  CUpperMachineComm(const CUpperMachineComm&) = delete;
  CUpperMachineComm& operator=(const CUpperMachineComm&) = delete;

  // Every flag 0, buffers cleared, the peer addresses from the redundancy settings, port 8303,
  // the adapter list read. Run by the constructor.
  void Init();

  // The lock that guards the node flags (recursive).
  Project::Tools::Mutex& GetLock() { return m_lock; }
  // Whether this node is the active one; read without the lock.
  bool IsActiveNode() const { return GetNodeFlag(kActiveNode) != 0; }
  // A flag's value; read without the lock. 0 for a position outside the four.
  uint8_t GetNodeFlag(int flag) const;
  // Sets one flag under the lock; a position outside the four is ignored.
  void SetNodeFlag(int flag, uint8_t value);
  // Under the lock: the first two flags become 1 (this node is the active one), the third 0; the
  // fourth keeps its value. What the data engine's start-up does.
  void MarkActiveNode();

  CNetComm& GetUdpLink() { return m_udp; }
  CDatasHandle& GetRecords() { return m_records; }
  const std::string& GetSecondPeerAddress() const { return m_secondPeerAddress; }
  const std::vector<platform::net::AdapterInfo>& GetAdapters() const { return m_adapters; }

 protected:
  CNetComm m_udp;
  CToolsFunction m_upperTools;
  CDatasHandle m_records;
  CPingIcmp m_ping;

 private:
  std::vector<int> m_workerHandles;
  std::vector<uint8_t> m_commandBuffer;
  std::vector<uint8_t> m_resultBuffer;
  Project::Tools::Mutex m_lock;
  std::array<std::atomic<uint8_t>, kNodeFlagCount> m_nodeFlags{};
  std::string m_secondPeerAddress;
  std::vector<platform::net::AdapterInfo> m_adapters;
};
