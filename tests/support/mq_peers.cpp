/*
 * Runs helper programs, a TCP server that misbehaves in a chosen way and a separate AMQP client. A
 * child process is watched through two descriptors, its output pipe and a pidfd, with waits
 * measured against a deadline; RunProgram takes one child from start to exit, and the broker guard
 * runs rabbitmqctl through it. The TCP server does its work on one thread, which a byte in a pipe
 * ends. The AMQP client sends its requests over one connection and one current channel, and its
 * calls return false when the constructor could not connect.
 */
#include "tests/support/mq_peers.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/support/test_env.h"

extern char** environ;

namespace mqtest {
namespace {

// The steady clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pidfd turns readable when the process ends, so one poll can wait for the exit and the output
// together.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts argv with stdout and stderr on a pipe; the read end in *out (non-blocking).
pid_t Spawn(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes as its stdout
  // and stderr do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which must outlive the spawn call. argv needs at
  // least the program name, which is looked up in PATH.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, a read could never report the
  // end of the output.
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  *out = fds[0];
  return pid;
}

// Appends what the pipe holds; false once it has ended.
bool Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    // An empty pipe or an interrupted read counts as still open, and the caller polls again. Other
    // errors count as the end.
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname tells which port it took. The socket never
// listens and is closed before the return. The result is 0 when the bind or the query fails.
int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

BrokerSettings TestBroker() {
  const testenv::ServerSettings& s = testenv::Servers();
  BrokerSettings b;
  b.host = s.brokerHost;
  b.port = s.brokerPort;
  b.user = s.brokerUser;
  b.password = s.brokerPassword;
  return b;
}

// ---- CChildProcess

bool CChildProcess::Start(const std::vector<std::string>& argv) {
  // Ends and reaps an earlier child, so that one object can start several programs in turn.
  Stop();
  m_output.clear();
  m_scanned = 0;
  m_pid = Spawn(argv, &m_out);
  if (m_pid <= 0) return false;
  m_pidfd = PidFd(m_pid);
  return true;
}

bool CChildProcess::WaitForOutput(std::string_view text, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    // Searches everything since Start, so text that came before this call counts as well. The
    // search precedes the test for a closed pipe, so text in the last output is still found.
    if (m_output.find(text) != std::string::npos) return true;
    if (m_out < 0) return false;
    // Worked out anew each round, so a child that keeps printing other text can't stretch the
    // wait.
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (!Drain(m_out, m_output)) {
      ::close(m_out);
      m_out = -1;
    }
  }
}

bool CChildProcess::WaitExit(int timeoutMs, int* status) {
  // Without a child there is nothing to wait for, and status stays as it was.
  if (m_pid <= 0) return true;
  // Keeps reading the output meanwhile, so a talkative child never blocks on a full pipe.
  const int64_t deadline = NowMs() + timeoutMs;
  while (m_pidfd >= 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p[2] = {{m_pidfd, POLLIN, 0}, {m_out, POLLIN, 0}};
    // Once the output has ended, only the pidfd is polled.
    const int n = ::poll(p, m_out >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    if (m_out >= 0 && p[1].revents && !Drain(m_out, m_output)) {
      ::close(m_out);
      m_out = -1;
    }
    if (p[0].revents & POLLIN) break;
  }
  int st = 0;
  // Collects the exit status and removes the zombie; until then the pid can't pass to another
  // process.
  if (::waitpid(m_pid, &st, 0) != m_pid) return false;
  if (status) *status = st;
  // Cleared because the number may be reused after reaping, and Stop must not signal a stranger.
  m_pid = -1;
  if (m_pidfd >= 0) ::close(m_pidfd);
  m_pidfd = -1;
  if (m_out >= 0) {
    // Picks up what the child wrote just before it ended, which the loop above may not have read.
    Drain(m_out, m_output);
    ::close(m_out);
    m_out = -1;
  }
  return true;
}

void CChildProcess::Stop(int timeoutMs) {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  if (!WaitExit(timeoutMs)) {
    ::kill(m_pid, SIGKILL);
    // SIGKILL can't be caught or ignored, so this second wait is for the exit and the reaping.
    WaitExit(timeoutMs);
  }
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output) {
  CChildProcess child;
  if (!child.Start(argv)) return -1;
  int status = 0;
  if (!child.WaitExit(timeoutMs, &status)) {
    child.Stop(1000);
    return -1;
  }
  if (output) *output = child.Output();
  // An exit code of 3 gives 3, while death by a signal gives -1, the same as a failed start or a
  // time-out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- CTestTcpServer

CTestTcpServer::CTestTcpServer(Mode mode) : m_mode(mode) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  if (m_mode == Mode::slowReader) {
    // Taken over by the accepted connections: a sender meets a full window soon.
    const int small = 4096;
    ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  ::listen(m_listen, 16);
  ::pipe2(m_wake, O_CLOEXEC);
  // Started last, because Run uses the listener, the pipe and the mode at once.
  m_thread = std::thread([this] { Run(); });
}

CTestTcpServer::~CTestTcpServer() {
  const char c = 'x';
  (void)!::write(m_wake[1], &c, 1);
  // m_open has no lock and belongs to the thread while it runs, so the join must come before the
  // descriptors are closed.
  m_thread.join();
  for (int fd : m_open) ::close(fd);
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void CTestTcpServer::Run() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // The 10 ms limit sets the pace of the slow reader: about 100 bytes a second per connection
    // while no new ones arrive. The other modes sleep until there is an event.
    if (::poll(p, 2, m_mode == Mode::slowReader ? 10 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (m_mode == Mode::slowReader) {
      // One byte of each connection per round; a connection the client closed is let go.
      for (auto it = m_open.begin(); it != m_open.end();) {
        char byte = 0;
        // Without MSG_DONTWAIT one idle connection would hold up all the others and the stop.
        const ssize_t got = ::recv(*it, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ::close(*it);
          it = m_open.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (p[0].revents & POLLIN) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_accepted;  // counted before the peer can see the hang-up
      if (m_mode == Mode::hangUp) {
        ::close(fd);
      } else {
        // In silent mode the descriptor stays here until the destructor, even when the client has
        // closed its side.
        m_open.push_back(fd);
      }
    }
  }
}

// ---- CAmqpTestClient

namespace {

// AMQP byte fields carry a length and no terminator, so they are copied by length and zero bytes
// survive. The result owns its text, so the caller can then free the message.
CAmqpTestClient::Received ReceivedFrom(const amqp_message_t& message, amqp_bytes_t routingKey) {
  const amqp_basic_properties_t& p = message.properties;
  CAmqpTestClient::Received out;
  out.body.assign(static_cast<const char*>(message.body.bytes), message.body.len);
  out.routingKey.assign(static_cast<const char*>(routingKey.bytes), routingKey.len);
  out.flags = p._flags;
  // An optional property holds a value only when its flag is set; otherwise the field keeps its
  // default, which is -1 for the delivery mode.
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
    out.contentType.assign(static_cast<const char*>(p.content_type.bytes), p.content_type.len);
  }
  if (p._flags & AMQP_BASIC_EXPIRATION_FLAG) {
    out.expiration.assign(static_cast<const char*>(p.expiration.bytes), p.expiration.len);
  }
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.deliveryMode = p.delivery_mode;
  return out;
}

}  // namespace

CAmqpTestClient::CAmqpTestClient() {
  const BrokerSettings b = TestBroker();
  // Kept in a local until the login and the channel have succeeded, so m_conn is either null or
  // ready for use. Each failure path destroys the connection, which frees its socket too.
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval tv{5, 0};
  if (socket == nullptr || amqp_socket_open_noblock(socket, b.host.c_str(), b.port, &tv) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return;
  }
  amqp_set_handshake_timeout(conn, &tv);
  amqp_set_rpc_timeout(conn, &tv);
  // The heartbeat argument of 0 turns heartbeats off, so a client that sits idle during a test
  // isn't dropped for missing them.
  if (amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, b.user.c_str(), b.password.c_str()).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return;
  }
  amqp_channel_open(conn, 1);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(conn);
    return;
  }
  m_conn = conn;
}

CAmqpTestClient::~CAmqpTestClient() {
  if (!m_conn) return;
  amqp_channel_close(m_conn, static_cast<amqp_channel_t>(m_channel), 200);
  amqp_connection_close(m_conn, 200);
  amqp_destroy_connection(m_conn);
}

bool CAmqpTestClient::Declare(const std::string& queue, bool durable) {
  if (!m_conn) return false;
  // Neither exclusive nor auto-delete, so the queue outlives this connection and its consumers.
  amqp_queue_declare(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_cstring_bytes(queue.c_str()), 0,
                     durable ? 1 : 0, 0, 0, amqp_empty_table);
  return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
}

bool CAmqpTestClient::Delete(const std::string& queue) {
  if (!m_conn) return false;
  // The two zeros ask for no condition: the queue goes even when it has consumers or messages.
  amqp_queue_delete(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_cstring_bytes(queue.c_str()), 0, 0);
  return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
}

bool CAmqpTestClient::Purge(const std::string& queue) {
  if (!m_conn) return false;
  amqp_queue_purge(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_cstring_bytes(queue.c_str()));
  return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
}

bool CAmqpTestClient::Counts(const std::string& queue, uint32_t& messages, uint32_t& consumers) {
  if (!m_conn) return false;
  // The passive flag of 1 only asks about the queue and never creates it.
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(m_conn, static_cast<amqp_channel_t>(m_channel),
                                                   amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr) {
    // A missing queue closes the channel: open a new one for the next request.
    amqp_channel_close(m_conn, static_cast<amqp_channel_t>(m_channel), 200);
    // Channel 1 becomes 2, and the other methods follow through m_channel. A consumer started on
    // the old channel ended with it, so Consume has to be called again.
    ++m_channel;
    amqp_channel_open(m_conn, static_cast<amqp_channel_t>(m_channel));
    amqp_get_rpc_reply(m_conn);
    return false;
  }
  messages = ok->message_count;
  consumers = ok->consumer_count;
  return true;
}

bool CAmqpTestClient::Publish(const std::string& queue, const std::string& body) {
  if (!m_conn) return false;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  // The empty exchange name is the default exchange, which routes by queue name. Success means
  // that the message was sent, not that such a queue exists.
  return amqp_basic_publish(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_empty_bytes,
                            amqp_cstring_bytes(queue.c_str()), 0, 0, &props, bytes) == AMQP_STATUS_OK;
}

bool CAmqpTestClient::Consume(const std::string& queue) {
  if (!m_conn) return false;
  amqp_basic_consume(m_conn, static_cast<amqp_channel_t>(m_channel), amqp_cstring_bytes(queue.c_str()),
                     amqp_empty_bytes, 0, /*no_ack*/ 1, 0, amqp_empty_table);
  return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
}

bool CAmqpTestClient::Receive(Received& out, int timeoutMs) {
  if (!m_conn) return false;
  amqp_maybe_release_buffers(m_conn);
  amqp_envelope_t envelope{};
  // 1500 ms becomes 1 s and 500000 µs.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (amqp_consume_message(m_conn, &envelope, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
  out = ReceivedFrom(envelope.message, envelope.routing_key);
  amqp_destroy_envelope(&envelope);
  return true;
}

bool CAmqpTestClient::Get(const std::string& queue, Received& out) {
  if (!m_conn) return false;
  amqp_maybe_release_buffers(m_conn);
  amqp_rpc_reply_t reply = amqp_basic_get(m_conn, m_channel, amqp_cstring_bytes(queue.c_str()), 1);
  // An empty queue also gives a normal reply, but with another method id, so both tests are
  // needed.
  if (reply.reply_type != AMQP_RESPONSE_NORMAL || reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;
  auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
  // Copied before the next read, since the decoded reply lies in memory that the connection
  // manages.
  std::string routingKey(static_cast<const char*>(ok->routing_key.bytes), ok->routing_key.len);
  amqp_message_t message{};
  // The reply to basic.get is followed by the message's header and body, which must be read before
  // the channel is used again.
  if (amqp_read_message(m_conn, m_channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
  out = ReceivedFrom(message, amqp_cstring_bytes(routingKey.c_str()));
  amqp_destroy_message(&message);
  return true;
}

// ---- CBrokerAppGuard

CBrokerAppGuard::~CBrokerAppGuard() {
  if (m_stopped) StartApp();
}

bool CBrokerAppGuard::StopApp() {
  // Set before the command runs, so a stop that fails or times out half-way is still followed by a
  // start.
  m_stopped = true;
  return RunProgram({"rabbitmqctl", "-q", "stop_app"}, 60000) == 0;
}

bool CBrokerAppGuard::StartApp() {
  const bool ok = RunProgram({"rabbitmqctl", "-q", "start_app"}, 120000) == 0;
  // After a failed start the flag stays set, and the destructor tries once more.
  if (ok) m_stopped = false;
  return ok;
}

}  // namespace mqtest
