#include "dataengine/core/redis_manager.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "common/tools/text_functions.h"
#include "dataengine/core/socket_control.h"
#include "platform/console/console.h"

namespace {

// Connect time-out: 1 s + 500 000 us.
constexpr timeval kConnectTimeout{1, 500000};
constexpr double kReconnectSpacingSeconds = 60;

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

void* RedisManager::SendSet(const char* key, size_t keyLen, const char* value, size_t valueLen) {
  // Each %b is one whole argument, so blanks inside key or value are kept.
  return redisCommand(m_context, "SET %b %b", key, keyLen, value, valueLen);
}

void RedisManager::FreeReply(void* reply) {
  if (reply != nullptr) freeReplyObject(reply);
}

bool RedisManager::IsErrorReply(const void* reply) {
  return static_cast<const redisReply*>(reply)->type == REDIS_REPLY_ERROR;
}

bool RedisManager::set_value(const std::wstring& key, const std::wstring& value) {
  socket_control::CSigPipeBlock noSigPipe;
  if (!Usable() && !Connect()) return false;
  std::string k;
  std::string v;
  WideStringToUtf8(key, k);
  WideStringToUtf8(value, v);
  void* reply = SendSet(k.data(), k.size(), v.data(), v.size());
  if (reply == nullptr) {
    // The connection was lost (a restarted server, a silent one): once more on a new connection.
    if (!Connect()) return false;
    reply = SendSet(k.data(), k.size(), v.data(), v.size());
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
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    const std::string& v = values[i];
    void* reply = SendSet(k.data(), k.size(), v.data(), v.size());
    if (reply == nullptr) {
      if (!Connect()) return false;
      reply = SendSet(k.data(), k.size(), v.data(), v.size());
      if (reply == nullptr) return false;
    }
    FreeReply(reply);
  }
  return true;
}
