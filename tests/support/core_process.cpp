/*
 * Starts one program with posix_spawn, its output going to a file, and follows it by PID until it
 * is reaped. Start records the PID and the output path; the text queries read that file afresh on
 * every call, so they work while the child runs and after it has ended. Running, WaitForExit and
 * Kill collect the exit status through Reap, which keeps it, and Signal and Kill use its mark to
 * leave a reaped PID alone.
 */
#include "tests/support/core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPollMs = 50;

}  // namespace

CChildProcess::~CChildProcess() { Kill(); }

bool CChildProcess::Start(const std::string& program, const std::string& folder, const std::string& outputPath,
                          const std::map<std::string, std::string>& environment) {
  return Start(program, {}, folder, outputPath, environment);
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& folder, const std::string& outputPath,
                          const std::map<std::string, std::string>& environment) {
  // m_pid stays set after the child has ended, so one object runs at most one child. A failed
  // start leaves it at -1 and can be repeated.
  if (m_pid > 0) return false;
  m_outputPath = outputPath;
  m_exited = false;
  m_exitCode = -1;

  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Splits at the first '=': "A=b=c" becomes the name A with the value "b=c".
    if (equals) merged[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto& [name, value] : environment) merged[name] = value;
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : merged) envTexts.push_back(name + "=" + value);
  // These pointers lead into envTexts, which must be complete by now and stay unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& text : envTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order added: a relative outputPath is opened before
  // the change of folder, and standard error joins the file only once standard output is open.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  // The child starts with default signal handling and nothing blocked, whatever this process has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set count only with these two flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvTexts{program};
  argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argvTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return false;
  m_pid = pid;
  return true;
}

bool CChildProcess::Reap(bool block, int& exitCode) {
  if (m_exited) {
    exitCode = m_exitCode;
    return true;
  }
  if (m_pid <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(m_pid, &status, block ? 0 : WNOHANG);
  // 0 means the child still runs and -1 that the wait failed; both leave the stored state
  // unchanged.
  if (done != m_pid) return false;
  m_exited = true;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exitCode = m_exitCode;
  return true;
}

bool CChildProcess::Running() {
  int exitCode = 0;
  return m_pid > 0 && !Reap(false, exitCode);
}

std::string CChildProcess::Output() const {
  std::ifstream file(m_outputPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

int CChildProcess::CountInOutput(const std::string& text) const {
  const std::string output = Output();
  int count = 0;
  // The search goes on behind each match, so "aa" counts twice in "aaaa".
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

bool CChildProcess::WaitForOutput(const std::string& text, int timeoutMs, int count) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountInOutput(text) >= count) return true;
    // The deadline is tested after the output, so a timeout of 0 still gets one look.
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

bool CChildProcess::Signal(int signal) {
  // Once reaped, the PID may belong to another process.
  if (m_pid <= 0 || m_exited) return false;
  return ::kill(m_pid, signal) == 0;
}

bool CChildProcess::WaitForExit(int timeoutMs, int& exitCode) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Reap(false, exitCode)) return true;
    if (m_pid <= 0 || SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void CChildProcess::Kill() {
  if (m_pid <= 0 || m_exited) return;
  ::kill(m_pid, SIGKILL);
  int exitCode = 0;
  // Waits without a deadline, as SIGKILL cannot be caught or ignored.
  Reap(true, exitCode);
}

}  // namespace e2e
