#pragma once
// The point table of one copy of qorSiemenseTCPCore: the S7 points of the controllers that belong
// to this copy's process running number. Every copy reads the same list_point; a controller
// (param3) belongs to the number (param7) of its first row in id order among the rows whose source
// type holds "simense" (any case), so all copies agree on the binding. Rows of a controller that
// name another number follow the controller and are reported as a conflict. Names of any length.
#include <string>
#include <vector>

#include "common/point/data_point_manager.h"

namespace s7engine {

class CDataPointManager : public ::CDataPointManager {
 public:
  // Its error log is log/PointError_<program file name>.log (one per numbered copy).
  CDataPointManager();

  // Loads the points of this process (rows named in skipNames left out). Always true; a project
  // file that cannot be read leaves the table empty.
  bool Init(const std::vector<std::wstring>& skipNames, int processNumber);
  // The conflict lines of the last load, in ascending controller address, each ending "\r\n".
  std::wstring GetLastError() const { return m_lastError; }
  // Copies the point of that exact name into point; false (point untouched) when there is none.
  bool GetEntry(const std::wstring& name, DataPointEntry& point) const;
  using ::CDataPointManager::GetEntry;

 private:
  std::wstring m_lastError;
};

// The leading decimal integer of param7 (blanks and a sign allowed; 0 when none or empty).
int ProcessNumberOf(const std::wstring& param7);

}  // namespace s7engine
