#include "common/mq/redis_manager.h"

#include <errno.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/tools/text_functions.h"
#include "common/mq/socket_control.h"
#include "platform/console/console.h"

namespace {

// Connect time-out: 1 s + 500 000 us.
constexpr timeval kConnectTimeout{1, 500000};
constexpr double kReconnectSpacingSeconds = 60;
// A pipelined batch ends after this many SETs or once its keys and values reach this many bytes.
// Each batch is written whole and its replies read before the next is built, so the buffers on
// both ends stay small, a server with a limit on a client's pending replies never reaches it, and
// hiredis never shifts a large output buffer after a partial write.
constexpr size_t kBatchCommands = 1024;
constexpr size_t kBatchBytes = 512 * 1024;

// From this size on the send of a value has twice the reply time-out.
constexpr size_t kDirectValueBytes = 64 * 1024;
// How often a wait looks at the stop check.
constexpr int64_t kStopPollMs = 50;

timeval ToTimeval(int ms) {
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

}  // namespace

RedisManager::~RedisManager() {
  FreeContext();
  m_connected = false;
  m_host.clear();
  m_password.clear();
}

void RedisManager::FreeContext() {
  if (m_context != nullptr) {
    redisFree(m_context);
    m_context = nullptr;
  }
}

bool RedisManager::Init(const std::wstring& host, int port) {
  WideStringToUtf8(host, m_host);
  m_port = port;
  return Connect();
}

bool RedisManager::Connect() {
  // No attempt once stopped or out of time: the state stays as it is for a later call.
  if (!TimeLeft()) return false;
  socket_control::CSigPipeBlock noSigPipe;
  FreeContext();
  m_connected = false;
  m_lastAttempt = platform::time::OleDateTime::GetCurrentTime();

  timeval connectTimeout = kConnectTimeout;
  if (m_hasDeadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now()).count();
    if (left < kConnectTimeout.tv_sec * 1000 + kConnectTimeout.tv_usec / 1000) {
      connectTimeout = ToTimeval(static_cast<int>(left));
    }
  }
  redisContext* context = redisConnectWithTimeout(m_host.c_str(), m_port, connectTimeout);
  if (context == nullptr) return false;
  if (context->err != 0) {
    redisFree(context);
    return false;
  }
  // The waits are this client's own; the socket's time-outs only back them up.
  redisSetTimeout(context, ToTimeval(m_replyTimeoutMs));
  m_context = context;
  if (m_password.empty()) {
    m_connected = true;
    ++m_connections;
    return true;
  }
  const std::string head = "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(m_password.size()) + "\r\n";
  static const char kTail[] = "\r\n";
  const iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(m_password.data()), m_password.size()},
                          {const_cast<char*>(kTail), sizeof(kTail) - 1}};
  void* reply = WriteParts(parts, 3, WaitEnd(m_replyTimeoutMs)) ? ReadReply(WaitEnd(m_replyTimeoutMs)) : nullptr;
  const bool accepted = reply != nullptr && !IsErrorReply(reply);
  FreeReply(reply);
  if (accepted) {
    m_connected = true;
    ++m_connections;
    return true;
  }
  FreeContext();
  return false;
}

bool RedisManager::CheckConnection() {
  if (m_connected) return true;
  if (m_host.empty()) return false;
  const platform::time::OleDateTimeSpan since = platform::time::OleDateTime::GetCurrentTime() - m_lastAttempt;
  if (since.GetTotalSeconds() >= kReconnectSpacingSeconds) Connect();
  return m_connected;
}

bool RedisManager::Usable() const { return m_context != nullptr && m_context->err == 0; }

bool RedisManager::Stopped() const { return m_stopped && m_stopped(); }

bool RedisManager::TimeLeft() const {
  if (Stopped()) return false;
  return !m_hasDeadline || std::chrono::steady_clock::now() < m_deadline;
}

RedisManager::TimePoint RedisManager::WaitEnd(int ms) const {
  const TimePoint end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  return m_hasDeadline && m_deadline < end ? m_deadline : end;
}

