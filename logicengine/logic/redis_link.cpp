#include "logicengine/logic/redis_link.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/settings/install_settings.h"

namespace qorlogic {

namespace {

using Clock = std::chrono::steady_clock;

timeval ToTimeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

int MsLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events by until; false on time-out or a poll error.
bool WaitReady(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MsLeft(until));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void AppendBulk(std::string& out, std::string_view text) {
  out += '$';
  out += std::to_string(text.size());
  out += "\r\n";
  out += text;
  out += "\r\n";
}

}  // namespace

CRedisLink::~CRedisLink() { Drop(); }

void CRedisLink::Close() {
  if (m_context) redisFree(m_context);
  m_context = nullptr;
  if (m_reader) redisReaderFree(m_reader);
  m_reader = nullptr;
}

void CRedisLink::Drop() {
  Close();
  m_queue.clear();
  m_sent.clear();
  m_queued = 0;
  m_outstanding = 0;
  m_closedByPeer = false;
}

bool CRedisLink::PeerClosed() const {
  pollfd p{m_context->fd, POLLIN, 0};
  // Nothing is owed to an idle connection: anything readable is the server's close (or an error).
  return ::poll(&p, 1, 0) != 0;
}

bool CRedisLink::Ensure() {
  if (m_context && (m_outstanding != 0 || !PeerClosed())) return true;
  return Connect();
}

bool CRedisLink::Connect() {
  Drop();
  return Open(Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs + m_callTimeoutMs));
}

bool CRedisLink::Open(Clock::time_point until) {
  Close();
  const settings::InstallSettings install = settings::Install();
  const int connectMs = std::min(kConnectTimeoutMs, MsLeft(until));
  if (connectMs <= 0) return false;
  const timeval connectTimeout = ToTimeval(connectMs);
  redisContext* context = redisConnectWithTimeout(install.redisHost.c_str(), install.redisPort, connectTimeout);
  if (context == nullptr) return false;
  if (context->err != 0) {
    redisFree(context);
    return false;
  }
  // The waits are this client's own (poll); the socket's time-outs only back them up.
  redisSetTimeout(context, ToTimeval(m_callTimeoutMs));
  m_context = context;
  m_reader = redisReaderCreate();
  if (m_reader == nullptr) {
    Close();
    return false;
  }
  ++m_connections;
  if (!install.redisPassword.empty()) {
    std::string auth = "*2\r\n$4\r\nAUTH\r\n";
    AppendBulk(auth, install.redisPassword);
    // A refused password leaves the connection as the server keeps it; the SETs then fail there.
    if (!WriteAll(auth, until) || !ReadReplies(1, until)) {
      Close();
      return false;
    }
  }
  return true;
}

void CRedisLink::AppendSet(std::string_view key, std::string_view value) {
  m_queue += "*3\r\n$3\r\nSET\r\n";
  AppendBulk(m_queue, key);
  AppendBulk(m_queue, value);
  ++m_queued;
}

bool CRedisLink::Flush() {
  // Once the server has closed the connection, the commands wait for Finish's one new connection.
  if (m_closedByPeer) return true;
  if (!m_context) {
    m_queue.clear();
    m_queued = 0;
    return false;
  }
  if (m_queue.empty()) return true;
  if (!WriteAll(m_queue, Clock::now() + std::chrono::milliseconds(m_callTimeoutMs))) return Broken();
  m_sent += m_queue;
  m_outstanding += m_queued;
  m_queue.clear();
  m_queued = 0;
  return true;
}

bool CRedisLink::Broken() {
  if (!m_closedByPeer) {
    Drop();
    return false;
  }
  // Kept for the one new connection of Finish: what was written and had no reply yet goes first.
  Close();
  m_sent += m_queue;
  m_queue = std::move(m_sent);
  m_sent.clear();
  m_queued += m_outstanding;
  m_outstanding = 0;
  return true;
}

bool CRedisLink::Finish() {
  if (!Flush()) return false;
  if (!m_closedByPeer) {
    if (m_outstanding != 0 && !ReadReplies(m_outstanding, Clock::now() + std::chrono::milliseconds(m_callTimeoutMs)) &&
        !Broken()) {
      return false;
    }
    if (!m_closedByPeer) {
      m_sent.clear();
      m_outstanding = 0;
      return true;
    }
  }
  // The server closed the connection (restarted, or dropped this client): one new connection, and
  // everything since the last finished act sent again (SETs in their order, so the same result),
  // all within one call bound.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_callTimeoutMs);
  const std::string commands = std::move(m_queue);
  const size_t count = m_queued;
  Drop();
  if (!Open(until) || !WriteAll(commands, until) || !ReadReplies(count, until)) {
    Drop();
    return false;
  }
  return true;
}

bool CRedisLink::WriteAll(std::string_view bytes, Clock::time_point until) {
  const int fd = m_context->fd;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT, until)) continue;
    m_closedByPeer = n < 0 && (errno == EPIPE || errno == ECONNRESET);
    return false;
  }
  return true;
}

bool CRedisLink::ReadReplies(size_t count, Clock::time_point until) {
  const int fd = m_context->fd;
  char buffer[4096];
  while (count > 0) {
    void* reply = nullptr;
    if (redisReaderGetReply(m_reader, &reply) != REDIS_OK) return false;
    if (reply != nullptr) {
      freeReplyObject(reply);
      --count;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      if (redisReaderFeed(m_reader, buffer, static_cast<size_t>(n)) != REDIS_OK) return false;
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      m_closedByPeer = true;
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLIN, until)) continue;
    return false;
  }
  return true;
}

}  // namespace qorlogic
