#pragma once
// Fixtures of the engine-wrapper tests: a scratch program folder (qorcore.ini, project files, lock
// and registry folders of its own), installation settings of the tests' own, the wrapper with its
// console captured, and for the live tests a database of the tests' own on the test server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/wrapper/gateway_core_wrapper.h"

namespace wrappertest {

constexpr char kTestDb[] = "qortest_wrapper";
constexpr char kProjectKey[] = "wrapper.key-7";

using Rows = std::vector<std::vector<std::string>>;
// section -> key -> value
using IniContent = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The installation settings the fixture puts in force.
  virtual settings::InstallSettings TestInstall() const;

  std::string Path(const std::string& file) const { return m_folder + "/" + file; }
  std::string IniPath() const { return Path("qorcore.ini"); }
  void WriteIni(const IniContent& content) const;
  std::wstring Ini(const wchar_t* section, const wchar_t* key) const;
  bool IniHas(const wchar_t* section, const wchar_t* key) const;
  // An encrypted project file beside the program (or at file) whose project_config names the test
  // server (or host) and the database, with virtual points of these names.
  void WriteProject(const std::vector<std::string>& points, const std::string& file = "qordb.s3db",
                    const std::string& database = kTestDb, const std::string& host = "") const;

  // A fresh wrapper whose console lines are collected in m_lines.
  void NewWrapper();
  // Every collected console text that contains part.
  int Count(const std::wstring& part) const;
  bool Printed(const std::wstring& part) const { return Count(part) > 0; }
  // Position of the first collected text containing part, or -1.
  int IndexOf(const std::wstring& part, int from = 0) const;
  std::string ReadText(const std::string& file) const;

  std::string m_folder;
  std::unique_ptr<GatewayCoreWrapper> m_wrapper;
  std::vector<std::wstring> m_lines;
};

// With the test database on the live server; dropped before and after each test.
class LiveWrapperTest : public WrapperTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  settings::InstallSettings TestInstall() const override;

  // The database as a first build leaves it (version 2.3), or with the schema update too (version 4).
  void BuildDatabase(bool update = true);
  void Admin(const std::string& sql);
  Rows AdminRows(const std::string& sql);
  std::string AdminValue(const std::string& sql);
  // A unit01 value of the test database, or "<missing>".
  std::string Unit01(const std::string& key);
  // name -> value of realtimedata_input.
  std::map<std::string, std::string> InputTable();
  // The wrapper's Init on the program folder's qordb.s3db, with short test periods for retries.
  bool InitWrapper();

  CDatabaseSeesion m_admin;
};

}  // namespace wrappertest
