#pragma once
// Runs a program as a child process for end-to-end tests: its working folder, extra environment,
// standard output and error collected in a file, waits with deadlines, and stops by PID only.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

class CChildProcess {
 public:
  CChildProcess() = default;
  // Kills a child that still runs (SIGKILL to its PID) and reaps it.
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Starts program with no arguments in folder; both output streams go to outputPath (replaced).
  // environment adds to (or replaces in) the test's own environment. False when it cannot start.
  bool Start(const std::string& program, const std::string& folder, const std::string& outputPath,
             const std::map<std::string, std::string>& environment);
  // The same with arguments after the program path (argv[0] is the program as given).
  bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
             const std::string& outputPath, const std::map<std::string, std::string>& environment);

  pid_t Pid() const { return m_pid; }
  bool Running();
  // Everything the child wrote so far.
  std::string Output() const;
  // Waits until the output holds text at least count times; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs, int count = 1);
  // How often text occurs in the output so far.
  int CountInOutput(const std::string& text) const;

  // Sends a signal to the child's PID. False when there is no child.
  bool Signal(int signal);
  // Waits for the child to end; true with its exit code (or 128 + signal) in exitCode.
  bool WaitForExit(int timeoutMs, int& exitCode);
  // SIGKILL and reap; nothing without a child.
  void Kill();

 private:
  bool Reap(bool block, int& exitCode);

  pid_t m_pid = -1;
  std::string m_outputPath;
  int m_exitCode = -1;
  bool m_exited = false;
};

}  // namespace e2e
