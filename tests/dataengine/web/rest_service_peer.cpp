#include "tests/dataengine/web/rest_service_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/http/http_connection.h"

extern char** environ;

bool RestServicePeer::Start(const std::string& user, const std::string& password) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string script = std::string(QOR_PEERS_DIR) + "/rest_subscription_service.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--user", user.c_str(), "--password",
                        password.c_str(), nullptr};
  const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    m_pid = -1;
    return false;
  }
  std::string line;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) == 1 && ::read(fds[0], &c, 1) == 1) {
    line.push_back(c);
  }
  ::close(fds[0]);
  if (line.rfind("PORT ", 0) != 0) {
    Stop();
    return false;
  }
  m_port = std::stoi(line.substr(5));
  return true;
}

void RestServicePeer::Stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

Json::Value RestServicePeer::Control(const std::string& what, const Json::Value& body) const {
  platform::http::Options timeouts;
  timeouts.receiveMs = 5000;
  platform::http::Connection connection("127.0.0.1", static_cast<uint16_t>(m_port), timeouts);
  const bool read = what == "state";
  const auto reply = connection.Exchange(read ? "GET" : "POST", "/_control/" + what, {"Content-Type: application/json"},
                                         read ? std::string() : Json::writeString(Json::StreamWriterBuilder(), body));
  Json::Value root;
  if (reply.failure != platform::http::Failure::kNone) return root;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &root, &errors);
  return root;
}
