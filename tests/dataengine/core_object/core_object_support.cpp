/*
 * Builds SQL texts for small test databases, runs them in one transaction through CSqliteAcess,
 * and redirects the program folder and installation settings for the lifetime of a
 * CScratchProgram. The schema functions return CREATE TABLE texts and must come before the
 * matching row texts in the list handed to WriteProjectFile, because the statements run in the
 * given order. Values of project_config and the content of local_config are pasted in as SQL
 * expressions, so the caller quotes texts with Quote and can also pass NULL.
 */
#include "tests/dataengine/core_object/core_object_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/project/sqlite_access.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

namespace coretest {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote inside the text is doubled so that it does not end the literal: o'k becomes 'o''k'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ProjectConfigSchemaSql() {
  return "CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER, "
         "ScreenHeight INTEGER, Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT, "
         "DBName TEXT, UserName TEXT, Value1 INTEGER, Value2 INTEGER, Value3 INTEGER, ServerHost TEXT, "
         "port INTEGER);";
}

std::string ProjectConfigRowSql(const std::map<int, std::string>& columns) {
  std::string sql = "INSERT INTO project_config VALUES (";
  // The INSERT names no columns, so it must supply all fifteen of the schema in order; keys
  // outside 0 to 14 are ignored. A map with only {14, "3306"} gives fourteen NULLs and then 3306.
  for (int column = 0; column < 15; ++column) {
    const auto it = columns.find(column);
    sql += (column ? ", " : "") + (it == columns.end() ? std::string("NULL") : it->second);
  }
  return sql + ");";
}

std::string LocalConfigSchemaSql() { return "CREATE TABLE local_config (name TEXT, content TEXT);"; }

std::string LocalConfigRowSql(const std::string& name, const std::string& contentSql) {
  return "INSERT INTO local_config (name, content) VALUES (" + Quote(name) + ", " + contentSql + ");";
}

std::string ListPointSchemaSql() {
  std::string sql =
      "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, "
      "highhigh DOUBLE, low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, "
      "Param28 TEXT, Param29 TEXT, Param30 TEXT";
  // Column positions do not follow the parameter numbers: Param28 to Param30 come before Param1,
  // and Param11 after Param15. PointRowSql names its columns and so does not depend on this order.
  for (int n = 1; n <= 10; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  sql += ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql += ", Param" + std::to_string(n) + " TEXT";
  return sql + ");";
}

std::string PointRowSql(int id, const std::string& name, const std::string& sourceType,
                        const std::vector<std::string>& params) {
  std::string columns = "id, name, SourceType";
  std::string values = std::to_string(id) + ", " + Quote(name) + ", " + Quote(sourceType);
  // params[0] goes to Param1, and columns not named stay NULL. The table ends at Param30, so a
  // longer list would make the INSERT fail.
  for (size_t i = 0; i < params.size(); ++i) {
    columns += ", Param" + std::to_string(i + 1);
    values += ", " + Quote(params[i]);
  }
  return "INSERT INTO list_point (" + columns + ") VALUES (" + values + ");";
}

void WriteProjectFile(const std::string& path, const std::string& key, const std::vector<std::string>& statements) {
  std::error_code ec;
  // The old file goes first, otherwise CREATE TABLE would meet the existing tables. The error-code
  // overload does not throw.
  std::filesystem::remove(path, ec);
  CSqliteAcess file(path, key);
  // A failed ASSERT returns from this function only; the calling test runs on.
  ASSERT_TRUE(file.GetOpenState()) << path;
  ASSERT_EQ(file.BeginTransaction(), 0);
  for (const std::string& sql : statements) ASSERT_EQ(file.SqlExe(sql), 0) << sql << ": " << file.GetLastErrorText();
  ASSERT_EQ(file.CommitTransaction(), 0);
}

CScratchProgram::CScratchProgram(const std::string& name, const settings::InstallSettings& install)
    : m_folder(testenv::ScratchDir(name).string()) {
  platform::files::SetProgramFolderForTesting(m_folder);
  settings::SetInstallSettingsForTesting(install);
}

CScratchProgram::~CScratchProgram() {
  platform::files::SetProgramFolderForTesting("");
  settings::ReloadInstallSettings();
}

}  // namespace coretest
