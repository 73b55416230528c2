#pragma once
// The node-snap7 peers of the S7 tests (tests/peers/s7_server.js and s7_client.js), run as child
// processes: the server on port 102 of a bind address with the areas given, stopped by its PID;
// the client once per call, with a deadline.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace s7test {

// Whether nothing listens on address:port (a bind test).
bool PortFree(const std::string& address, uint16_t port);

class S7ServerPeer {
 public:
  S7ServerPeer() = default;
  ~S7ServerPeer();
  S7ServerPeer(const S7ServerPeer&) = delete;
  S7ServerPeer& operator=(const S7ServerPeer&) = delete;

  // Starts the server (areas as s7_server.js takes them) with its output in outputPath, and waits
  // up to 20 s for it to listen. False, with the output in Output(), when it does not.
  bool Start(const std::string& bind, const std::vector<std::string>& areas, const std::string& outputPath);
  // SIGTERM to the PID, then SIGKILL when it has not ended within 5 s; waits for the port to be free.
  void Stop();
  std::string Output() const;
  // The server's PID while it runs (-1 before Start); tests freeze it with SIGSTOP.
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_bind;
  std::string m_outputPath;
};

// A relay on listen:102 to 127.0.0.1:102 for one client link, counting the read jobs the client
// sends. Runs on a thread of its own until destroyed.
class S7CountingRelay {
 public:
  explicit S7CountingRelay(const std::string& listenAddress);
  ~S7CountingRelay();
  S7CountingRelay(const S7CountingRelay&) = delete;
  S7CountingRelay& operator=(const S7CountingRelay&) = delete;
  bool Listening() const { return m_listener >= 0; }
  int ReadJobs() const { return m_readJobs.load(); }

 private:
  void Run();

  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_readJobs{0};
  std::thread m_thread;
};

// Runs "node s7_client.js <args>"; returns its exit code (-1 when it could not run or took longer
// than timeoutMs) with its output, trimmed, in output.
int RunS7Client(const std::vector<std::string>& args, std::string& output, int timeoutMs = 30000);

}  // namespace s7test
