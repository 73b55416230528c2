#pragma once
// The 32-bit ids that stand for a group's items in calls to an OPC server (client handles), and
// the lookup of the live item an id names. A pointer does not fit in a handle, and a handle that
// comes back from a server is never trusted as one: an id that names no live item is a bad handle.
// Thread-safe; shared by the group and its callback sinks, which may outlive it.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/opcda/com.h"

class CKItem;

class CClientHandleMap {
 public:
  // A new id for item (never 0, never reused).
  OPCHANDLE Add(CKItem* item);
  // Forgets id; a call running on the item through With finishes first.
  void Remove(OPCHANDLE id);
  // Runs fn(item) while the id's item cannot be removed; false when id names no live item.
  template <class F>
  bool With(OPCHANDLE id, F&& fn) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_items.find(id);
    if (it == m_items.end()) return false;
    fn(it->second);
    return true;
  }

 private:
  std::mutex m_lock;
  std::unordered_map<OPCHANDLE, CKItem*> m_items;
  OPCHANDLE m_next = 1;
};
