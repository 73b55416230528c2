#pragma once
// A qorcore installation for the end-to-end tests: a scratch folder with a copy of the program, a
// qorcore.ini (owner-only) that points at the live servers with shortened start-up periods, the
// test's database dropped before and after, and the program run as a child process with its own
// runtime and config folders. Failing tests print the program's output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/core_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/wait_until.h"

namespace e2e {

// Polls condition every 200 ms until it holds (true) or timeoutMs passed (false).
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  return testenv::WaitUntil(condition, timeoutMs, 200);
}

class CCoreInstallation {
 public:
  // program: the built qorcore; folderName: the scratch folder; database: the real-time database
  // the project file names.
  CCoreInstallation(const std::string& program, const std::string& folderName, const std::string& database,
                    const std::string& projectKey);
  // Kills a program that still runs, removes the program copy unless the test failed, drops the
  // database.
  ~CCoreInstallation();
  CCoreInstallation(const CCoreInstallation&) = delete;
  CCoreInstallation& operator=(const CCoreInstallation&) = delete;

  // Writes qorcore.ini: sections core (site mode, 200 ms cycle), zaftgateway (2 s start delay),
  // testperiods (1 s retries and checks, plus the given lines), filetransfer (loopback only),
  // install (the live servers' accounts), then extraSections as they stand.
  void WriteIni(const std::string& extraPeriods = {}, const std::string& extraSections = {});
  // Builds the schema of the database now, for settings a test puts into unit01 before the start.
  bool BuildDatabase();
  bool SetUnit01(const std::string& key, const std::string& value);

  // Starts the program with the extra environment; false when it cannot start or does not report
  // its start within startMs.
  bool Start(const std::map<std::string, std::string>& environment = {}, int startMs = 90000);
  // Starts the program without waiting for anything; false when it cannot start.
  bool Launch(const std::map<std::string, std::string>& environment = {});
  // SIGTERM, then waits up to stopMs; the exit code, or -1 when it did not end in time.
  int Stop(int stopMs = 30000);

  std::optional<std::string> InputValue(const std::string& point);
  std::optional<std::string> Unit01(const std::string& key);
  // Whether the realtime_data snapshot in Redis holds the point with the value.
  static bool RedisHolds(const std::string& point, const std::string& value);

  const std::filesystem::path& Folder() const { return m_folder; }
  std::string ProjectFile() const { return (m_folder / "qordb.s3db").string(); }
  const std::string& Database() const { return m_database; }
  const std::string& ProjectKey() const { return m_projectKey; }
  CAdminSession& Db() { return m_db; }
  CChildProcess& Core() { return m_core; }
  // Prints the program's output (for a failing test).
  void PrintOutput() const;

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_program;
  std::string m_database;
  std::string m_projectKey;
  CAdminSession m_db;
  CChildProcess m_core;
};

}  // namespace e2e
