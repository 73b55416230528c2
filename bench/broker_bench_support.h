// The broker connection of the benchmarks that talk to RabbitMQ directly (QOR_BROKER_HOST,
// QOR_BROKER_PORT, QOR_BROKER_USER, QOR_BROKER_PASSWORD or their defaults), and a look at a queue
// the benchmark shares with others, so it can leave that queue as it found it.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace benchmq {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Account {
  std::string host = Env("QOR_BROKER_HOST", "127.0.0.1");
  int port = std::atoi(Env("QOR_BROKER_PORT", "5672").c_str());
  std::string user = Env("QOR_BROKER_USER", "plonk");
  std::string password = Env("QOR_BROKER_PASSWORD", "plonk");
};

// A connection with channel 1 open; nullptr when the broker cannot be reached.
inline amqp_connection_state_t Open(const Account& a = Account()) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval tv{5, 0};
  if (!socket || amqp_socket_open_noblock(socket, a.host.c_str(), a.port, &tv) != AMQP_STATUS_OK ||
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str()).reply_type !=
          AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return nullptr;
  }
  amqp_channel_open(conn, 1);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return nullptr;
  }
  return conn;
}

// The properties of the value messages: plain text, not persistent, dropped after 60 s unread.
inline amqp_basic_properties_t TextMessageProperties() {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  props.expiration = amqp_cstring_bytes("60000");
  return props;
}

inline void Close(amqp_connection_state_t conn) {
  if (!conn) return;
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

// A queue of the benchmark's own: gone when the connection that declared it closes.
inline bool DeclareOwnQueue(amqp_connection_state_t conn, const char* name) {
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 0, 0, 1, 1, amqp_empty_table);
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

struct QueueState {
  bool exists = false;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

// The state of a queue by a passive declaration on a connection of its own (a missing queue
// closes the channel).
inline QueueState Peek(const char* name) {
  QueueState state;
  amqp_connection_state_t conn = Open();
  if (!conn) return state;
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 1, 0, 0, 0, amqp_empty_table);
  if (ok && amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL) {
    state.exists = true;
    state.messages = ok->message_count;
    state.consumers = ok->consumer_count;
    Close(conn);
  } else {
    amqp_destroy_connection(conn);
  }
  return state;
}

inline bool Purge(const char* name) {
  amqp_connection_state_t conn = Open();
  if (!conn) return false;
  amqp_queue_purge(conn, 1, amqp_cstring_bytes(name));
  const bool ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  Close(conn);
  return ok;
}

inline bool Delete(const char* name) {
  amqp_connection_state_t conn = Open();
  if (!conn) return false;
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(name), 0, 0);
  const bool ok = amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  Close(conn);
  return ok;
}

// Puts a shared queue the program publishes into back as a Peek before the run found it: deleted
// when it did not exist, emptied when it was empty (then everything in it is the run's). One that
// held messages of others keeps them, and the run's packages expire with their 60-second lifetime.
inline void RestoreQueue(const char* name, const QueueState& before) {
  if (!before.exists) {
    Delete(name);
  } else if (before.messages == 0) {
    Purge(name);
  }
}

}  // namespace benchmq
