#include "common/mq/redis_manager.h"

#include <errno.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdio>
#include <cstring>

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

constexpr char kSetCommand[] = "SET";
// From this size on a value is written onto the socket from its own storage: the library would
// make two copies of it (the formatted command and its output buffer), megabytes for the
// realtime_data text of a large site.
constexpr size_t kDirectValueBytes = 64 * 1024;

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
  socket_control::CSigPipeBlock noSigPipe;
  FreeContext();
  m_connected = false;
  m_lastAttempt = platform::time::OleDateTime::GetCurrentTime();

  redisContext* context = redisConnectWithTimeout(m_host.c_str(), m_port, kConnectTimeout);
  if (context == nullptr) return false;
  if (context->err != 0) {
    redisFree(context);
    return false;
  }
  // Without this a server that accepts and then stays silent would hold every command for good.
  redisSetTimeout(context, ToTimeval(m_replyTimeoutMs));
  if (m_password.empty()) {
    m_context = context;
    m_connected = true;
    return true;
  }
  auto* reply = static_cast<redisReply*>(
      redisCommand(context, "AUTH %b", m_password.data(), static_cast<size_t>(m_password.size())));
  if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) {
    freeReplyObject(reply);
    m_context = context;
    m_connected = true;
    return true;
  }
  if (reply != nullptr) freeReplyObject(reply);
  redisFree(context);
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

bool RedisManager::WriteDirect(const std::string& key, const std::string& value) {
  // The command in the protocol's own form: each argument with its length.
  const std::string head = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
                           std::to_string(value.size()) + "\r\n";
  static const char kTail[] = "\r\n";
  iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(value.data()), value.size()},
                    {const_cast<char*>(kTail), sizeof(kTail) - 1}};
  iovec* next = parts;
  int left = 3;
  // One deadline over the whole value: a server that reads a byte now and then does not hold the
  // caller longer than twice the reply time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * m_replyTimeoutMs);
  const auto fail = [this](const char* reason) {
    // Part of the command may be on the wire: the connection cannot be used any more.
    m_context->err = REDIS_ERR_IO;
    std::snprintf(m_context->errstr, sizeof(m_context->errstr), "%s", reason);
    return false;
  };
  while (left > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(left);
    const ssize_t written = ::sendmsg(m_context->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (remaining <= 0) return fail("send timed out");
      pollfd wait{m_context->fd, POLLOUT, 0};
      if (::poll(&wait, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) return fail(std::strerror(errno));
      continue;
    }
    if (written <= 0) return fail(written < 0 ? std::strerror(errno) : "nothing written");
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

void* RedisManager::SendSet(const std::string& key, const std::string& value) {
  if (value.size() >= kDirectValueBytes) {
    // Nothing else is pending on a usable connection: every command before was answered.
    if (!WriteDirect(key, value)) return nullptr;
    void* reply = nullptr;
    if (redisGetReply(m_context, &reply) != REDIS_OK) return nullptr;
    return reply;
  }
  // Each argument goes with its length, so blanks inside key or value are kept.
  const char* argv[3] = {kSetCommand, key.data(), value.data()};
  const size_t lengths[3] = {sizeof(kSetCommand) - 1, key.size(), value.size()};
  return redisCommandArgv(m_context, 3, argv, lengths);
}

size_t RedisManager::PipelineSets(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                                  size_t first, size_t last) {
  size_t appended = 0;
  for (size_t i = first; i < last; ++i) {
    const char* argv[3] = {kSetCommand, keys[i].data(), values[i].data()};
    const size_t lengths[3] = {sizeof(kSetCommand) - 1, keys[i].size(), values[i].size()};
    // Fails only when out of memory; the context then holds the error and the reads below fail.
    if (redisAppendCommandArgv(m_context, 3, argv, lengths) != REDIS_OK) break;
    ++appended;
  }
  // The first read writes the whole batch; every wait is bounded by the reply time-out.
  size_t replies = 0;
  while (replies < appended) {
    void* reply = nullptr;
    if (redisGetReply(m_context, &reply) != REDIS_OK || reply == nullptr) break;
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
  socket_control::CSigPipeBlock noSigPipe;
  if (!Usable() && !Connect()) return false;
  void* reply = SendSet(key, value);
  if (reply == nullptr) {
    // The connection was lost (a restarted server, a silent one): once more on a new connection.
    if (!Connect()) return false;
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
      if (!Connect()) return false;
      if (PipelineSets(keys, values, replied, last) < last - replied) return false;
    }
    first = last;
  }
  return true;
}
