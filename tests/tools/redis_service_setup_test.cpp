// RedisServiceSetup, copied beside its qorcore.ini, with a fake systemctl first on PATH; and the
// unit it writes, run with Debian's redis-server.
#include "tools/redis_service_setup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace service = platform::service;

constexpr char kPassword[] = "pa ss\"w\\rd";
constexpr int kRunTimeoutMs = 30000;
constexpr char kQueryPrefix[] = "--no-pager\t--no-ask-password\t";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The words of an ExecStart line as systemd reads them: double-quoted words with C escapes, "$$"
// and "%%" standing for "$" and "%".
std::vector<std::string> ExecWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    if (line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        else if ((line[at] == '$' || line[at] == '%') && at + 1 < line.size() && line[at + 1] == line[at]) ++at;
        word += line[at];
      }
      ++at;
    } else {
      while (at < line.size() && line[at] != ' ') word += line[at++];
    }
    words.push_back(word);
  }
  return words;
}

class RedisServiceSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = testenv::ScratchDir("redis_setup");
    m_program = m_folder / "prog" / "RedisServiceSetup";
    fs::create_directories(m_folder / "prog");
    fs::create_directories(m_folder / "bin");
    fs::create_directories(m_folder / "fake");
    fs::create_directories(m_folder / "units");
    fs::copy_file(QOR_REDIS_SETUP_BINARY, m_program);
    fs::create_symlink(std::string(QOR_PEERS_DIR) + "/fake_systemctl.sh", m_folder / "bin" / "systemctl");
    m_port = FreePort();
    WriteIni("1");
    MakeBase(m_folder / "base");
  }

  void WriteIni(const std::string& systemd) {
    WriteText(m_folder / "prog" / "qorcore.ini",
              "[service]\nsystemd=" + systemd + "\nunitfolder=" + (m_folder / "units").string() +
                  "\n[install]\nredisport=" + std::to_string(m_port) + "\nredispassword='" + kPassword + "'\n");
  }
  static void MakeBase(const fs::path& base) {
    fs::create_directories(base / "Redis");
    fs::create_symlink("/usr/bin/redis-server", base / "Redis" / "redis-server");
  }
  void SetState(const std::string& state) { WriteText(m_folder / "fake" / "state", state + "\n"); }

  // Runs the copy in m_folder with the fake systemctl first on PATH; returns its standard output.
  std::string Run(const std::vector<std::string>& arguments) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = {"/usr/bin/env", "-C", m_folder.string(),
                                     "PATH=" + (m_folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                                     "FAKE_SYSTEMCTL_DIR=" + (m_folder / "fake").string(), m_program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const service::CommandResult result = service::RunProgram(argv, kRunTimeoutMs);
    EXPECT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
  }
  // The fake's runs that change something (queries left out), each as its tab-joined arguments.
  std::vector<std::string> Changes() {
    std::vector<std::string> changes;
    std::istringstream in(ReadText(m_folder / "fake" / "calls"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("is-enabled") != std::string::npos || line.find("is-active") != std::string::npos) continue;
      changes.push_back(line);
    }
    return changes;
  }
  std::string UnitLine(const std::string& key) {
    std::istringstream in(ReadText(m_folder / "units" / "redis.service"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::string();
  }

  fs::path m_folder;
  fs::path m_program;
  int m_port = 0;
};

std::string Change(const std::string& verb, bool unit = true) {
  return kQueryPrefix + verb + "\t" + (unit ? "--\tredis.service\t" : "");
}

TEST_F(RedisServiceSetupTest, InstallsWhenAbsent) {
  const std::string output = Run({"install", (m_folder / "base").string()});
  EXPECT_EQ(output,
            "[Redis] 检查是否已安装服务\n[Redis] 安装开始\n[Redis] 安装完成\n[Redis] 服务启动开始\n"
            "[Redis] 服务启动完成\n[Redis] 服务全部安装完成");
  EXPECT_EQ(Changes(), (std::vector<std::string>{Change("daemon-reload", false), Change("enable"), Change("start")}));
  const std::string redis = (m_folder / "base").string() + "/Redis/";
  EXPECT_EQ(UnitLine("ExecStart"),
            "\"" + redis + "redis-server\" \"" + redis + "redis.windows.conf\" \"--daemonize\" \"no\"");
  EXPECT_EQ(ReadText(redis + "redis.windows.conf"),
            "bind 127.0.0.1\nport " + std::to_string(m_port) + "\nprotected-mode yes\ndir \"" + redis +
                "\"\nrequirepass \"pa ss\\\"w\\\\rd\"\n");
  struct stat info {};
  ASSERT_EQ(::stat((redis + "redis.windows.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(output.find("pa ss"), std::string::npos);
  EXPECT_EQ(ReadText(m_folder / "fake" / "calls").find("pa ss"), std::string::npos);

  // An existing configuration is kept; a relative base is taken from the current folder.
  WriteText(redis + "redis.windows.conf", "port 1\n");
  SetState("absent");
  Run({"install", "base"});
  EXPECT_EQ(ReadText(redis + "redis.windows.conf"), "port 1\n");
  EXPECT_EQ(ExecWords(UnitLine("ExecStart")).at(0), redis + "redis-server");
}

TEST_F(RedisServiceSetupTest, InstalledServiceIsStartedWhenNotRunning) {
  const std::string head = "[Redis] 检查是否已安装服务\n[Redis] 服务存在\n";
  SetState("running");
  EXPECT_EQ(Run({"install", (m_folder / "base").string()}), head);
  EXPECT_TRUE(Changes().empty());

  SetState("stopped");
  EXPECT_EQ(Run({"install", (m_folder / "base").string()}),
            head + "[Redis] 未启动\n[Redis] 开始启动redis\n[Redis] 启动完成\n");
  EXPECT_EQ(Changes(), std::vector<std::string>{Change("start")});
  EXPECT_FALSE(fs::exists(m_folder / "units" / "redis.service"));
}

TEST_F(RedisServiceSetupTest, StoppingServiceIsStartedAfterTheWait) {
  SetState("stopping");
  const std::string fake = (m_folder / "fake").string();
  // The fake systemctl reached through env, so that the test process keeps its own environment.
  class EnvRunner final : public service::ICommandRunner {
   public:
    explicit EnvRunner(std::string dir) : m_dir(std::move(dir)) {}
    service::CommandResult Run(const std::vector<std::string>& argv, int timeoutMs) override {
      std::vector<std::string> all = {"/usr/bin/env", "FAKE_SYSTEMCTL_DIR=" + m_dir,
                                      std::string(QOR_PEERS_DIR) + "/fake_systemctl.sh"};
      all.insert(all.end(), argv.begin() + 1, argv.end());
      return service::RunProgram(all, timeoutMs);
    }

   private:
    std::string m_dir;
  };
  std::string output;
  std::vector<int> pauses;
  tools::RedisSetupEnvironment environment;
  environment.iniPath = (m_folder / "prog" / "qorcore.ini").string();
  environment.workingFolder = m_folder.string();
  environment.runner = std::make_shared<EnvRunner>(fake);
  environment.pause = [&](int ms) {
    pauses.push_back(ms);
    EXPECT_TRUE(Changes().empty());  // nothing started before the wait
  };
  environment.print = [&](std::string_view text) { output += text; };
  EXPECT_EQ(tools::RunRedisServiceSetup({"install", "base"}, environment), 0);
  EXPECT_EQ(output,
            "[Redis] 检查是否已安装服务\n[Redis] 服务存在\n[Redis] 发现服务正在停止，等待一秒\n"
            "[Redis] 开始启动redis\n[Redis] 启动完成\n");
  EXPECT_EQ(pauses, std::vector<int>{1000});
  EXPECT_EQ(Changes(), std::vector<std::string>{Change("start")});
}

TEST_F(RedisServiceSetupTest, Uninstalls) {
  Run({"install", (m_folder / "base").string()});
  ASSERT_TRUE(fs::exists(m_folder / "units" / "redis.service"));
  fs::remove(m_folder / "fake" / "calls");
  EXPECT_EQ(Run({"uninstall", (m_folder / "base").string()}), "[Redis] 检查是否已安装服务\n[Redis] 服务全部卸载完成");
  EXPECT_EQ(Changes(), (std::vector<std::string>{Change("stop"), Change("disable"), Change("daemon-reload", false)}));
  EXPECT_FALSE(fs::exists(m_folder / "units" / "redis.service"));
  // The configuration stays.
  EXPECT_TRUE(fs::exists(m_folder / "base" / "Redis" / "redis.windows.conf"));

  fs::remove(m_folder / "fake" / "calls");
  EXPECT_EQ(Run({"uninstall", (m_folder / "base").string()}), "[Redis] 检查是否已安装服务\n[Redis] 服务不存在无需卸载");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(RedisServiceSetupTest, FailuresAreReportedAndNothingClaimsSuccess) {
  // No server program: nothing is written, and the start cannot find a unit.
  fs::remove(m_folder / "base" / "Redis" / "redis-server");
  const std::string output = Run({"install", (m_folder / "base").string()});
  EXPECT_EQ(output, "[Redis] 检查是否已安装服务\n[Redis] 安装开始\n[Redis] ERROR: install: " +
                        (m_folder / "base").string() +
                        "/Redis/redis-server is missing or not executable\n[Redis] 服务启动开始\n"
                        "[Redis] ERROR: start: systemd does not know redis.service\n");
  EXPECT_FALSE(fs::exists(m_folder / "units" / "redis.service"));
  EXPECT_FALSE(fs::exists(m_folder / "base" / "Redis" / "redis.windows.conf"));
  EXPECT_TRUE(Changes().empty());

  // A refused start.
  MakeBase(m_folder / "base2");
  WriteText(m_folder / "fake" / "fail", "start\n");
  EXPECT_EQ(Run({"install", (m_folder / "base2").string()}),
            "[Redis] 检查是否已安装服务\n[Redis] 安装开始\n[Redis] 安装完成\n[Redis] 服务启动开始\n"
            "[Redis] ERROR: start: systemctl start redis.service exited with 1\n");
}

TEST_F(RedisServiceSetupTest, ArgumentsAndSystemdSwitch) {
  EXPECT_EQ(Run({"Install", (m_folder / "base").string()}), "");
  EXPECT_EQ(Run({"install"}), "参数数量不对\n");
  EXPECT_EQ(Run({}), "参数数量不对\n");
  EXPECT_FALSE(fs::exists(m_folder / "fake" / "calls"));

  WriteIni("0");
  for (const char* action : {"install", "uninstall"}) {
    const std::string output = Run({action, (m_folder / "base").string()});
    EXPECT_EQ(output.rfind("[Redis] ERROR: systemd: ", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
  EXPECT_FALSE(fs::exists(m_folder / "fake" / "calls"));
}

// Starts the program with its arguments, output to a file; stopped by PID.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

TEST_F(RedisServiceSetupTest, UnitRunsRedisFromAnAwkwardFolder) {
  const fs::path base = m_folder / "a b;$(touch x)%p";
  MakeBase(base);
  Run({"install", base.string()});
  const std::string exec = UnitLine("ExecStart");
  const std::string redis = base.string() + "/Redis/";
  EXPECT_NE(exec.find("a b;$$(touch x)%%p/Redis/redis-server\""), std::string::npos) << exec;
  const std::vector<std::string> words = ExecWords(exec);
  ASSERT_EQ(words, (std::vector<std::string>{redis + "redis-server", redis + "redis.windows.conf", "--daemonize", "no"}));

  ChildProcess server(words, (m_folder / "redis.out").string());
  ASSERT_TRUE(server.Started());
  const std::string port = std::to_string(m_port);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    answer = service::RunProgram({"redis-cli", "-h", "127.0.0.1", "-p", port, "ping"}, 5000).output;
    if (answer.find("NOAUTH") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(answer.find("NOAUTH"), std::string::npos) << answer << ReadText(m_folder / "redis.out");
  EXPECT_EQ(service::RunProgram({"redis-cli", "-h", "127.0.0.1", "-p", port, "-a", kPassword, "--no-auth-warning",
                                 "ping"},
                                5000)
                .output,
            "PONG\n");
  EXPECT_FALSE(fs::exists(m_folder / "x"));
}

}  // namespace
