#pragma once
// A pair of connected pseudo-terminals made by socat, with links "a" and "b" in a folder; socat is
// stopped by its PID. The raw helpers use end "b" as a device on the other side of a serial line.
#include <sys/types.h>

#include <string>
#include <vector>

namespace serialtest {

class PtyPair {
 public:
  explicit PtyPair(const std::string& folder);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Starts socat and waits for both links; false when they did not appear.
  bool Start();
  void Stop();
  std::string EndA() const { return m_folder + "/a"; }
  std::string EndB() const { return m_folder + "/b"; }

 private:
  std::string m_folder;
  pid_t m_pid = -1;
};

// End "b" opened raw for the test itself.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path);
  ~RawPeer();
  bool IsOpen() const { return m_fd >= 0; }
  // Reads until count bytes arrived or timeoutMs passed.
  std::vector<unsigned char> Read(std::size_t count, int timeoutMs);
  // Writes after a device's turnaround (kTurnaroundMs) and waits until the bytes are out.
  void Write(const std::vector<unsigned char>& bytes);
  static constexpr int kTurnaroundMs = 20;

 private:
  int m_fd = -1;
};

// An ini file in folder that maps COM<n> to path; its path.
std::string WriteComMapping(const std::string& folder, int comNumber, const std::string& path);

}  // namespace serialtest
