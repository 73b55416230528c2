#pragma once
// tests/peers/hostile_peer.py as a child process: a TCP peer that accepts connections and then
// never answers, answers a byte a second, or sends half a frame and closes. Stopped by PID.
#include <string>

#include "tests/support/core_process.h"

namespace e2e {

class CHostilePeer {
 public:
  enum class Mode { kBlackHole, kTrickle, kCloseMidFrame };
  struct Options {
    Mode mode = Mode::kBlackHole;
    // Where it listens; port 0 takes a free one.
    std::string address = "127.0.0.1";
    int port = 0;
    // The bytes the mode sends (trickle: then fill, or the frame again, a byte a second).
    std::string frame;
    std::string fill;
    // Sends only after the client's first bytes (a request/response protocol).
    bool onRequest = false;
  };

  // name: the scratch folder's suffix.
  explicit CHostilePeer(const std::string& name);
  ~CHostilePeer();
  CHostilePeer(const CHostilePeer&) = delete;
  CHostilePeer& operator=(const CHostilePeer&) = delete;

  // Starts the peer and waits (10 s at most) until it listens; false when it does not.
  bool Start(const Options& options);
  int Port() const { return m_port; }
  // Connections accepted so far, and a wait (false after timeoutMs) for the first.
  int Accepted() const;
  bool WaitForAccept(int timeoutMs);
  // Its output: one line per connection event.
  std::string Output() const;

  static const char* ModeName(Mode mode);

 private:
  std::string m_folder;
  int m_port = 0;
  CChildProcess m_process;
};

}  // namespace e2e
