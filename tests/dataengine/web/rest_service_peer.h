#pragma once
// tests/peers/rest_subscription_service.py as a child process on a free port of 127.0.0.1, with the
// test's control requests. Stopped by its PID when the object goes.
#include <sys/types.h>

#include <json/json.h>

#include <string>

class RestServicePeer {
 public:
  RestServicePeer() = default;
  ~RestServicePeer() { Stop(); }
  RestServicePeer(const RestServicePeer&) = delete;
  RestServicePeer& operator=(const RestServicePeer&) = delete;

  // False when the service did not report its port within a few seconds.
  bool Start(const std::string& user, const std::string& password);
  void Stop();
  int Port() const { return m_port; }

  // One control request ("values", "deactivate", "state"); the reply, null on failure.
  Json::Value Control(const std::string& what, const Json::Value& body = Json::Value()) const;

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};
