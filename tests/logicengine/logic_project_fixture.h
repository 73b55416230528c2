#pragma once
// A scratch program folder (log/, qorcore.ini) with project files built by the sqlcipher tool, for
// the logic engine's project-file, point-table and engine-core tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/project_file_fixture.h"

namespace logictest {

constexpr char kProjectKey[] = "logic-key.2207";

class LogicProjectTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes qorcore.ini beside the program with the project key and the extra text (sections of
  // its own), and makes the installation settings read it.
  void WriteIni(const std::string& extra);
  // A project file: list_point with the rows, project_config with the row values (SQL text, may
  // be empty for no row) and local_config with the (name, content) SQL expression pairs.
  std::filesystem::path BuildProject(const std::vector<testproject::PointRow>& rows,
                                     const std::string& projectConfigValues = "",
                                     const std::vector<std::pair<std::string, std::string>>& localConfig = {},
                                     const std::string& key = kProjectKey);
  // Runs a query on the project file with the sqlcipher tool; its output lines.
  std::string QueryProject(const std::string& sql, const std::string& key = kProjectKey);
  std::string ReadFile(const std::filesystem::path& path);

  std::filesystem::path m_dir;
  std::filesystem::path m_project;
};

// One list_point row; name is an SQL expression ("'a'", NULL, CAST(X'..' AS TEXT)).
testproject::PointRow Row(int id, const std::string& name, const std::string& sourceType,
                          const std::vector<std::string>& params = {},
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

// The project_config layout the configuration tools write (columns read by position 6 … 14).
std::string ProjectConfigSchemaSql();

// A project file at path (replaced) made by the sqlcipher tool: list_point with the rows,
// project_config with one row of the values (SQL text; none when empty) and local_config with the
// (name, content) SQL expression pairs. Fails the test when the tool fails.
void BuildProjectFile(const std::filesystem::path& path, const std::string& key,
                      const std::vector<testproject::PointRow>& rows, const std::string& projectConfigValues = "",
                      const std::vector<std::pair<std::string, std::string>>& localConfig = {});
// Runs script in one transaction on a new file at path (replaced); key "" for a plain file.
void BuildFile(const std::filesystem::path& path, const std::string& key, const std::string& script);

}  // namespace logictest
