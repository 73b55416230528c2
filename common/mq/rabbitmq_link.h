#pragma once
// The broker connection that the command consumers and the publisher share as their base: one
// AMQP 0-9-1 connection and channel 1 per object, never shared between objects. Besides the
// owning thread, only InterruptReads and Abort may be called from another thread (to stop it).
#include <mutex>
#include <string>
#include <vector>

struct amqp_connection_state_t_;
struct amqp_rpc_reply_t_;

// Where and as whom the engine logs in to the broker. The password is never logged or printed.
struct BrokerSettings {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user = "plonk";
  std::string password = "plonk";
  // Bound of each step that waits for the broker: TCP connect, login, and each request with a reply
  // (channel open and close, queue declaration, prefetch, consume start, connection close).
  int timeoutMs = 5000;

  // Host, port, user and password from the installation settings.
  static BrokerSettings FromInstall();
};

// One login to the broker (virtual host "/", PLAIN) and a clean close; nothing is opened or
// declared. Prints its reason on failure. Used by the start-up to decide on message-queue mode.
bool TestRabbitMQLogin();
bool TestRabbitMQLogin(const BrokerSettings& settings);

// Prints a non-normal RPC reply of rabbitmq-c (reply type, server method or library error).
void ReportAmqpError(const amqp_rpc_reply_t_& reply);

class CRabbitMQLink {
 public:
  explicit CRabbitMQLink(BrokerSettings settings = BrokerSettings::FromInstall());
  // Closes and destroys a connection that is still there.
  virtual ~CRabbitMQLink();
  CRabbitMQLink(const CRabbitMQLink&) = delete;
  CRabbitMQLink& operator=(const CRabbitMQLink&) = delete;

  // Opens a new connection and channel 1; with declareQueues also declares every queue of
  // DeclaredQueueNames() (durable; a refused declaration is passed over on a fresh connection).
  // True when the channel is open. A failed attempt leaves its connection state in the object;
  // the next Connect or CloseConnection destroys it.
  bool Connect(bool declareQueues);
  // Closes channel 1 and the connection (reply code 200) and destroys the connection state.
  // Nothing happens without one.
  void CloseConnection();
  bool HasConnection() const { return m_conn != nullptr; }

  // From any thread: ends the owner's pending and later reads at once (a receive wait returns).
  void InterruptReads();
  // From any thread: ends reads and sends on the current and every later connection of this
  // object, so no call into the library can wait any more. Used when a stop must not wait.
  void Abort();

  // The queues a connection with declaration declares, in order.
  static const std::vector<std::string>& DeclaredQueueNames();

  const BrokerSettings& Settings() const { return m_settings; }

 protected:
  amqp_connection_state_t_* Connection() const { return m_conn; }
  int Channel() const { return m_channel; }
  // Logged in with channel 1 open: only then may the library be asked to send on the connection.
  bool ChannelOpen() const { return m_conn != nullptr && m_channelOpen; }
  bool LoggedIn() const { return m_conn != nullptr && m_loggedIn; }
  // The broker closed channel 1 (it refused a request): the close then skips the channel.
  void MarkChannelClosed() { m_channelOpen = false; }

 private:
  // Closes what is there, then opens a new connection and channel 1.
  bool OpenChannel();
  void RegisterSocket(int fd);
  void ForgetSocket();

  amqp_connection_state_t_* m_conn = nullptr;
  int m_channel = 1;
  bool m_loggedIn = false;     // the close sends its requests only to a broker that accepted us
  bool m_channelOpen = false;
  BrokerSettings m_settings;

  // The open socket of m_conn as seen by InterruptReads/Abort. The owner clears it under the lock
  // before the library closes the descriptor, so another thread never shuts down a reused number.
  std::mutex m_socketLock;
  int m_socket = -1;
  bool m_readsInterrupted = false;
  bool m_aborted = false;
};
