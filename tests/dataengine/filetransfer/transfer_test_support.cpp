#include "tests/dataengine/filetransfer/transfer_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace transfertest {

void ProgramFolderTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("filetransfer_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  m_folder = testenv::ScratchDir(name);
  platform::files::SetProgramFolderForTesting(m_folder.string());
  settings::ReloadInstallSettings();
  platform::console::SetEnabled(false);
}

void ProgramFolderTest::TearDown() {
  platform::console::SetEnabled(true);
  platform::files::SetProgramFolderForTesting("");
  settings::ReloadInstallSettings();
}

void RecordingOwner::WriteLog(const std::wstring& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_logs.push_back(text);
}

bool RecordingOwner::WriteUnit01(const std::wstring& key, const std::wstring& value) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_keys.emplace_back(key, value);
  return true;
}

std::vector<std::wstring> RecordingOwner::Logs() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_logs;
}

std::vector<std::pair<std::wstring, std::wstring>> RecordingOwner::Keys() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_keys;
}

bool RecordingOwner::Logged(const std::wstring& part) const {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const std::wstring& line : m_logs) {
    if (line.find(part) != std::wstring::npos) return true;
  }
  return false;
}

void MakeProjectFile(const fs::path& path, const std::string& key, int pointCount, int padBytes) {
  std::ostringstream script;
  if (!key.empty()) script << "PRAGMA key='" << key << "';\n";
  script << "CREATE TABLE list_point (id INTEGER PRIMARY KEY, name TEXT, SourceType TEXT);\n";
  for (int i = 1; i <= pointCount; ++i) {
    script << "INSERT INTO list_point (id, name, SourceType) VALUES (" << i << ", 'point" << i << "', 'vpoint');\n";
  }
  if (padBytes > 0) script << "CREATE TABLE pad (b BLOB);\nINSERT INTO pad VALUES (randomblob(" << padBytes << "));\n";
  const fs::path scriptPath = path.string() + ".sql";
  WriteFile(scriptPath, script.str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, scriptPath.c_str(), O_RDONLY, 0);
  const char* tool = "/usr/bin/sqlcipher";
  const std::string target = path.string();
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>("-batch"), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "sqlcipher could not be started";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlcipher failed on " << target;
  fs::remove(scriptPath);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendToLoopback(int port, const std::string& bytes) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return close(fd) == 0;
}

bool WaitPeerClosed(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

OneShotReceiver::OneShotReceiver() {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t length = sizeof(sa);
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(m_listen, 1) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    ADD_FAILURE() << "test receiver cannot listen";
    return;
  }
  m_port = ntohs(sa.sin_port);
}

OneShotReceiver::~OneShotReceiver() { CloseSocket(m_listen); }

bool OneShotReceiver::Receive(int timeoutMs, std::string& bytes) {
  pollfd p{m_listen, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  const int fd = accept(m_listen, nullptr, nullptr);
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    pollfd r{fd, POLLIN, 0};
    if (poll(&r, 1, timeoutMs) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

bool OneShotReceiver::ConnectionPending() {
  pollfd p{m_listen, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace transfertest
