#include "common/mq/rabbitmq_link.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include "common/settings/install_settings.h"
#include "common/mq/socket_control.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

constexpr const char* kVirtualHost = "/";
constexpr int kChannelMax = 0;        // no limit
constexpr int kFrameMax = 131072;
constexpr int kHeartbeatSeconds = 0;  // none: the broker never drops a quiet link
constexpr int kReplySuccess = 200;    // AMQP reply code of a normal close
// A send the broker has not taken for this long fails; the link then reconnects.
constexpr int kUnacknowledgedSendLimitMs = 20000;

timeval ToTimeval(int ms) {
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

void Print(const char* text) { platform::console::WriteNarrow(text); }

}  // namespace

BrokerSettings BrokerSettings::FromInstall() {
  const settings::InstallSettings install = settings::Install();
  BrokerSettings result;
  result.host = install.brokerHost;
  result.port = install.brokerPort;
  result.user = install.brokerUser;
  result.password = install.brokerPassword;
  return result;
}

bool TestRabbitMQLogin() { return TestRabbitMQLogin(BrokerSettings::FromInstall()); }

bool TestRabbitMQLogin(const BrokerSettings& settings) {
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    Print("ERROR Failed to create TCP socket.\n");
    return false;
  }
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    Print("ERROR Failed to create TCP socket.\n");
    amqp_destroy_connection(conn);
    return false;
  }
  timeval timeout = ToTimeval(settings.timeoutMs);
  if (amqp_socket_open_noblock(socket, settings.host.c_str(), settings.port, &timeout) != AMQP_STATUS_OK) {
    Print("ERROR Failed to amqp_socket_open.\n");
    amqp_destroy_connection(conn);
    return false;
  }
  amqp_set_handshake_timeout(conn, &timeout);
  amqp_set_rpc_timeout(conn, &timeout);
  amqp_rpc_reply_t reply = amqp_login(conn, kVirtualHost, kChannelMax, kFrameMax, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, settings.user.c_str(), settings.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Print("ERROR Failed to amqp_login.\n");
    amqp_destroy_connection(conn);
    return false;
  }
  amqp_connection_close(conn, kReplySuccess);
  amqp_destroy_connection(conn);
  return true;
}

void ReportAmqpError(const amqp_rpc_reply_t_& reply) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return;
  Print("  AMQP ERROR!\n");
  Print("AMQP ERROR: Starting consumer\n");
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NONE:
      Print("  missing RPC reply type!\n");
      break;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      platform::console::WriteNarrow(
          platform::text::Format("  library error: %s\n", amqp_error_string2(reply.library_error)));
      break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD && reply.reply.decoded != nullptr) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        Print("  server connection error  \n");
        platform::console::WriteNarrow(platform::text::Format(
            "  server connection error %uh, message: %.*s\n", static_cast<unsigned>(m->reply_code),
            static_cast<int>(m->reply_text.len), static_cast<const char*>(m->reply_text.bytes)));
      } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD && reply.reply.decoded != nullptr) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        Print("  server channel error  \n");
        platform::console::WriteNarrow(platform::text::Format(
            "  server channel error %uh, message: %.*s\n", static_cast<unsigned>(m->reply_code),
            static_cast<int>(m->reply_text.len), static_cast<const char*>(m->reply_text.bytes)));
      } else {
        platform::console::WriteNarrow(platform::text::Format("  unknown server error, method id: 0x%08X\n",
                                                              static_cast<unsigned>(reply.reply.id)));
      }
      break;
    default:
      break;
  }
}

CRabbitMQLink::CRabbitMQLink(BrokerSettings settings) : m_settings(std::move(settings)) {}

CRabbitMQLink::~CRabbitMQLink() { CloseConnection(); }

