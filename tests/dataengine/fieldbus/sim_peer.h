#pragma once
// The protocol simulators of tests/peers (co3p_peer.py, fcbus_peer.py) as child processes on a
// free 127.0.0.1 port, stopped by PID. A test scripts the answers per address with a JSON text
// (read again by the simulator for every request) and reads the simulator's event log.
#include <cstdint>
#include <memory>
#include <string>

namespace e2e {
class CChildProcess;
}

namespace simtest {

class SimPeer {
 public:
  // script: "co3p_peer.py" or "fcbus_peer.py"; name: the scratch folder's suffix. port 0: a free one.
  SimPeer(const std::string& script, const std::string& name, uint16_t port = 0);
  ~SimPeer();
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  // Starts the simulator (again, on the same port) and waits until it takes connections.
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port; }
  // The scratch folder that holds the script, the event log and the output.
  const std::string& Folder() const { return m_folder; }
  // Replaces the answer script (JSON).
  void SetScript(const std::string& json);
  // The event log so far, and the number of its lines that equal line.
  std::string Log() const;
  int Count(const std::string& line) const;
  // Waits until Count(line) reaches count; false after timeoutMs.
  bool WaitFor(const std::string& line, int count, int timeoutMs);
  std::string Output() const;

 private:
  std::string m_script;
  uint16_t m_port;
  std::string m_folder;
  std::unique_ptr<e2e::CChildProcess> m_process;
};

}  // namespace simtest
