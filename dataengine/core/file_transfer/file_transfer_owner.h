#pragma once
// What the project-file transfer needs of its owner, the data-access facade: the core error log
// and the unit01 board on which the configuration tool follows a transfer ("filerecved",
// "pointupload"). Called from the transfer threads; the implementation takes its own locks.
#include <string>

class IFileTransferOwner {
 public:
  virtual ~IFileTransferOwner() = default;
  // Appends text (with its own line end) to the core error log.
  virtual void WriteLog(const std::wstring& text) = 0;
  // Writes a unit01 key (updated, or inserted when missing); true when the statement succeeded.
  virtual bool WriteUnit01(const std::wstring& key, const std::wstring& value) = 0;
};
