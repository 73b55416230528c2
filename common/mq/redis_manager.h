#pragma once
// The engine's Redis client on hiredis: one connection made with a 1.5 s connect time-out and
// authenticated when a password is set; text values stored with SET. Many pairs go out pipelined
// (batches of commands written at once, then their replies read). No lock: one thread uses an
// instance. A server that stops answering counts as a lost connection once a reply has not come
// within the reply time-out.
#include <string>
#include <vector>

#include "platform/time/ole_date_time.h"

struct redisContext;

class RedisManager {
 public:
  RedisManager() = default;
  // Frees the connection.
  ~RedisManager();
  RedisManager(const RedisManager&) = delete;
  RedisManager& operator=(const RedisManager&) = delete;

  // Stores host (kept as UTF-8) and port and connects; true when connected.
  bool Init(const std::wstring& host, int port);
  // The password sent with AUTH on each connection (UTF-8); empty sends no AUTH. Never logged.
  void SetPassword(std::string password) { m_password = std::move(password); }

  // Drops the current connection and makes a new one (with AUTH when a password is set); records
  // the attempt time. True when connected.
  bool Connect();
  // True when connected. Otherwise, with a host set and at least 60 s since the last attempt,
  // tries Connect once and returns its result; else false without trying.
  bool CheckConnection();
  // SET key value (wide texts, sent as UTF-8). A lost connection is made again and the SET sent
  // once more. True when the server accepted it; an error reply prints a line and leaves the
  // connection as it is.
  bool set_value(const std::wstring& key, const std::wstring& value);
  // The same with key and value already in UTF-8, sent as they are.
  bool set_value(const std::string& key, const std::string& value);
  // One SET per pair, in order, pipelined. When the connection is lost, it is made again and the
  // pairs whose replies had not come are sent once more. False for lists of different lengths
  // (nothing sent) and when a pair still gets no reply (the pairs replied to stay written). Reply
  // contents are not examined.
  bool set_values(const std::vector<std::string>& keys, const std::vector<std::string>& values);

  bool IsConnected() const { return m_connected; }
  const std::string& Host() const { return m_host; }
  int Port() const { return m_port; }

  // Bound of each send and each reply wait (2000 ms), from the next connection on; shorter in tests.
  void SetReplyTimeoutMs(int ms) { m_replyTimeoutMs = ms; }

 private:
  bool Usable() const;
  void FreeContext();
  // SET on the current context: the reply (to be freed with FreeReply), or null when none came.
  void* SendSet(const std::string& key, const std::string& value);
  // Writes the SET of a large value onto the context's socket without copying the value, within
  // twice the reply time-out; false (the context marked broken) when a write failed or the time ran
  // out.
  bool WriteDirect(const std::string& key, const std::string& value);
  // Pipelines the SETs of pairs [first, last) on the current context: all are written, then the
  // replies read in order. The number of replies received; fewer than the pairs when the
  // connection was lost.
  size_t PipelineSets(const std::vector<std::string>& keys, const std::vector<std::string>& values, size_t first,
                      size_t last);
  static void FreeReply(void* reply);
  static bool IsErrorReply(const void* reply);

  std::string m_host;
  int m_port = 0;
  std::string m_password;
  platform::time::OleDateTime m_lastAttempt{2000, 1, 1, 0, 0, 0};
  redisContext* m_context = nullptr;
  bool m_connected = false;
  int m_replyTimeoutMs = 2000;
};
