#pragma once
// The logic engine's project-file access: the shared SQLite access (statements, columns, writers),
// opened only after checking that the file exists. A missing file prints "ERROR: DB File Not
// Exist!!!" and leaves the object closed (queries find no rows); a file that exists but cannot be
// opened, or a path longer than 259 bytes, ends the program with exit code 1. The key is never
// printed. A file that another program holds locked (the configuration tools while they save it) is
// waited for up to the busy time-out (10 s) by each statement before it fails as busy.
#include <cstddef>
#include <string>

#include "common/project/sqlite_access.h"

namespace qorlogic {

class CSqliteAcess : public ::CSqliteAcess {
 public:
  static constexpr std::size_t kMaxPathBytes = 259;

  // path is UTF-8. A path containing "4db" anywhere (any letter case) is opened without the key.
  CSqliteAcess(const std::string& path, const std::string& key);

  // Opens path with key (when not empty); on failure prints "Could not open database: <reason>" on
  // the error stream and ends the program with exit code 1. Always 0 when it returns.
  int OpenDataBase(const std::string& path, const std::string& key);

  // As the shared SqlQuery; a statement refused on an open file (a wrong key, a missing table) is
  // reported on the console with the file's path and SQLite's reason.
  int SqlQuery(const std::string& sql);

  const std::string& GetPath() const { return m_path; }

  // The busy time-out of the objects made from now on, in milliseconds.
  static void SetBusyTimeoutMsForTesting(int ms);

 private:
  std::string m_path;
};

}  // namespace qorlogic
