#pragma once
// The simulated OPC DA bridge (tests/peers/opcda_bridge_sim.py) as a child process on a free port,
// with the test's control requests. Stopped by its PID when the object goes.
#include <sys/types.h>

#include <json/json.h>

#include <filesystem>
#include <string>

class CBridgeSim {
 public:
  CBridgeSim() = default;
  ~CBridgeSim() { Stop(); }
  CBridgeSim(const CBridgeSim&) = delete;
  CBridgeSim& operator=(const CBridgeSim&) = delete;

  // Writes config to folder/name.json and starts the bridge on host:port (0: a free port). False,
  // with the reason in Error(), when it did not report its port within a few seconds.
  bool Start(const std::filesystem::path& folder, const std::string& name, const Json::Value& config,
             const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const { return m_port; }
  const std::string& Error() const { return m_error; }

  // One control request ({"cmd": …} and its fields); the bridge's answer, null on failure.
  Json::Value Control(Json::Value request) const;
  // The calls the bridge received with iface.method (all of them for an empty name).
  Json::Value Calls(const std::string& method = {}) const;

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_host;
  std::string m_error;
};
