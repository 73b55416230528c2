#pragma once
// tests/peers/bacnet_device.js as a child process: lines on its standard output are collected,
// commands go to its standard input; stopped by PID.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bacnettest {

class BacnetDevicePeer {
 public:
  BacnetDevicePeer() = default;
  BacnetDevicePeer(const BacnetDevicePeer&) = delete;
  BacnetDevicePeer& operator=(const BacnetDevicePeer&) = delete;
  ~BacnetDevicePeer() { Stop(); }

  // Starts the device and waits up to 10 s for "listening". False (with Output()) when it does not come.
  bool Start(const std::string& bind, int port, unsigned deviceInstance, int maxApdu, const std::string& broadcast);
  void Command(const std::string& line);
  // Waits up to timeoutMs for an output line starting with prefix (seen earlier or new); the line or "".
  std::string WaitFor(const std::string& prefix, int timeoutMs = 5000);
  bool Seen(const std::string& prefix);
  // Everything the device printed so far (for failure messages).
  std::string Output();
  void Stop();

 private:
  void ReadAvailable(int timeoutMs);

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_partial;
  std::vector<std::string> m_lines;
};

// False when something holds UDP port 47808 on any local address, with a message in why.
bool BacnetPortIsFree(std::string& why);

}  // namespace bacnettest
