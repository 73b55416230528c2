/*
 * Forwards the transfer's log lines and unit01 writes to the current facade, holding the lock
 * through each call, so SetFacade(nullptr) returns only once no call here still uses the old
 * facade.
 */
#include "dataengine/core/wrapper/facade_transfer_owner.h"

#include "dataengine/core/facade/zaft_data_access.h"

void CFacadeTransferOwner::SetFacade(CZAFTDataAccess* facade) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_facade = facade;
}

void CFacadeTransferOwner::WriteLog(const std::wstring& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_facade != nullptr) m_facade->WriteLog(text);
}

bool CFacadeTransferOwner::WriteUnit01(const std::wstring& key, const std::wstring& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_facade != nullptr && m_facade->GetCommonDBAccess().WriteUnit01(key, value);
}
