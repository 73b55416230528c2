#pragma once
// Socket controls the broker and Redis clients need beyond what their client libraries offer:
// a bound on sends into a peer that stopped reading, an interruption of a wait from another
// thread, and protection from SIGPIPE for libraries that write with plain write().
#include <array>
#include <cstdint>

namespace socket_control {

// After this, data sent on fd that stays unacknowledged for limitMs (also behind a zero window of
// a peer that stopped reading) makes the kernel drop the connection, so a blocked send fails
// instead of waiting forever. Does nothing for an invalid fd.
void LimitUnacknowledgedSend(int fd, int limitMs);

// Ends every pending and later read on fd at once (the reader sees the connection closed); with
// alsoWrites, pending and later sends fail too. fd stays open; its owner still closes it.
void ShutdownSocket(int fd, bool alsoWrites);

// Blocks SIGPIPE on the calling thread for its lifetime and discards a SIGPIPE raised meanwhile,
// so a write into a connection the peer has closed fails with EPIPE and the process lives on.
class CSigPipeBlock {
 public:
  CSigPipeBlock();
  ~CSigPipeBlock();
  CSigPipeBlock(const CSigPipeBlock&) = delete;
  CSigPipeBlock& operator=(const CSigPipeBlock&) = delete;

 private:
  std::array<uint64_t, 16> m_oldMask{};  // the thread's previous signal mask (a sigset_t)
  bool m_wasPending = false;
};

}  // namespace socket_control
