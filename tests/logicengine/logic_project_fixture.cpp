#include "tests/logicengine/logic_project_fixture.h"

#include <fstream>

#include "common/point/parse_string_param3.h"
#include "common/settings/install_settings.h"
#include "platform/files/files.h"
#include "tests/support/sqlcipher_cli.h"
#include "tests/support/test_env.h"

namespace logictest {

testproject::PointRow Row(int id, const std::string& name, const std::string& sourceType,
                          const std::vector<std::string>& params,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  testproject::PointRow row;
  row.id = id;
  row.nameSql = name;
  row.sourceType = sourceType;
  row.params = params;
  row.extra = extra;
  return row;
}

std::string ProjectConfigSchemaSql() {
  return "CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER, "
         "ScreenHeight INTEGER, Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT, DBName TEXT, "
         "UserName TEXT, Value1 INTEGER, Value2 INTEGER, Value3 INTEGER, ServerHost TEXT, port INTEGER);";
}

void LogicProjectTest::SetUp() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  m_dir = testenv::ScratchDir(std::string("logic_") + info->name());
  ASSERT_EQ(m_dir.string().find("4db"), std::string::npos) << m_dir;
  platform::files::SetProgramFolderForTesting(m_dir.string());
  WriteIni("");
  m_project = m_dir / "qordb.s3db";
}

void LogicProjectTest::TearDown() {
  platform::files::SetProgramFolderForTesting("");
  settings::ReloadInstallSettings();
  CParseStringParam3::DestoryInstance();
}

void LogicProjectTest::WriteIni(const std::string& extra) {
  std::ofstream(m_dir / "qorcore.ini", std::ios::trunc) << "[install]\nprojectkey=" << kProjectKey << "\n" << extra;
  settings::ReloadInstallSettings();
}

void BuildFile(const std::filesystem::path& path, const std::string& key, const std::string& script) {
  std::filesystem::remove(path);
  const testcli::CliResult result = testcli::RunSqlcipher(path.string(), key, "BEGIN;\n" + script + "\nCOMMIT;\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  ASSERT_EQ(result.output, "") << result.output;
}

void BuildProjectFile(const std::filesystem::path& path, const std::string& key,
                      const std::vector<testproject::PointRow>& rows, const std::string& projectConfigValues,
                      const std::vector<std::pair<std::string, std::string>>& localConfig) {
  std::string script = testproject::ListPointSchemaSql() + "\n" + ProjectConfigSchemaSql() + "\n" +
                       "CREATE TABLE local_config (name TEXT, content TEXT);\n";
  for (const testproject::PointRow& row : rows) script += testproject::InsertPointSql(row) + "\n";
  if (!projectConfigValues.empty()) script += "INSERT INTO project_config VALUES (" + projectConfigValues + ");\n";
  for (const auto& [name, content] : localConfig) {
    script += "INSERT INTO local_config (name, content) VALUES (" + name + ", " + content + ");\n";
  }
  BuildFile(path, key, script);
}

std::filesystem::path LogicProjectTest::BuildProject(
    const std::vector<testproject::PointRow>& rows, const std::string& projectConfigValues,
    const std::vector<std::pair<std::string, std::string>>& localConfig, const std::string& key) {
  BuildProjectFile(m_project, key, rows, projectConfigValues, localConfig);
  return m_project;
}

std::string LogicProjectTest::QueryProject(const std::string& sql, const std::string& key) {
  const testcli::CliResult result = testcli::RunSqlcipher(m_project.string(), key, sql);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

std::string LogicProjectTest::ReadFile(const std::filesystem::path& path) {
  std::string bytes;
  platform::files::ReadWholeFile(path.string(), bytes);
  return bytes;
}

}  // namespace logictest
