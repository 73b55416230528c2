#pragma once
// The process-wide upper-machine link object of the data engine. Its one piece of live state is
// the node state: four 8-bit flags, the first of which is the active-node flag. The CO3P, FC,
// Modbus TCP and BACnet drivers poll their devices only while this node is the active one.
//
// Thread safety: the flags are written only under the object's lock (GetLock) and read without
// it; a reader sees the old or the new value, which only delays or advances one poll round.
#include <array>
#include <atomic>
#include <cstdint>

#include "platform/sync/mutex.h"

class CNetworkComm {
 public:
  // Positions of the node flags.
  enum NodeFlag : int {
    kActiveNode = 0,  // this node is the active one (polling allowed)
    kNodeFlag1 = 1,
    kNodeFlag2 = 2,
    kNodeFlag3 = 3,
    kNodeFlagCount = 4
  };

  // The object, created with every flag 0 on the first call (creation is serialised, so threads
  // that ask at the same time get the same object). It lives until process exit; never null.
  static CNetworkComm* GetInstance();

  CNetworkComm(const CNetworkComm&) = delete;
  CNetworkComm& operator=(const CNetworkComm&) = delete;

  // The lock that guards the node flags (recursive).
  Project::Tools::Mutex& GetLock() { return m_lock; }

  // Whether this node is the active one; read without the lock.
  bool IsActiveNode() const { return GetNodeFlag(kActiveNode) != 0; }
  // A flag's value; read without the lock. 0 for a position outside the four.
  uint8_t GetNodeFlag(int flag) const;
  // Sets one flag under the lock; a position outside the four is ignored.
  void SetNodeFlag(int flag, uint8_t value);
  // Under the lock: the first two flags become 1 (this node is the active one), the third 0.
  // What the data engine's start-up does; the fourth flag keeps its value.
  void MarkActiveNode();

 private:
  CNetworkComm() = default;
  ~CNetworkComm() = default;
  friend struct NetworkCommDeleter;

  Project::Tools::Mutex m_lock;
  std::array<std::atomic<uint8_t>, kNodeFlagCount> m_nodeFlags{};
};
