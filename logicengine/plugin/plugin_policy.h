#pragma once
// Which strategy library files the hosts may load. Libraries come from the project file and from
// change events, so by default only regular files below the program folder's importdll/, Temp/ and
// qorpysite/syslogic/ load (links resolved), and neither the file nor its folder may be writable by
// everyone. An optional list of SHA-256 digests ([plugins] sha256 of qorlogic.ini) restricts loading
// further to the listed libraries. Paths given on a command line load as given.
#include <string>
#include <vector>

namespace qorlogic {

class CPluginPolicy {
 public:
  // Libraries below programFolder's strategy folders; sha256 lists lower-case hex digests (empty: any).
  static CPluginPolicy ForProgramFolder(const std::string& programFolder, std::vector<std::string> sha256);
  // The same with the digests of [plugins] sha256 of the ini file (qorlogic.ini beside the program).
  static CPluginPolicy FromIni(const std::string& programFolder, const std::string& iniPath);
  // Every path as given (command-line paths).
  static CPluginPolicy AsGiven();

  // The policy hosts use unless told otherwise; at first the running program's folder, no digests.
  static CPluginPolicy Default();
  static void SetDefault(const CPluginPolicy& policy);

  // Parses a digest list: hex digests separated by commas, semicolons or blanks (case ignored).
  static std::vector<std::string> ParseDigestList(const std::string& text);

  // True when the path may load; resolved receives the file to open. On refusal error says why.
  bool Check(const std::string& path, std::string& resolved, std::string& error) const;

 private:
  bool m_checked = false;
  std::vector<std::string> m_folders;  // canonical folder paths
  std::vector<std::string> m_sha256;
};

// SHA-256 of a file as lower-case hex; empty when the file cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace qorlogic
