#pragma once
// What the logic engine's data access needs of the engine that owns it: the project-file operations
// behind AddPoint and GetLocalConfig.
#include <string>

namespace qorlogic {

class IDataAccessOwner {
 public:
  virtual ~IDataAccessOwner() = default;
  // Adds a virtual point to the project file and reloads the point table; false when it exists.
  virtual bool AddPointCommand(const std::wstring& name, const std::wstring& description) = 0;
  // The content of the project file's local_config row of that name; empty when none.
  virtual std::wstring ReadLocalConfig(const std::wstring& name) = 0;
};

}  // namespace qorlogic
