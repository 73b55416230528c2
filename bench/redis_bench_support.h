// Redis of scripts/services.sh for the benchmarks (QOR_REDIS_HOST, QOR_REDIS_PORT,
// QOR_REDIS_PASSWORD or their defaults), and the keys a benchmark shares with others, saved before
// it runs and put back afterwards.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace benchredis {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A connection with a deadline on every reply; nullptr when Redis cannot be reached (printed).
inline redisContext* Open() {
  const std::string host = Env("QOR_REDIS_HOST", "127.0.0.1");
  const int port = std::atoi(Env("QOR_REDIS_PORT", "6379").c_str());
  const std::string password = Env("QOR_REDIS_PASSWORD", "");
  redisContext* context = redisConnectWithTimeout(host.c_str(), port, timeval{2, 0});
  if (!context || context->err) {
    std::fprintf(stderr, "Redis not reachable\n");
    if (context) redisFree(context);
    return nullptr;
  }
  redisSetTimeout(context, timeval{10, 0});
  if (!password.empty()) freeReplyObject(redisCommand(context, "AUTH %s", password.c_str()));
  return context;
}

// Redis keys shared with others, saved before the run (DUMP) and put back after it.
class CKeySnapshot {
 public:
  explicit CKeySnapshot(std::vector<std::string> keys) : m_keys(std::move(keys)) {
    redisContext* c = Open();
    if (!c) return;
    for (const std::string& key : m_keys) {
      auto* reply = static_cast<redisReply*>(redisCommand(c, "DUMP %s", key.c_str()));
      const bool present = reply && reply->type == REDIS_REPLY_STRING;
      m_dumps.emplace_back(present, present ? std::string(reply->str, reply->len) : std::string());
      if (reply) freeReplyObject(reply);
    }
    m_taken = true;
    redisFree(c);
  }
  CKeySnapshot(const CKeySnapshot&) = delete;
  CKeySnapshot& operator=(const CKeySnapshot&) = delete;
  ~CKeySnapshot() {
    if (!m_taken) return;
    redisContext* c = Open();
    if (!c) return;
    for (size_t i = 0; i < m_keys.size(); ++i) {
      const auto& [present, dump] = m_dumps[i];
      void* reply = present ? redisCommand(c, "RESTORE %s 0 %b REPLACE", m_keys[i].c_str(), dump.data(), dump.size())
                            : redisCommand(c, "DEL %s", m_keys[i].c_str());
      if (reply) freeReplyObject(reply);
    }
    redisFree(c);
  }

 private:
  std::vector<std::string> m_keys;
  std::vector<std::pair<bool, std::string>> m_dumps;
  bool m_taken = false;
};

// The pipelined floor: every SET appended with its argument lengths, then every reply read.
inline bool PipelinedSets(redisContext* c, const std::vector<std::string>& keys,
                          const std::vector<std::string>& values) {
  static const char kSet[] = "SET";
  for (size_t i = 0; i < keys.size(); ++i) {
    const char* argv[3] = {kSet, keys[i].data(), values[i].data()};
    const size_t lens[3] = {3, keys[i].size(), values[i].size()};
    if (redisAppendCommandArgv(c, 3, argv, lens) != REDIS_OK) return false;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || reply == nullptr) return false;
    freeReplyObject(reply);
  }
  return true;
}

}  // namespace benchredis
