#pragma once
// What the strategy host and the bindings need of the logic engine's data access: the plug-in's view
// of it and the logic record that the host writes for each handed-on output.
#include <string>

#include "logicengine/plugin/logic_sdk.h"

namespace qorlogic {

class CLogicDataAccess : public CZAFTDataAccessBase {
 public:
  // One line of the per-point operation record: source text, time text, point name, value text.
  virtual bool InsertLogicRecord(std::wstring source, std::wstring time, std::wstring point,
                                 std::wstring value) = 0;
};

}  // namespace qorlogic
