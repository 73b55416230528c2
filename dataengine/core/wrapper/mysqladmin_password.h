#pragma once
// Sets a MySQL account's password with the server's administration tool, the way an operator would
// at the console, but without a shell and without a password on any command line: the tool runs
// detached from any terminal, so its "New password" and "Confirm new password" prompts read the new
// password from a pipe on its standard input; the current password reaches it in MYSQL_PWD, which
// only the account running it can read. Its output is discarded.
#include <string>

struct MysqladminPasswordChange {
  // The tool, looked up in PATH when it holds no '/'.
  std::string program = "mysqladmin";
  std::string host = "localhost";
  int port = 3306;
  std::string user = "root";
  // Secrets: never logged, never on a command line.
  std::string currentPassword;  // empty: the tool logs in without one
  std::string newPassword;
  // Longest wait for the tool; it is killed when it runs longer.
  int timeoutMs = 5000;
};

struct MysqladminResult {
  bool started = false;   // the tool could be started
  bool timedOut = false;  // it was killed at the time-out
  int exitCode = -1;      // its exit code; -1 when it did not exit normally
};

// Runs "<program> --host=H --port=P --user=U password" and answers its prompts. Not started when a
// password, the host or the user holds a line break or NUL, or the host or user is empty.
MysqladminResult ChangePasswordWithMysqladmin(const MysqladminPasswordChange& change);