const std::vector<std::string>& CRabbitMQLink::DeclaredQueueNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    list.push_back("vpoint_point_command");
    for (int i = 0; i < 10; ++i) list.push_back("logix_point_command" + std::to_string(i));
    for (int i = 0; i < 10; ++i) list.push_back("siemense_tcp_core_command" + std::to_string(i));
    list.push_back("modbus_client_core_output");
    list.push_back("rtdata_warning");
    list.push_back("rtdata_pv");
    list.push_back("modbus_point_command");
    return list;
  }();
  return names;
}

bool CRabbitMQLink::Connect(bool declareQueues) {
  if (!OpenChannel()) return false;
  if (!declareQueues) return true;
  for (const std::string& queue : DeclaredQueueNames()) {
    amqp_queue_declare(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_cstring_bytes(queue.c_str()),
                       /*passive*/ 0, /*durable*/ 1, /*exclusive*/ 0, /*auto_delete*/ 0, amqp_empty_table);
    if (amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL) continue;
    // The broker closes the channel when it refuses a declaration (a queue kept with other
    // properties); a broker that stopped answering leaves the connection unusable. A fresh
    // connection serves the remaining queues and the sends that follow; when even that fails the
    // broker is gone and the rest would fail the same way.
    m_channelOpen = false;
    if (!OpenChannel()) return false;
  }
  return true;
}

bool CRabbitMQLink::OpenChannel() {
  CloseConnection();  // never leak an earlier state
  m_conn = amqp_new_connection();
  if (m_conn == nullptr) {
    Print("create socket failed\n");
    return false;
  }
  amqp_socket_t* socket = amqp_tcp_socket_new(m_conn);
  if (socket == nullptr) {
    Print("create socket failed\n");
    return false;
  }
  timeval timeout = ToTimeval(m_settings.timeoutMs);
  if (amqp_socket_open_noblock(socket, m_settings.host.c_str(), m_settings.port, &timeout) != AMQP_STATUS_OK) {
    Print("open socket failed\n");
    return false;
  }
  const int fd = amqp_get_sockfd(m_conn);
  socket_control::LimitUnacknowledgedSend(fd, kUnacknowledgedSendLimitMs);
  RegisterSocket(fd);
  amqp_set_handshake_timeout(m_conn, &timeout);
  amqp_set_rpc_timeout(m_conn, &timeout);

  amqp_rpc_reply_t reply = amqp_login(m_conn, kVirtualHost, kChannelMax, kFrameMax, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, m_settings.user.c_str(), m_settings.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Print("login failed\n");
    return false;
  }
  m_loggedIn = true;
  m_channel = 1;
  amqp_channel_open(m_conn, static_cast<amqp_channel_t>(m_channel));
  reply = amqp_get_rpc_reply(m_conn);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Print("open channel failed\n");
    return false;
  }
  m_channelOpen = true;
  return true;
}

void CRabbitMQLink::CloseConnection() {
  if (m_conn == nullptr) return;
  if (m_channelOpen) amqp_channel_close(m_conn, static_cast<amqp_channel_t>(m_channel), kReplySuccess);
  if (m_loggedIn) amqp_connection_close(m_conn, kReplySuccess);
  ForgetSocket();
  amqp_destroy_connection(m_conn);
  m_conn = nullptr;
  m_loggedIn = false;
  m_channelOpen = false;
}

void CRabbitMQLink::InterruptReads() {
  std::lock_guard<std::mutex> guard(m_socketLock);
  m_readsInterrupted = true;
  socket_control::ShutdownSocket(m_socket, m_aborted);
}

void CRabbitMQLink::Abort() {
  std::lock_guard<std::mutex> guard(m_socketLock);
  m_readsInterrupted = true;
  m_aborted = true;
  socket_control::ShutdownSocket(m_socket, true);
}

void CRabbitMQLink::RegisterSocket(int fd) {
  std::lock_guard<std::mutex> guard(m_socketLock);
  m_socket = fd;
  // A stop that came while the socket was being opened applies to it at once.
  if (m_readsInterrupted) socket_control::ShutdownSocket(m_socket, m_aborted);
}

void CRabbitMQLink::ForgetSocket() {
  std::lock_guard<std::mutex> guard(m_socketLock);
  m_socket = -1;
}
