#include "common/mq/socket_control.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace socket_control {

static_assert(sizeof(sigset_t) <= sizeof(std::array<uint64_t, 16>), "signal mask storage too small");

void LimitUnacknowledgedSend(int fd, int limitMs) {
  if (fd < 0 || limitMs <= 0) return;
  unsigned int value = static_cast<unsigned int>(limitMs);
  // Best effort: without it a send still ends when the owner shuts the socket down.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof(value));
}

void ShutdownSocket(int fd, bool alsoWrites) {
  if (fd < 0) return;
  (void)::shutdown(fd, alsoWrites ? SHUT_RDWR : SHUT_RD);
}

CSigPipeBlock::CSigPipeBlock() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0) m_wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  sigemptyset(&old);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::memcpy(m_oldMask.data(), &old, sizeof(old));
}

CSigPipeBlock::~CSigPipeBlock() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  if (!m_wasPending) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      // Take the SIGPIPE our write raised, so it is not delivered when the mask is restored.
      const timespec noWait{0, 0};
      int rc;
      do {
        rc = sigtimedwait(&block, nullptr, &noWait);
      } while (rc == -1 && errno == EINTR);
    }
  }
  sigset_t old;
  std::memcpy(&old, m_oldMask.data(), sizeof(old));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace socket_control
