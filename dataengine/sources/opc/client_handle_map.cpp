#include "dataengine/sources/opc/client_handle_map.h"

OPCHANDLE CClientHandleMap::Add(CKItem* item) {
  std::lock_guard<std::mutex> guard(m_lock);
  OPCHANDLE id = m_next++;
  if (m_next == 0) m_next = 1;
  while (id == 0 || m_items.count(id) != 0) id = m_next++;
  m_items[id] = item;
  return id;
}

void CClientHandleMap::Remove(OPCHANDLE id) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_items.erase(id);
}
