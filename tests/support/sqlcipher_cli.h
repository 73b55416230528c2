#pragma once
// Runs the sqlcipher command-line tool (an SQLCipher client independent of our own code) on a
// database file, with a script on its standard input, as a child process.
#include <string>

namespace testcli {

struct CliResult {
  int exitCode = -1;   // -1 when the tool could not be started or did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs /usr/bin/sqlcipher on dbPath. With a non-empty key the script is preceded by
// "PRAGMA key='<key>';". NULL cells print as "NULL", columns are separated by '|'.
CliResult RunSqlcipher(const std::string& dbPath, const std::string& key, const std::string& script);

// The SQL text of s as a quoted literal ('' for each quote).
std::string Quote(const std::string& s);

// bytes as upper-case hexadecimal digits, the body of a blob literal X'…'.
std::string Hex(const std::string& bytes);

// The whole content of a file (empty when it cannot be read).
std::string FileBytes(const std::string& path);

}  // namespace testcli
