#include "tests/dataengine/opc/bridge_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/opcda/bridge_codec.h"

extern char** environ;

namespace {
constexpr int kStartTimeoutMs = 10'000;
constexpr int kControlTimeoutMs = 5'000;

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool CBridgeSim::Start(const std::filesystem::path& folder, const std::string& name, const Json::Value& config,
                       const std::string& host, int port) {
  const std::filesystem::path configPath = folder / (name + ".json");
  {
    std::ofstream out(configPath);
    out << Json::writeString(Json::StreamWriterBuilder(), config);
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    m_error = "pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const std::string script = std::string(QOR_PEERS_DIR) + "/opcda_bridge_sim.py";
  const std::string portText = std::to_string(port);
  const std::string configText = configPath.string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--host", host.c_str(), "--port", portText.c_str(),
                        "--config", configText.c_str(), nullptr};
  const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    m_pid = -1;
    m_error = "spawn failed";
    return false;
  }
  std::string line;
  char c = 0;
  pollfd p{pipeFds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, kStartTimeoutMs) == 1 && ::read(pipeFds[0], &c, 1) == 1) {
    line.push_back(c);
  }
  ::close(pipeFds[0]);
  if (line.rfind("PORT ", 0) != 0) {
    m_error = "no port reported: " + line;
    Stop();
    return false;
  }
  m_port = std::stoi(line.substr(5));
  m_host = host;
  return true;
}

void CBridgeSim::Stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

Json::Value CBridgeSim::Control(Json::Value request) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_port));
  ::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr);
  timeval tv{kControlTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Json::Value reply;
  request["op"] = "control";
  request["id"] = 1;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      SendAll(fd, opcda::EncodeFrame(Json::writeString(writer, request)))) {
    opcda::CFrameAssembler assembler(16u << 20);
    std::string frame;
    uint8_t buffer[4096];
    for (;;) {
      const auto result = assembler.Next(frame);
      if (result == opcda::CFrameAssembler::Result::kFrame) {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(frame.data(), frame.data() + frame.size(), &reply, &errors);
        break;
      }
      if (result == opcda::CFrameAssembler::Result::kError) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      assembler.Feed(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

Json::Value CBridgeSim::Calls(const std::string& method) const {
  Json::Value request;
  request["cmd"] = "log";
  const Json::Value log = Control(request);
  Json::Value out(Json::arrayValue);
  for (const auto& call : log["calls"]) {
    if (method.empty() || call["iface"].asString() + "." + call["method"].asString() == method) out.append(call);
  }
  return out;
}
