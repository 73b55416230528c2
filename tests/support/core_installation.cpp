/*
 * Puts a copy of qorcore into a scratch folder, configures it and drives it as a child process,
 * while a separate administrator session looks at the database from outside. The constructor
 * clears the database and lays out the folder, WriteIni has to run before the program starts, and
 * Launch or Start then runs the copy. A test that needs settings in place beforehand calls
 * BuildDatabase and then SetUnit01, which needs the table unit01. Database statements name the
 * database explicitly.
 */
#include "tests/support/core_installation.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include "common/db/schema/schema_manager.h"
#include "platform/text/text.h"
#include "tests/support/test_env.h"

namespace e2e {

namespace fs = std::filesystem;

CCoreInstallation::CCoreInstallation(const std::string& program, const std::string& folderName,
                                     const std::string& database, const std::string& projectKey)
    : m_database(database), m_projectKey(projectKey) {
  m_db.Execute("DROP DATABASE IF EXISTS " + m_database);
  m_folder = testenv::ScratchDir(folderName);
  fs::create_directories(m_folder / "run");
  fs::create_directories(m_folder / "config");
  m_program = m_folder / "qorcore";
  fs::copy_file(program, m_program, fs::copy_options::overwrite_existing);
}

// The program is killed first, so it is no longer using the database when that is dropped.
CCoreInstallation::~CCoreInstallation() {
  if (m_core.Running()) m_core.Kill();
  // The copy of the program stays beside the output of a failing test.
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the whole test run.
  if (!::testing::Test::HasFailure()) fs::remove(m_program, ignored);
  m_db.Execute("DROP DATABASE IF EXISTS " + m_database);
}

void CCoreInstallation::WriteIni(const std::string& extraPeriods, const std::string& extraSections) {
  const testenv::ServerSettings& s = testenv::Servers();
  std::ofstream ini(m_folder / "qorcore.ini", std::ios::trunc);
  // extraPeriods goes in while the testperiods section is still open, so its lines belong to that
  // section. Each needs its own line end, or the next section header would be glued to the last
  // one.
  ini << "[core]\nserver=" << s.mysqlHost << "\ndbbuild=1\nsitemode=1\ninterval=200\n"
      << "[zaftgateway]\ndelaywhenstart=2\n"
      << "[testperiods]\ninitretryms=1000\nsignalcheckms=1000\nvpointcheckms=1000\nhousekeepingms=600000\n"
      << "instancepausems=300\n"
      << extraPeriods << "[filetransfer]\nbindaddress=" << e2e::DownloadBindAddress() << "\nallowlist=127.0.0.1\n"
      << e2e::InstallSectionText(m_projectKey)
      << extraSections;
  ini.close();
  fs::permissions(m_folder / "qorcore.ini", fs::perms::owner_read | fs::perms::owner_write);
}

bool CCoreInstallation::BuildDatabase() {
  const testenv::ServerSettings& s = testenv::Servers();
  CSchemaManager schema(SchemaConnection::FromInstallSettings(s.mysqlHost, s.mysqlPort));
  // A database name that is refused here ends the build before anything is created. After that,
  // success is judged by the result: the table unit01 must exist.
  if (!schema.SetYearlyDatabase(m_database)) return false;
  schema.CreateDatabase(platform::text::Utf8ToWide(m_database));
  schema.UpdateDatabaseSchema(platform::text::Utf8ToWide(m_database));
  return m_db.QueryValue("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                         m_db.Escape(m_database) + "' AND TABLE_NAME = 'unit01'") == "1";
}

bool CCoreInstallation::SetUnit01(const std::string& key, const std::string& value) {
  const std::string table = m_database + ".unit01";
  // Deleting first leaves one row for the key whether or not it was set before. Only the INSERT
  // decides the return value.
  m_db.Execute("DELETE FROM " + table + " WHERE unitproperty01 = '" + m_db.Escape(key) + "'");
  return m_db.Execute("INSERT INTO " + table + " (unitproperty01, unitproperty02) VALUES ('" + m_db.Escape(key) +
                      "', '" + m_db.Escape(value) + "')");
}

bool CCoreInstallation::Launch(const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> all = {{"XDG_RUNTIME_DIR", (m_folder / "run").string()},
                                            {"XDG_CONFIG_HOME", (m_folder / "config").string()}};
  // The caller's entries are applied last, so they win over the two default folders.
  for (const auto& [key, value] : environment) all[key] = value;
  return m_core.Start(m_program.string(), m_folder.string(), (m_folder / "qorcore.out").string(), all);
}

bool CCoreInstallation::Start(const std::map<std::string, std::string>& environment, int startMs) {
  return Launch(environment) && m_core.WaitForOutput("engine started successfully!", startMs);
}

int CCoreInstallation::Stop(int stopMs) {
  // -1 also stands for a signal that could not be sent, for example because the program is not
  // running.
  if (!m_core.Signal(SIGTERM)) return -1;
  int exitCode = -1;
  return m_core.WaitForExit(stopMs, exitCode) ? exitCode : -1;
}

std::optional<std::string> CCoreInstallation::InputValue(const std::string& point) {
  return m_db.QueryValue("SELECT pointvalue FROM " + m_database + ".realtimedata_input WHERE pointname = '" +
                         m_db.Escape(point) + "'");
}

std::optional<std::string> CCoreInstallation::Unit01(const std::string& key) {
  return m_db.QueryValue("SELECT unitproperty02 FROM " + m_database + ".unit01 WHERE unitproperty01 = '" +
                         m_db.Escape(key) + "'");
}

bool CCoreInstallation::RedisHolds(const std::string& point, const std::string& value) {
  const std::optional<std::string> snapshot = RedisGet("realtime_data");
  // Searches the snapshot as plain text, spaces included: point p1 with value 5 is looked up as
  // "p1" : "5". The quotes keep a value of 50 or a longer point name from matching. A missing
  // snapshot counts as not holding the point.
  return snapshot && snapshot->find("\"" + point + "\" : \"" + value + "\"") != std::string::npos;
}

void CCoreInstallation::PrintOutput() const {
  std::cout << "---- qorcore output ----\n" << m_core.Output() << "\n---- end ----" << std::endl;
}

}  // namespace e2e
