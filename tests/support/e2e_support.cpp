/*
 * Gives end-to-end tests their surroundings: MySQL and Redis access, encrypted project files,
 * loopback connections, tool runs and a TCP forwarder. Server addresses and accounts come from
 * testenv::Servers(), and the port check, SendFrom and RefusedFrom all take their address from
 * DownloadBindAddress, so they agree on where the program listens. The project-file builder and
 * RunTool spawn a process, collect its output in a temporary file and read that after the process
 * has ended. The forwarder works on its own thread, which the other methods reach only through a
 * pipe and an atomic flag.
 */
#include "tests/support/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/test_env.h"

extern char** environ;

namespace e2e {

namespace {

// Makes an SQL text literal by doubling each single quote: it's becomes 'it''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The caller owns the context and must free it with redisFree. The connection attempt gives up
// after two seconds, and AUTH is sent only when a password is set.
redisContext* ConnectRedis() {
  const testenv::ServerSettings& s = testenv::Servers();
  timeval timeout{2, 0};
  redisContext* context = redisConnectWithTimeout(s.redisHost.c_str(), s.redisPort, timeout);
  // hiredis reports most failures in a context with err set, which still has to be freed; null
  // means there was not even a context.
  if (!context || context->err) {
    if (context) redisFree(context);
    return nullptr;
  }
  if (!s.redisPassword.empty()) {
    auto* reply = static_cast<redisReply*>(redisCommand(context, "AUTH %s", s.redisPassword.c_str()));
    const bool ok = reply && reply->type != REDIS_REPLY_ERROR;
    if (reply) freeReplyObject(reply);
    if (!ok) {
      redisFree(context);
      return nullptr;
    }
  }
  return context;
}

// Returns a connected socket that the caller closes, or -1 with nothing left open.
int LoopbackSocketFrom(const std::string& sourceAddress, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, so the kernel picks a free source port and only the address is fixed.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  ::inet_pton(AF_INET, DownloadBindAddress().c_str(), &target.sin_addr);
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CAdminSession::CAdminSession() {
  const testenv::ServerSettings& s = testenv::Servers();
  m_mysql = mysql_init(nullptr);
  if (!m_mysql) {
    ADD_FAILURE() << "mysql_init failed";
    return;
  }
  if (!mysql_real_connect(m_mysql, s.mysqlHost.c_str(), s.adminUser.c_str(), s.adminPassword.c_str(), nullptr,
                          static_cast<unsigned>(s.mysqlPort), nullptr, 0)) {
    ADD_FAILURE() << "MySQL is not reachable: " << mysql_error(m_mysql);
    mysql_close(m_mysql);
    // A null m_mysql marks the failed session; the methods and the destructor test it before they
    // use the handle.
    m_mysql = nullptr;
    return;
  }
  // Escape works by the connection's character set, so this also decides how texts are escaped.
  mysql_set_character_set(m_mysql, "utf8mb4");
}

CAdminSession::~CAdminSession() {
  if (m_mysql) mysql_close(m_mysql);
}

bool CAdminSession::Execute(const std::string& sql) {
  if (!m_mysql) return false;
  if (mysql_query(m_mysql, sql.c_str()) != 0) return false;
  // Drop any result so the session stays usable.
  if (MYSQL_RES* result = mysql_store_result(m_mysql)) mysql_free_result(result);
  return true;
}

// An SQL NULL gives an empty string, while nullopt stands for a failed query, a statement without
// a result set or a result without rows.
std::optional<std::string> CAdminSession::QueryValue(const std::string& sql) {
  if (!m_mysql || mysql_query(m_mysql, sql.c_str()) != 0) return std::nullopt;
  MYSQL_RES* result = mysql_store_result(m_mysql);
  if (!result) return std::nullopt;
  std::optional<std::string> value;
  if (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The length comes from the server's reply, so a value with zero bytes inside is kept whole.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    value = row[0] ? std::string(row[0], lengths[0]) : std::string();
  }
  mysql_free_result(result);
  return value;
}

std::string CAdminSession::Escape(const std::string& text) {
  if (!m_mysql) return text;
  // Escaping can double every byte and adds a final zero: a text of 3 bytes needs room for 7. The
  // call returns the length really used, to which the string is then cut.
  std::string out(text.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(m_mysql, out.data(), text.data(), text.size()));
  return out;
}

std::optional<std::string> RedisGet(const std::string& key) {
  redisContext* context = ConnectRedis();
  if (!context) return std::nullopt;
  std::optional<std::string> value;
  auto* reply = static_cast<redisReply*>(redisCommand(context, "GET %s", key.c_str()));
  // A missing key comes back as a nil reply, not as a string, and so leaves value empty.
  if (reply && reply->type == REDIS_REPLY_STRING) value = std::string(reply->str, reply->len);
  if (reply) freeReplyObject(reply);
  redisFree(context);
  return value;
}

// Turns each virtual point into a general one with the source type "vpoint" and hands over: an
// initial value "5" with the type "VT_I4" becomes Param1 = "5" and Param2 = "VT_I4".
void BuildProjectFile(const std::string& path, const std::string& key, const std::string& database,
                      const std::vector<VirtualPoint>& points, int port) {
  std::vector<ProjectPoint> projectPoints;
  for (const VirtualPoint& point : points) {
    projectPoints.push_back({point.name, "vpoint", {{1, point.initialValue}, {2, point.valueType}}});
  }
  BuildProjectFile(path, key, database, projectPoints, port);
}

// Collects the whole SQL text first, then lets sqlcipher run it against a new file. The ASSERT
// macros leave only this function, so a caller that must not go on after a failure has to check
// for it itself.
void BuildProjectFile(const std::string& path, const std::string& key, const std::string& database,
                      const std::vector<ProjectPoint>& points, int port) {
  std::ostringstream sql;
  sql << "CREATE TABLE project_config (ProjectID INTEGER, ProjectName TEXT, ScreenWidth INTEGER, "
         "ScreenHeight INTEGER, Version INTEGER, XupTime TEXT, HostIP TEXT, RealTimeDBName TEXT, DBName TEXT, "
         "UserName TEXT, Value1 INTEGER, Value2 INTEGER, Value3 INTEGER, ServerHost TEXT, port INTEGER);\n";
  sql << "INSERT INTO project_config VALUES (1, 'e2e', 1920, 1080, 1, '', '127.0.0.1', " << Quote(database) << ", "
      << Quote(database) << ", 'qorcore', 0, 0, 0, '127.0.0.1', " << (port > 0 ? port : testenv::Servers().mysqlPort)
      << ");\n";
  sql << "CREATE TABLE local_config (name TEXT, content TEXT);\n";
  sql << "CREATE TABLE list_point (id INTEGER, name TEXT, type INTEGER, SubType TEXT, high DOUBLE, "
         "highhigh DOUBLE, low DOUBLE, unit TEXT, ch_description TEXT, lowlow DOUBLE, R_W TEXT, "
         "Param28 TEXT, Param29 TEXT, Param30 TEXT";
  // Param1 to Param30 all exist, but not in number order. That does no harm, as the INSERT
  // statements below name their columns.
  for (int n = 1; n <= 10; ++n) sql << ", Param" << n << " TEXT";
  sql << ", SourceType TEXT, Param12 TEXT, Param13 TEXT, Param14 TEXT, Param15 TEXT, Param11 TEXT";
  for (int n = 16; n <= 27; ++n) sql << ", Param" << n << " TEXT";
  sql << ");\n";
  int id = 1;
  // One transaction: large point lists are written in one go.
  sql << "BEGIN;\n";
  for (const ProjectPoint& point : points) {
    sql << "INSERT INTO list_point (id, name, R_W, SourceType";
    // This loop and the one over the values walk the same ordered map, so names and values line
    // up: {1: "5", 2: "VT_I4"} gives ", Param1, Param2" and later ", '5', 'VT_I4'". Parameters
    // left out stay NULL.
    for (const auto& [number, value] : point.params) sql << ", Param" << number;
    sql << ") VALUES (" << id++ << ", " << Quote(point.name) << ", '" << point.readWrite << "', "
        << Quote(point.sourceType);
    for (const auto& [number, value] : point.params) sql << ", " << Quote(value);
    sql << ");\n";
  }
  sql << "COMMIT;\n";
  ::unlink(path.c_str());
  // The key travels in the script on standard input, never on the command line.
  const std::string scriptPath = path + ".sql";
  {
    // The enclosing block closes the stream, so the script is completely written before the tool
    // opens it.
    std::ofstream script(scriptPath, std::ios::binary | std::ios::trunc);
    // The key must come before any statement that touches the database, or sqlcipher would work
    // without it.
    script << "PRAGMA key=" << Quote(key) << ";\n" << sql.str();
  }
  const std::string outputPath = path + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, scriptPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const char* tool = "/usr/bin/sqlcipher";
  // argv needs a writable char pointer, which the const path cannot give.
  std::string target = path;
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>("-batch"), target.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "sqlcipher could not be started";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The output is read before both helper files are removed, and they are removed before the check
  // below, so a failed run leaves neither behind.
  const std::string output = ReadFileText(outputPath);
  ::unlink(scriptPath.c_str());
  ::unlink(outputPath.c_str());
  // Success takes exit status 0 and no output at all; anything the tool prints counts as a failure
  // and goes into the message.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.empty())
      << "sqlcipher failed on " << path << ": " << output;
}

ProgramServers SharedProgramServers() {
  const testenv::ServerSettings& s = testenv::Servers();
  // The values are matched by position, so their order must follow the fields of ProgramServers;
  // two swapped strings would still compile.
  return {s.brokerHost, s.brokerPort, s.brokerUser, s.brokerPassword, s.redisHost, s.redisPort, s.redisPassword};
}

std::string InstallSectionText(const std::string& projectKey) {
  return InstallSectionText(projectKey, SharedProgramServers());
}

std::string InstallSectionText(const std::string& projectKey, const ProgramServers& servers) {
  const testenv::ServerSettings& s = testenv::Servers();
  return "[install]\nadminuser=" + s.adminUser + "\nadminpassword=" + s.adminPassword + "\nprojectkey=" + projectKey +
         "\nbrokerhost=" + servers.brokerHost + "\nbrokerport=" + std::to_string(servers.brokerPort) +
         "\nbrokeruser=" + servers.brokerUser + "\nbrokerpassword=" + servers.brokerPassword +
         "\nredishost=" + servers.redisHost + "\nredisport=" + std::to_string(servers.redisPort) +
         "\nredispassword=" + servers.redisPassword + "\n";
}

// Tries to bind the port and lets go of it at once. The answer holds for that moment only, and a
// socket that cannot be created counts as not free.
bool TcpPortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of earlier tests waiting in TIME_WAIT do not count; a listener does.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to all local addresses collides with a listener on any one of them.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The address depends on the tag alone, so calls with the same tag agree on it.
std::string DownloadBindAddress() {
  const uint32_t tag = testenv::SingleTestTag();
  int third = static_cast<int>((tag >> 8) & 0xFF);
  int fourth = static_cast<int>(tag & 0xFF);
  // Keeps the last part within 1 to 254 by using higher bits of the tag. With the tag 0x00120300
  // the third part is 3 and the fourth would be 0, so it becomes 1 + 18 % 254 = 19: 127.34.3.19.
  if (fourth == 0 || fourth == 255) fourth = 1 + static_cast<int>((tag >> 16) % 254);
  return "127.34." + std::to_string(third) + "." + std::to_string(fourth);
}

// Binds just this test's address, so a listener on another loopback address with the same port
// does not matter, while one on all addresses does.
bool DownloadPortIsFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, DownloadBindAddress().c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(kDownloadPort));
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

std::string DownloadPortTakenMessage() {
  const std::string where = DownloadBindAddress() + ":" + std::to_string(kDownloadPort);
  return "TCP " + where + " is taken (see: ss -ltnp 'sport = :" + std::to_string(kDownloadPort) +
         "'); the program under test must listen there, so stop the other program first";
}

std::string PortTakenMessage(int port) {
  const std::string text = std::to_string(port);
  return "TCP port " + text + " is in use by another program (see: ss -ltnp 'sport = :" + text +
         "'); the program under test must listen there, so stop the other program first";
}

// True means the kernel took all the bytes, not that the peer read them. With empty bytes this
// only connects and closes.
bool SendFrom(const std::string& sourceAddress, int port, const std::string& bytes) {
  const int fd = LoopbackSocketFrom(sourceAddress, port);
  if (fd < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

bool RefusedFrom(const std::string& sourceAddress, int port, int timeoutMs) {
  const int fd = LoopbackSocketFrom(sourceAddress, port);
  if (fd < 0) return true;  // nobody takes the connection at all
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  if (::poll(&p, 1, timeoutMs) > 0) {
    char byte;
    // 0 is an orderly end and -1 an error such as a reset; both count as closed. A received byte,
    // or silence until the timeout, gives false.
    closed = ::recv(fd, &byte, 1, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

// Output goes to a temporary file rather than a pipe, so a tool that writes a lot cannot block
// while this function only waits for its end.
bool RunTool(const std::vector<std::string>& argv, std::string& output, int timeoutMs) {
  output.clear();
  char outputTemplate[] = "/tmp/qor_tool_XXXXXX";
  const int outputFd = ::mkstemp(outputTemplate);
  if (outputFd < 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  // posix_spawn wants writable char pointers; the copy supplies them and must outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputFd);
  bool exited = false;
  int status = 0;
  if (spawned == 0) {
    // Time is counted in sleeps of 20 ms, not read from a clock: a timeoutMs of 100 gives six
    // checks, at 0, 20, 40, 60, 80 and 100, and 0 still gives one.
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      ::usleep(20000);
    }
    // A tool that ran out of time is killed and reaped, so no zombie stays; exited remains false
    // and makes the result false.
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  // Read on failure and timeout too, so the caller can show what the tool wrote up to then.
  output = ReadFileText(outputTemplate);
  ::unlink(outputTemplate);
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The listener is ready before the constructor returns, so a program can connect to Port() at
// once. On failure the port stays 0 and no thread starts, which makes Cut() do nothing.
CTcpForwarder::CTcpForwarder(const std::string& targetHost, int targetPort, int listenPort)
    : m_targetHost(targetHost), m_targetPort(targetPort) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // Lets a new forwarder bind the port of a cut one while old connections still sit in TIME_WAIT.
  if (m_listen >= 0) ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(listenPort));
  socklen_t length = sizeof(address);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listen, 64) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the forwarder cannot listen";
    return;
  }
  // getsockname has replaced the requested port with the real one, which matters when listenPort
  // was 0.
  m_port = ntohs(address.sin_port);
  // Started last, since Run uses the listener, the pipe and the target from its first round.
  m_thread = std::thread([this] { Run(); });
}

CTcpForwarder::~CTcpForwarder() {
  // The thread polls the pipe, so it must have ended before the pipe is closed.
  Cut();
  for (int& fd : m_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void CTcpForwarder::Cut() {
  // Nothing to do when the thread never started or was already joined, so a second call does no
  // harm.
  if (!m_thread.joinable()) return;
  const char wake = 1;
  (void)!::write(m_wake[1], &wake, 1);
  // Run closes the sockets on its way out, so after the join the listener and all connections are
  // gone.
  m_thread.join();
}

// One thread serves all connections with poll and owns their sockets. A pair is entered twice:
// client 7 and target 8 give peers[7] = 8 and peers[8] = 7, so both directions use the same
// lookup.
void CTcpForwarder::Run() {
  // Each accepted connection and its connection to the target, both ways.
  std::map<int, int> peers;
  // Takes either end of a pair; the other end must be looked up before the entries go.
  const auto closePair = [&peers](int fd) {
    const int other = peers[fd];
    peers.erase(fd);
    peers.erase(other);
    ::close(fd);
    ::close(other);
  };
  // Connections accepted in black-hole mode: held open, never read.
  std::vector<int> held;
  std::vector<char> buffer(65536);
  for (;;) {
    // Built anew each round, as connections come and go. Places 0 and 1 are fixed; forwarded
    // connections start at 2.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
    // In black-hole mode the pairs are left out: their unread bytes would make poll return at
    // once, over and over.
    if (!m_blackHole) {
      for (const auto& [fd, other] : peers) fds.push_back({fd, POLLIN, 0});
    }
    // The limit of one second lets the loop notice a changed m_blackHole even when no socket has
    // anything to report.
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && m_blackHole) {
        // Stays held until the forwarder ends, even after black-hole mode is turned off.
        held.push_back(client);
      } else if (client >= 0) {
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_targetPort));
        ::inet_pton(AF_INET, m_targetHost.c_str(), &address.sin_addr);
        // If the target cannot be reached, the client sees its connection accepted and then
        // closed.
        if (target >= 0 && ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
          peers[client] = target;
          peers[target] = client;
        } else {
          ::close(client);
          if (target >= 0) ::close(target);
        }
      }
    }
    // The flag is read again because it may have been set during the poll.
    for (size_t i = 2; i < fds.size() && !m_blackHole; ++i) {
      // An earlier step of this loop may have closed the pair. Without the count test, peers[...]
      // would add an entry for a closed descriptor.
      if (fds[i].revents == 0 || peers.count(fds[i].fd) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      // Blocking sends: the peers are local servers and programs that read what they asked for.
      if (n <= 0 || ::send(peers[fds[i].fd], buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        // The end of one direction closes both sockets; a half-closed connection is not kept up.
        closePair(fds[i].fd);
      }
    }
  }
  while (!peers.empty()) closePair(peers.begin()->first);
  for (const int fd : held) ::close(fd);
  ::close(m_listen);
  m_listen = -1;
}

}  // namespace e2e

