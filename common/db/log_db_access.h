#pragma once
// The log access object: appends time-stamped texts to the daily core error file
// log/core_err_Y_MM_DD.log beside the program. Its connection is opened by the owner and not used
// for the file. Drivers and point sources borrow the engine's object and never free it.
#include <string>

#include "common/db/db_access_base.h"

namespace Zaftdatalink {

class CLogDBAccess : public CDBAccessBase {
 public:
  CLogDBAccess();
  ~CLogDBAccess();

  // Appends "HH:MM:SS::" and the text (no line break added; a "\n" is written as CR LF) in code
  // page 936. Serialised by the object's lock; a file that cannot be written drops the text.
  // Always true.
  bool WriteCoreErrLog(const std::wstring& text);
};

}  // namespace Zaftdatalink
