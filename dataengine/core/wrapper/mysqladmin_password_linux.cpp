/*
 * Changes a MySQL password by feeding both prompt answers to a child process through a pipe.
 * ChangePasswordWithMysqladmin refuses unusable input, fills the pipe, builds arguments and
 * environment, spawns the tool in its own session and then polls until it exits or the time-out
 * kills it. The secrets travel only in the pipe and in the child's environment, and the buffers
 * built here for them are overwritten after use. The result fields are filled step by step, so an
 * early return leaves the defaults of the steps not reached.
 */
#include "dataengine/core/wrapper/mysqladmin_password.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The equals sign belongs to the prefix, so a variable whose name merely begins with MYSQL_PWD is
// still passed on.
constexpr std::string_view kPasswordVariable = "MYSQL_PWD=";
constexpr auto kExitPollStep = std::chrono::milliseconds(10);

// The explicit length 3 keeps the NUL in the searched set; without it the view would end before
// the NUL. A line break in a password would answer the second prompt early.
bool SafeText(const std::string& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos; }

// The process environment without MYSQL_PWD, plus MYSQL_PWD with the current password when there
// is one.
std::vector<std::string> ChildEnvironment(const std::string& currentPassword) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.substr(0, kPasswordVariable.size()) == kPasswordVariable) continue;
    result.emplace_back(text);
  }
  if (!currentPassword.empty()) result.push_back(std::string(kPasswordVariable) + currentPassword);
  return result;
}

// The pointers refer to the strings' own buffers, so texts must stay alive and unchanged until the
// spawn call has returned. The closing null pointer is the end mark that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Clears the secrets from memory that is about to be freed.
void Wipe(std::vector<std::string>& texts) {
  for (std::string& text : texts) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again.
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the loop goes on from done and repeats a call that
    // a signal interrupted.
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

MysqladminResult ChangePasswordWithMysqladmin(const MysqladminPasswordChange& change) {
  MysqladminResult result;
  if (change.program.empty() || change.host.empty() || change.user.empty() || !SafeText(change.host) ||
      !SafeText(change.user) || !SafeText(change.currentPassword) || !SafeText(change.newPassword)) {
    return result;
  }

  // Both prompt answers go into the pipe before the tool starts, so the write never waits for the
  // tool and can never meet a closed pipe.
  int answers[2];
  // Close-on-exec keeps both pipe ends out of the tool; only the copy made on its standard input
  // survives, so the tool sees end of input after the two answers.
  if (::pipe2(answers, O_CLOEXEC) != 0) return result;
  std::string prompts = change.newPassword + "\n" + change.newPassword + "\n";
  const bool written = WriteAll(answers[1], prompts);
  std::vector<std::string> wipe{std::move(prompts)};
  Wipe(wipe);
  ::close(answers[1]);
  if (!written) {
    ::close(answers[0]);
    return result;
  }

  std::vector<std::string> arguments{change.program, "--host=" + change.host,
                                     "--port=" + std::to_string(change.port), "--user=" + change.user, "password"};
  std::vector<std::string> environment = ChildEnvironment(change.currentPassword);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, answers[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A new session has no controlling terminal, so the password prompts read standard input.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are put back to their defaults, and the
  // empty mask unblocks whatever the calling thread had blocked.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, change.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(answers[0]);
  Wipe(environment);
  if (spawned != 0) return result;
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(change.timeoutMs);
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // When waiting itself fails, the exit code is unknown: started stays true and exitCode stays
    // -1.
    if (done < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be collected, otherwise it would remain as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      return result;
    }
    std::this_thread::sleep_for(kExitPollStep);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}
