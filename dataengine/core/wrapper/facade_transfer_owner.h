#pragma once
// The project-file transfer's owner on behalf of the data-access facade: the core error log and the
// unit01 board of whichever facade the engine currently has. The facade is replaced on every
// restart while the transfer threads may be reporting, so each call and each change of facade
// takes the object's lock; without a facade the calls do nothing (WriteUnit01 gives false).
#include <mutex>
#include <string>

#include "dataengine/core/file_transfer/file_transfer_owner.h"

class CZAFTDataAccess;

class CFacadeTransferOwner : public IFileTransferOwner {
 public:
  // facade is borrowed; withdraw it (null) before it is destroyed.
  void SetFacade(CZAFTDataAccess* facade);
  // The facade's log (written while its log switch is on).
  void WriteLog(const std::wstring& text) override;
  bool WriteUnit01(const std::wstring& key, const std::wstring& value) override;

 private:
  std::mutex m_lock;
  CZAFTDataAccess* m_facade = nullptr;
};
