#pragma once
// The Redis connection of a logic thread, kept from act to act: the SETs of an act are queued,
// written out when the act asks (no reply awaited then) and their replies read at the act's end.
// Every connect, write and reply wait has a deadline. A connection found closed by the server
// before an act is made again; one the server closes during an act is made again once at its end
// and the act's SETs sent again in order. One that breaks otherwise (a time-out) is dropped and made
// again at the next act. One thread uses an instance.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct redisContext;
struct redisReader;

namespace qorlogic {

class CRedisLink {
 public:
  static constexpr int kConnectTimeoutMs = 1500;
  // Bound of each write and each reply wait.
  static constexpr int kCallTimeoutMs = 2000;

  CRedisLink() = default;
  ~CRedisLink();
  CRedisLink(const CRedisLink&) = delete;
  CRedisLink& operator=(const CRedisLink&) = delete;

  // Connected afterwards: a kept connection the server has not closed stays, otherwise one is made
  // to the installation's Redis server (AUTH when a password is set). False when none could be made.
  bool Ensure();
  // Queues SET key value (bytes as given); nothing is sent yet.
  void AppendSet(std::string_view key, std::string_view value);
  // Writes what is queued onto the connection without waiting for replies. False (connection
  // dropped) when it could not be written in time.
  bool Flush();
  // Flushes and reads every outstanding reply (their contents are not examined). False
  // (connection dropped) when one does not come in time.
  bool Finish();
  // Closes the connection and forgets what was queued.
  void Drop();

  bool IsConnected() const { return m_context != nullptr; }
  // Connections made so far.
  uint64_t Connections() const { return m_connections; }

  // Shorter bounds for tests.
  void SetCallTimeoutMsForTesting(int ms) { m_callTimeoutMs = ms; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Drops everything and opens a new connection.
  bool Connect();
  // Opens a connection (AUTH included) by until; the queue is left as it is.
  bool Open(TimePoint until);
  // Frees the connection only.
  void Close();
  // After a failed write or read: a connection the server closed keeps the unanswered commands
  // queued for Finish (true); any other failure drops everything (false).
  bool Broken();
  // Whether the idle connection has been closed (or written to) by the server.
  bool PeerClosed() const;
  bool WriteAll(std::string_view bytes, TimePoint until);
  // Reads until count replies came by until; false on time-out, close or a protocol error.
  bool ReadReplies(size_t count, TimePoint until);

  redisContext* m_context = nullptr;
  redisReader* m_reader = nullptr;
  std::string m_queue;
  std::string m_sent;  // written since the last finished act, for a resend after the server closed
  size_t m_queued = 0;       // commands in m_queue
  size_t m_outstanding = 0;  // commands written whose replies were not read
  uint64_t m_connections = 0;
  bool m_closedByPeer = false;
  int m_callTimeoutMs = kCallTimeoutMs;
};

}  // namespace qorlogic