bool RedisManager::WaitReady(short events, TimePoint until) const {
  for (;;) {
    if (Stopped()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{m_context->fd, events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, kStopPollMs)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool RedisManager::Fail(const char* reason) {
  m_context->err = REDIS_ERR_IO;
  std::snprintf(m_context->errstr, sizeof(m_context->errstr), "%s", reason);
  return false;
}

bool RedisManager::WriteParts(const iovec* parts, int count, TimePoint until) {
  std::vector<iovec> rest(parts, parts + count);
  iovec* next = rest.data();
  int left = count;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(left);
    const ssize_t written = ::sendmsg(m_context->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(POLLOUT, until)) return Fail(Stopped() ? "stopped" : "send timed out");
      continue;
    }
    if (written <= 0) return Fail(written < 0 ? std::strerror(errno) : "nothing written");
    size_t done = static_cast<size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

void* RedisManager::ReadReply(TimePoint until) {
  for (;;) {
    void* reply = nullptr;
    if (redisGetReplyFromReader(m_context, &reply) != REDIS_OK) return nullptr;
    if (reply != nullptr) return reply;
    if (!WaitReady(POLLIN, until)) {
      Fail(Stopped() ? "stopped" : "no reply in time");
      return nullptr;
    }
    // Readable: the one read of the library does not wait.
    if (redisBufferRead(m_context) != REDIS_OK) return nullptr;
  }
}

void* RedisManager::SendSet(const std::string& key, const std::string& value) {
  // The command in the protocol's own form, each argument with its length (blanks inside key or
  // value are kept), written from the value's own storage: the library would make two copies of
  // it, megabytes for the realtime_data text of a large site.
  const std::string head = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                           std::to_string(value.size()) + "\r\n";
  static const char kTail[] = "\r\n";
  const iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(value.data()), value.size()},
                          {const_cast<char*>(kTail), sizeof(kTail) - 1}};
  // One deadline over the whole of a large value: a server that reads a byte now and then does
  // not hold the caller longer than twice the reply time-out.
  const int sendMs = value.size() >= kDirectValueBytes ? 2 * m_replyTimeoutMs : m_replyTimeoutMs;
  if (!WriteParts(parts, 3, WaitEnd(sendMs))) return nullptr;
  return ReadReply(WaitEnd(m_replyTimeoutMs));
}

size_t RedisManager::PipelineSets(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                                  size_t first, size_t last) {
  std::string batch;
  for (size_t i = first; i < last; ++i) {
    batch.append("*3\r\n$3\r\nSET\r\n$").append(std::to_string(keys[i].size())).append("\r\n");
    batch.append(keys[i]).append("\r\n$").append(std::to_string(values[i].size())).append("\r\n");
    batch.append(values[i]).append("\r\n");
  }
  const iovec part{batch.data(), batch.size()};
  if (!WriteParts(&part, 1, WaitEnd(2 * m_replyTimeoutMs))) return 0;
  // Every reply wait is bounded by the reply time-out.
  size_t replies = 0;
  while (replies < last - first) {
    void* reply = ReadReply(WaitEnd(m_replyTimeoutMs));
    if (reply == nullptr) break;
    freeReplyObject(reply);
    ++replies;
  }
  return replies;
}

void RedisManager::FreeReply(void* reply) {
  if (reply != nullptr) freeReplyObject(reply);
}

bool RedisManager::IsErrorReply(const void* reply) {
  return static_cast<const redisReply*>(reply)->type == REDIS_REPLY_ERROR;
}

bool RedisManager::set_value(const std::wstring& key, const std::wstring& value) {
  std::string k;
  std::string v;
  WideStringToUtf8(key, k);
  WideStringToUtf8(value, v);
  return set_value(k, v);
}

bool RedisManager::set_value(const std::string& key, const std::string& value) {
  if (!TimeLeft()) return false;
  socket_control::CSigPipeBlock noSigPipe;
  if (!Usable() && !Connect()) return false;
  void* reply = SendSet(key, value);
  if (reply == nullptr) {
    // The connection was lost (a restarted server, a silent one): once more on a new connection,
    // while there is time.
    if (!TimeLeft() || !Connect()) return false;
    reply = SendSet(key, value);
    if (reply == nullptr) return false;
  }
  const bool ok = !IsErrorReply(reply);
  FreeReply(reply);
  if (!ok) platform::console::Write(L"ERROR in RedisManager::set_value failed!\r\n");
  return ok;
}

bool RedisManager::set_values(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  if (keys.size() != values.size()) return false;
  if (!TimeLeft()) return false;
  socket_control::CSigPipeBlock noSigPipe;
  if (!Usable() && !Connect()) return false;
  size_t first = 0;
  while (first < keys.size()) {
    size_t last = first;
    size_t bytes = 0;
    while (last < keys.size() && last - first < kBatchCommands && bytes < kBatchBytes) {
      bytes += keys[last].size() + values[last].size();
      ++last;
    }
    const size_t replied = first + PipelineSets(keys, values, first, last);
    if (replied < last) {
      // The connection was lost: the pairs without a reply once more on a new connection. The
      // server may have run some of them already; a SET repeated stores the same value.
      if (!TimeLeft() || !Connect()) return false;
      if (PipelineSets(keys, values, replied, last) < last - replied) return false;
    }
    first = last;
  }
  return true;
}

bool RedisManager::eval_integer(std::string_view script, const std::vector<std::string_view>& keys,
                                const std::vector<std::string_view>& args, long long& result) {
  if (!TimeLeft()) return false;
  socket_control::CSigPipeBlock noSigPipe;
  if (!Usable()) return false;
  std::string command;
  size_t bytes = script.size() + 64;
  for (const std::string_view key : keys) bytes += key.size() + 16;
  for (const std::string_view arg : args) bytes += arg.size() + 16;
  command.reserve(bytes);
  const auto append = [&command](std::string_view part) {
    command.append("$").append(std::to_string(part.size())).append("\r\n").append(part).append("\r\n");
  };
  command.append("*").append(std::to_string(3 + keys.size() + args.size())).append("\r\n");
  append("EVAL");
  append(script);
  append(std::to_string(keys.size()));
  for (const std::string_view key : keys) append(key);
  for (const std::string_view arg : args) append(arg);
  const iovec part{command.data(), command.size()};
  const int sendMs = command.size() >= kDirectValueBytes ? 2 * m_replyTimeoutMs : m_replyTimeoutMs;
  if (!WriteParts(&part, 1, WaitEnd(sendMs))) return false;
  void* reply = ReadReply(WaitEnd(m_replyTimeoutMs));
  if (reply == nullptr) return false;
  const auto* r = static_cast<const redisReply*>(reply);
  const bool ok = r->type == REDIS_REPLY_INTEGER;
  if (ok) result = r->integer;
  FreeReply(reply);
  return ok;
}
