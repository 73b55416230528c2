#pragma once
// Fixture of the live tests that run the real qorcore and qorlogic in one scratch program folder:
// the binaries copied in, qorcore.ini on the test database (a database of the test's own, dropped
// before and after), qorlogic.ini with short periods, the programs' runtime and config folders,
// and the real-time tables read and written as the administrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/core_installation.h"
#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/test_env.h"

namespace logictest {

constexpr double kMissing = -1e9;

// The strategy store of a project file (strategies and their parameters).
inline constexpr char kStrategyStoreTables[] =
    "CREATE TABLE IF NOT EXISTS list_dllstore (id INTEGER, DllName TEXT, importtime TEXT, author TEXT, "
    "periodicity REAL, dllcontent BLOB, runstatus INTEGER, unitproperty01 TEXT, unitproperty02 TEXT, "
    "unitproperty03 TEXT, unitproperty04 TEXT, unitproperty05 TEXT);\n"
    "CREATE TABLE IF NOT EXISTS list_paramterConfig (vname TEXT, pname TEXT, ptype TEXT, remark TEXT, "
    "INorOut INTEGER, DllName TEXT, permit TEXT);\n";

using e2e::WaitUntil;

inline std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += platform::text::Format("%02X", c);
  return hex;
}

class ProgramFolderTest : public ::testing::Test {
 protected:
  ProgramFolderTest(const char* database, const char* projectKey) : m_database(database), m_projectKey(projectKey) {}

  // fileTransfer: the lines of qorcore.ini's [filetransfer] section; logicSections: qorlogic.ini's
  // own sections before its short periods.
  void SetUpFolder(const std::string& scratchName, const std::string& fileTransfer,
                   const std::string& logicSections = "") {
    ASSERT_TRUE(m_db.Connected());
    ASSERT_TRUE(m_db.Execute("DROP DATABASE IF EXISTS " + m_database));
    m_folder = testenv::ScratchDir(scratchName);
    namespace fs = std::filesystem;
    fs::permissions(m_folder, fs::perms(0755));
    fs::create_directories(m_folder / "run");
    fs::create_directories(m_folder / "config");
    fs::copy_file(QORCORE_BINARY, m_folder / "qorcore", fs::copy_options::overwrite_existing);
    fs::copy_file(QORLOGIC_BINARY, m_folder / "qorlogic", fs::copy_options::overwrite_existing);
    const testenv::ServerSettings& s = testenv::Servers();
    std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
    ini << "[core]\nserver=" << s.mysqlHost << "\ndefaultdb=" << m_database
        << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
        << "[zaftgateway]\ndelaywhenstart=1\n"
        << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
        << "instancepausems=300\ncommandwindowms=0\n"
        << "[filetransfer]\n" << fileTransfer << e2e::InstallSectionText(m_projectKey);
    ini.close();
    fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(m_folder / "qorlogic.ini", std::ios::trunc)
        << logicSections
        << "[testperiods]\nloopms=500\nhousekeepingms=1000\ninstancepausems=200\ninitfailpausems=200\n"
        << "brokerpausems=200\n";
  }

  void TearDown() override {
    for (const auto& [name, child] : m_children) {
      if (child->Running()) child->Kill();
    }
    if (HasFailure()) {
      for (const auto& [name, child] : m_children) {
        std::cout << "---- " << name << " ----\n" << child->Output().substr(0, 20000) << "\n";
      }
      std::cout << "---- end ----" << std::endl;
    }
    m_db.Execute("DROP DATABASE IF EXISTS " + m_database);
  }

  // Output in <output>.out (the program's name by default).
  bool Start(e2e::CChildProcess& child, const std::string& program, const std::vector<std::string>& arguments = {},
             std::string output = "") {
    if (output.empty()) output = program;
    return child.Start((m_folder / program).string(), arguments, m_folder.string(),
                       (m_folder / (output + ".out")).string(),
                       {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                        {"XDG_CONFIG_HOME", (m_folder / "config").string()}});
  }

  std::optional<std::string> Query(const std::string& sql) { return m_db.QueryValue(sql); }
  std::string Unit01(const std::string& key) {
    return Query("SELECT unitproperty02 FROM " + m_database + ".unit01 WHERE unitproperty01 = '" + key + "'")
        .value_or("<none>");
  }
  // The key is written whole (it may not exist yet).
  void SetUnit01(const std::string& key, const std::string& value) {
    m_db.Execute("DELETE FROM " + m_database + ".unit01 WHERE unitproperty01 = '" + key + "'");
    m_db.Execute("INSERT INTO " + m_database + ".unit01 (unitproperty01, unitproperty02) VALUES ('" + key + "', '" +
                 value + "')");
  }
  double Input(const std::string& point) {
    const std::optional<std::string> value =
        Query("SELECT pointvalue FROM " + m_database + ".realtimedata_input WHERE pointname = '" + point + "'");
    return value ? platform::text::NarrowToDouble(*value) : kMissing;
  }
  // Writes the point through qorcore's output table.
  void Write(const std::string& point, const std::string& value) {
    m_db.Execute("INSERT INTO " + m_database + ".realtimedata_output (pointname, pointvalue) VALUES ('" + point +
                 "', '" + value + "') ON DUPLICATE KEY UPDATE pointvalue = '" + value + "'");
  }

  std::string m_database;
  std::string m_projectKey;
  e2e::CAdminSession m_db;
  e2e::CChildProcess m_core;
  e2e::CChildProcess m_logic;
  // Stopped in this order at the end, their output shown when the test failed.
  std::vector<std::pair<std::string, e2e::CChildProcess*>> m_children{{"qorlogic", &m_logic}, {"qorcore", &m_core}};
  std::filesystem::path m_folder;
};

}  // namespace logictest
