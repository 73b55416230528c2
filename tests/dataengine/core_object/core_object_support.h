#pragma once
// Helpers of the core-object tests: project files built through the project-file access (with the
// project_config, local_config and list_point layouts the configuration tools write), and a
// scratch program folder with installation settings of the tests' own.
#include <map>
#include <string>
#include <vector>

#include "common/settings/install_settings.h"

namespace coretest {

// Key of the encrypted test project files and password of the engine account in the unit tests.
constexpr char kProjectKey[] = "core-object.key-1";

// project_config with fifteen columns, read by position: 6 host, 7 spare/real-time database,
// 8 database, 9 user, 10-12 integers, 13 host of the start-up settings, 14 port.
std::string ProjectConfigSchemaSql();
// One project_config row; columns not given are NULL. Values are SQL expressions.
std::string ProjectConfigRowSql(const std::map<int, std::string>& columns);
std::string LocalConfigSchemaSql();
std::string LocalConfigRowSql(const std::string& name, const std::string& contentSql);
// list_point as the point loader reads it.
std::string ListPointSchemaSql();
// One point: name, source-type text and Param1, Param2, ...
std::string PointRowSql(int id, const std::string& name, const std::string& sourceType,
                        const std::vector<std::string>& params = {});
// The text as an SQL literal.
std::string Quote(const std::string& text);

// Creates (replaces) the project file and runs the statements in it; a path holding "4db" is a
// plain file, any other is encrypted with key. Fails the test on any error.
void WriteProjectFile(const std::string& path, const std::string& key, const std::vector<std::string>& statements);

// Points the program folder at a fresh scratch folder and puts the installation settings in force;
// undone by the destructor.
class CScratchProgram {
 public:
  CScratchProgram(const std::string& name, const settings::InstallSettings& install);
  ~CScratchProgram();
  CScratchProgram(const CScratchProgram&) = delete;
  CScratchProgram& operator=(const CScratchProgram&) = delete;

  const std::string& Folder() const { return m_folder; }
  std::string Path(const std::string& file) const { return m_folder + "/" + file; }

 private:
  std::string m_folder;
};

}  // namespace coretest
