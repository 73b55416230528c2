#pragma once
// The engine's Redis client on hiredis: one connection made with a 1.5 s connect time-out and
// authenticated when a password is set; text values stored with SET. Many pairs go out pipelined
// (batches of commands written at once, then their replies read). No lock: one thread uses an
// instance. A server that stops answering counts as a lost connection once a reply has not come
// within the reply time-out.
//
// Every send and reply wait is the client's own (non-blocking sends, polls in short steps), so a
// stop check ends it at once, and a deadline set by the caller bounds all of them together: the
// engine's cycle spends one write deadline on all its Redis writes, however slowly a server reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
  // EVAL script with the keys and arguments given (bytes, sent as they are) on the current
  // connection, without a second try: the integer the script returned in result. False when no
  // connection, no reply in time, or a reply that is an error or no integer.
  bool eval_integer(std::string_view script, const std::vector<std::string_view>& keys,
                    const std::vector<std::string_view>& args, long long& result);
  // Connections made so far: a caller that keeps the state of a key sees by it that the server
  // may have been replaced (restarted, loaded from a dump) since it looked.
  uint64_t Connections() const { return m_connections; }

  bool IsConnected() const { return m_connected; }
  const std::string& Host() const { return m_host; }
  int Port() const { return m_port; }

  // Bound of each send and each reply wait (2000 ms); shorter in tests.
  void SetReplyTimeoutMs(int ms) { m_replyTimeoutMs = ms; }
  // The bound of the write of one large value: twice the reply time-out (4000 ms).
  int WriteDeadlineMs() const { return 2 * m_replyTimeoutMs; }

  // Looked at during every wait (at least every 50 ms): once it returns true, a send or reply wait
  // in progress ends (the connection is then broken, made again by a later call) and no call sends
  // anything.
  void SetStopCheck(std::function<bool()> stopped) { m_stopped = std::move(stopped); }
  // Until ClearDeadline, every connect, send and reply wait ends by until, and once it has passed
  // the calls fail at once without touching the connection.
  void SetDeadline(std::chrono::steady_clock::time_point until) {
    m_deadline = until;
    m_hasDeadline = true;
  }
  void ClearDeadline() { m_hasDeadline = false; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool Usable() const;
  bool Stopped() const;
  // Not stopped, and the deadline (when one is set) not passed.
  bool TimeLeft() const;
  // ms from now, but not beyond the deadline.
  TimePoint WaitEnd(int ms) const;
  // Waits until the socket is ready for events; false on time-out, stop or a poll error.
  bool WaitReady(short events, TimePoint until) const;
  // Marks the context broken (part of a command may be on the wire); returns false.
  bool Fail(const char* reason);
  // Writes the parts onto the socket by until; false (the context broken) otherwise.
  bool WriteParts(const struct iovec* parts, int count, TimePoint until);
  // One reply by until: the reply (to be freed with FreeReply), or null (the context broken).
  void* ReadReply(TimePoint until);
  void FreeContext();
  // SET on the current context: the reply (to be freed with FreeReply), or null when none came.
  void* SendSet(const std::string& key, const std::string& value);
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
  uint64_t m_connections = 0;
  int m_replyTimeoutMs = 2000;
  std::function<bool()> m_stopped;
  TimePoint m_deadline{};
  bool m_hasDeadline = false;
};
