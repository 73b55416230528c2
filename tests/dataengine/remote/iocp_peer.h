#pragma once
// The link's test server (tests/peers/iocp_server.py) as a child process on a free 127.0.0.1 port:
// commands go to its standard input, its report lines are read with deadlines. Stopped by PID.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace iocppeer {

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

class CIocpPeer {
 public:
  // Starts the server and waits for its port; Port() is 0 when that failed.
  CIocpPeer();
  // Another line-driven peer script of tests/peers with its arguments; it reports "LISTENING <port>"
  // when ready.
  CIocpPeer(const std::string& script, const std::vector<std::string>& args);
  // Ends the server (QUIT, then SIGKILL to its PID after a grace time) and reaps it.
  ~CIocpPeer();
  CIocpPeer(const CIocpPeer&) = delete;
  CIocpPeer& operator=(const CIocpPeer&) = delete;

  int Port() const { return m_port; }
  void Command(const std::string& line);
  // The first report line not taken yet that starts with prefix, taken; nullopt after timeoutMs.
  std::optional<std::string> Take(const std::string& prefix, int timeoutMs = 5000);
  // The fields of such a line, split at blanks.
  std::optional<std::vector<std::string>> TakeFields(const std::string& prefix, int timeoutMs = 5000);
  // Every line reported so far (for failure messages).
  std::string Transcript() const;

 private:
  bool ReadMore(int timeoutMs);
  void Start(const std::string& script, const std::vector<std::string>& args);

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_port = 0;
  std::string m_partial;
  std::vector<std::string> m_lines;
  std::vector<bool> m_taken;
};

}  // namespace iocppeer
