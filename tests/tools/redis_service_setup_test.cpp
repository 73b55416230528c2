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

#include <grp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The unit the tool wrote before the server ran under an account of its own, for the Redis
// folder redis (ending in "/").
std::string EarlierUnit(const std::string& redis) {
  return "[Unit]\nDescription=Redis server\nAfter=network.target\n\n[Service]\nType=simple\nExecStart=\"" + redis +
         "redis-server\" \"" + redis +
         "redis.windows.conf\" \"--daemonize\" \"no\"\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
}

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

// Accounts of a pretend machine: nothing here reaches the real account database.
class FakeAccounts final : public tools::IServiceAccounts {
 public:
  std::optional<unsigned> FindUser(const std::string& name) override { return Find(users, name); }
  std::optional<unsigned> FindGroup(const std::string& name) override { return Find(groups, name); }
  bool CreateGroup(const std::string& name, std::string& reason) override {
    if (refuse) {
      reason = "groupadd exited with 10";
      return false;
    }
    groups[name] = m_next++;
    created.push_back("group " + name);
    return true;
  }
  bool CreateUser(const std::string& name, const std::string& group, const std::string& home,
                  std::string& reason) override {
    if (refuse) {
      reason = "useradd exited with 1";
      return false;
    }
    users[name] = m_next++;
    created.push_back("user " + name + " of " + group + " at " + home);
    return true;
  }

  std::map<std::string, unsigned> users;
  std::map<std::string, unsigned> groups;
  std::vector<std::string> created;
  bool refuse = false;

 private:
  static std::optional<unsigned> Find(const std::map<std::string, unsigned>& names, const std::string& name) {
    const auto found = names.find(name);
    return found == names.end() ? std::nullopt : std::optional<unsigned>(found->second);
  }
  unsigned m_next = 4301;
};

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

  // The program itself runs as nobody:nogroup, accounts every Debian machine has, so that no run
  // of the real program creates one.
  void WriteIni(const std::string& systemd, const std::string& service = "user=nobody\ngroup=nogroup\n") {
    WriteText(m_folder / "prog" / "qorcore.ini",
              "[service]\nsystemd=" + systemd + "\nunitfolder=" + (m_folder / "units").string() + "\n" + service +
                  "[install]\nredisport=" + std::to_string(m_port) + "\nredispassword='" + kPassword + "'\n");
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
  // Runs the setup in this process with the fake systemctl and the given accounts; returns what it
  // printed.
  std::string RunHere(const std::vector<std::string>& arguments, std::shared_ptr<tools::IServiceAccounts> accounts,
                      std::function<void(int)> pause = [](int) {}) {
    std::string output;
    tools::RedisSetupEnvironment environment;
    environment.iniPath = (m_folder / "prog" / "qorcore.ini").string();
    environment.workingFolder = m_folder.string();
    environment.runner = std::make_shared<EnvRunner>((m_folder / "fake").string());
    environment.accounts = std::move(accounts);
    environment.pause = std::move(pause);
    environment.print = [&](std::string_view text) { output += text; };
    EXPECT_EQ(tools::RunRedisServiceSetup(arguments, environment), 0);
    return output;
  }
  // The lines of the unit's [Service] section.
  std::vector<std::string> ServiceSection() {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(m_folder / "units" / "redis.service"));
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() == '[') inside = line == "[Service]";
      else if (inside && !line.empty()) lines.push_back(line);
    }
    return lines;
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
            "\"" + redis + "redis-server\" \"" + redis + "redis.windows.conf\" \"--daemonize\" \"no\" \"--dir\" \"" +
                redis + "data/\"");
  EXPECT_EQ(ReadText(redis + "redis.windows.conf"),
            "bind 127.0.0.1\nport " + std::to_string(m_port) + "\nprotected-mode yes\ndir \"" + redis +
                "data/\"\nrequirepass \"pa ss\\\"w\\\\rd\"\n");
  // The configuration is read by the account's group; the dumps go to the account's own folder.
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat((redis + "redis.windows.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_gid, nogroup->gr_gid);
  ASSERT_EQ(::stat((redis + "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(info.st_gid, nogroup->gr_gid);
  EXPECT_EQ(UnitLine("User"), "nobody");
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
  std::vector<int> pauses;
  const std::string output = RunHere({"install", "base"}, std::make_shared<FakeAccounts>(), [&](int ms) {
    pauses.push_back(ms);
    EXPECT_TRUE(Changes().empty());  // nothing started before the wait
  });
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

// The server never runs as root: a named account (created when missing) or a transient one, in
// the Redis folder, without new privileges, with the system read-only and a private /tmp.
TEST_F(RedisServiceSetupTest, UnitRunsAsAnUnprivilegedAccount) {
  const std::string redis = (m_folder / "base").string() + "/Redis/";
  const std::string config = redis + "redis.windows.conf";
  const std::vector<std::string> hardening = {"WorkingDirectory=" + redis, "NoNewPrivileges=yes"};
  const struct {
    const char* name;
    std::string service;  // lines of [service]
    std::vector<std::string> created;
    std::vector<std::string> lines;  // of [Service] after ExecStart and Restart
    std::vector<std::string> exec;
  } cases[] = {
      {"default account, created",
       "",
       {"group redis", "user redis of redis at " + redis},
       {"User=redis", "Group=redis", "WorkingDirectory=" + redis, "NoNewPrivileges=yes", "ProtectSystem=full",
        "PrivateTmp=yes"},
       {redis + "redis-server", config, "--daemonize", "no", "--dir", redis + "data/"}},
      {"account of the site, present",
       "user=kvstore\ngroup=site\n",
       {},
       {"User=kvstore", "Group=site", "WorkingDirectory=" + redis, "NoNewPrivileges=yes", "ProtectSystem=full",
        "PrivateTmp=yes"},
       {redis + "redis-server", config, "--daemonize", "no", "--dir", redis + "data/"}},
      {"transient account",
       "dynamicuser=1\nstatedirectory=site-redis\n",
       {},
       {"DynamicUser=yes", "StateDirectory=site-redis", "LoadCredential=redis.conf:" + config,
        "WorkingDirectory=" + redis, "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes"},
       {redis + "redis-server", "/run/credentials/redis.service/redis.conf", "--daemonize", "no", "--dir",
        "/var/lib/site-redis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_folder / "units");
    fs::create_directories(m_folder / "units");
    fs::remove_all(m_folder / "base" / "Redis" / "data");
    fs::remove(config);
    fs::remove(m_folder / "fake" / "calls");
    SetState("absent");
    WriteIni("1", c.service);
    auto accounts = std::make_shared<FakeAccounts>();
    accounts->users = {{"kvstore", 4101}};
    accounts->groups = {{"site", 4102}};
    const std::string output = RunHere({"install", "base"}, accounts);
    EXPECT_NE(output.find("[Redis] 服务全部安装完成"), std::string::npos) << output;
    EXPECT_EQ(accounts->created, c.created);
    std::vector<std::string> expected = {"Type=simple", "ExecStart=" + UnitLine("ExecStart"), "Restart=on-failure"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(ServiceSection(), expected);
    EXPECT_EQ(ExecWords(UnitLine("ExecStart")), c.exec);
    EXPECT_EQ(ReadText(m_folder / "units" / "redis.service").rfind("# ", 0), 0u) << "the marker comes first";

    struct stat info {};
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    if (c.service.find("dynamicuser") != std::string::npos) {
      EXPECT_EQ(info.st_mode & 0777, 0600u) << "systemd hands it over";
      EXPECT_FALSE(fs::exists(m_folder / "base" / "Redis" / "data"));
      continue;
    }
    const unsigned uid = *accounts->FindUser(c.service.empty() ? "redis" : "kvstore");
    const unsigned gid = *accounts->FindGroup(c.service.empty() ? "redis" : "site");
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_gid, gid);
    ASSERT_EQ(::stat((redis + "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_gid, gid);
  }
}

// An account that cannot be had, or a program that someone else could swap: one error line, no
// file written, no systemctl run, no start.
TEST_F(RedisServiceSetupTest, UnsafeInstallsAreRefused) {
  const fs::path base = m_folder / "base";
  const std::string redis = base.string() + "/Redis/";
  const std::string head = "[Redis] 检查是否已安装服务\n[Redis] 安装开始\n[Redis] ERROR: install: ";
  auto refusedLine = [&](const std::string& path) {
    return head + path + " can be changed by others than root, and the service would run " + redis +
           "redis-server from it; nothing was installed\n";
  };
  auto check = [&](const std::string& output, const std::string& expected) {
    EXPECT_EQ(output, expected);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;
    EXPECT_FALSE(fs::exists(m_folder / "units" / "redis.service"));
    EXPECT_FALSE(fs::exists(redis + "redis.windows.conf"));
    EXPECT_FALSE(fs::exists(redis + "data"));
    EXPECT_TRUE(Changes().empty());
  };

  const struct {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string path;  // the one named
  } writable[] = {
      {"Redis folder writable by all", [&] { fs::permissions(redis, fs::perms::others_write, fs::perm_options::add); },
       [&] { fs::permissions(redis, fs::perms::others_write, fs::perm_options::remove); }, base.string() + "/Redis"},
      {"base folder writable by a group",
       [&] {
         ASSERT_EQ(::chown(base.c_str(), -1, 4321), 0);
         fs::permissions(base, fs::perms::group_write, fs::perm_options::add);
       },
       [&] {
         ASSERT_EQ(::chown(base.c_str(), -1, 0), 0);
         fs::permissions(base, fs::perms::group_write, fs::perm_options::remove);
       },
       base.string()},
      {"program owned by someone else",
       [&] {
         fs::remove(redis + "redis-server");
         WriteText(redis + "redis-server", "#!/bin/sh\n");
         fs::permissions(redis + "redis-server", fs::perms::owner_exec, fs::perm_options::add);
         ASSERT_EQ(::chown((redis + "redis-server").c_str(), 4321, 0), 0);
       },
       [&] {
         fs::remove(redis + "redis-server");
         fs::create_symlink("/usr/bin/redis-server", redis + "redis-server");
       },
       redis + "redis-server"},
      {"link to a program in a folder writable by all",
       [&] {
         fs::create_directories(m_folder / "open");
         fs::copy_file("/usr/bin/redis-server", m_folder / "open" / "redis-server");
         fs::permissions(m_folder / "open", fs::perms::others_write, fs::perm_options::add);
         fs::remove(redis + "redis-server");
         fs::create_symlink(m_folder / "open" / "redis-server", redis + "redis-server");
       },
       [&] {
         fs::remove(redis + "redis-server");
         fs::create_symlink("/usr/bin/redis-server", redis + "redis-server");
       },
       (m_folder / "open").string()},
  };
  for (const auto& c : writable) {
    SCOPED_TRACE(c.name);
    c.arrange();
    check(Run({"install", base.string()}), refusedLine(c.path));
    c.undo();
  }

  // A world-writable folder with the sticky bit (as /tmp) keeps others off root's entries.
  fs::permissions(m_folder, fs::perms::others_all | fs::perms::sticky_bit, fs::perm_options::add);
  EXPECT_NE(Run({"install", base.string()}).find("[Redis] 服务全部安装完成"), std::string::npos);
  fs::permissions(m_folder, fs::perms::others_all | fs::perms::sticky_bit, fs::perm_options::remove);
  fs::remove(m_folder / "units" / "redis.service");
  fs::remove_all(redis + "data");
  fs::remove(redis + "redis.windows.conf");
  fs::remove(m_folder / "fake" / "calls");
  SetState("absent");

  // Accounts: one that cannot be created, and names useradd would not take.
  WriteIni("1", "");
  auto accounts = std::make_shared<FakeAccounts>();
  accounts->refuse = true;
  check(RunHere({"install", "base"}, accounts),
        head + "the group redis is missing and cannot be created (groupadd exited with 10); nothing was installed\n");
  accounts->groups["redis"] = 4400;
  check(RunHere({"install", "base"}, accounts),
        head + "the account redis is missing and cannot be created (useradd exited with 1); nothing was installed\n");
  for (const char* name : {"Root Shell", "-x", "../etc"}) {
    WriteIni("1", std::string("user=") + name + "\n");
    check(RunHere({"install", "base"}, std::make_shared<FakeAccounts>()),
          head + "\"" + name + "\" in [service] of qorcore.ini is no usable account name; nothing was installed\n");
  }
}

// Debian's own redis-server unit answers to "redis" through its alias: uninstall leaves it alone.
TEST_F(RedisServiceSetupTest, UninstallLeavesAForeignUnitAlone) {
  const std::string notOurs = "[Redis] 检查是否已安装服务\n[Redis] the service redis on this machine is not ours (" +
                              (m_folder / "units").string() +
                              "/redis.service was not written by RedisServiceSetup); it is left alone";
  const std::string packageUnit = "[Unit]\nDescription=Advanced key-value store\n[Service]\nExecStart=/usr/bin/redis-server\n";
  WriteText(m_folder / "package-redis-server.service", packageUnit);
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"alias to the package's unit",
       [&] { fs::create_symlink(m_folder / "package-redis-server.service", m_folder / "units" / "redis.service"); }},
      {"unit file of someone else", [&] { WriteText(m_folder / "units" / "redis.service", packageUnit); }},
      {"unit of the earlier tool for another folder",
       [&] { WriteText(m_folder / "units" / "redis.service", EarlierUnit("/opt/other/Redis/")); }},
      {"unit of the earlier tool changed by hand",
       [&] {
         WriteText(m_folder / "units" / "redis.service",
                   EarlierUnit((m_folder / "base").string() + "/Redis/") + "Environment=A=1\n");
       }},
      {"no unit file in the folder", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_folder / "units" / "redis.service");
    fs::remove(m_folder / "fake" / "calls");
    c.arrange();
    SetState("running");
    EXPECT_EQ(Run({"uninstall", (m_folder / "base").string()}), notOurs);
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(ReadText(m_folder / "package-redis-server.service"), packageUnit);
    EXPECT_EQ(fs::exists(fs::symlink_status(m_folder / "units" / "redis.service")), std::string(c.name) != "no unit file in the folder");
  }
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
  ASSERT_EQ(words, (std::vector<std::string>{redis + "redis-server", redis + "redis.windows.conf", "--daemonize", "no",
                                              "--dir", redis + "data/"}));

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

// A site the earlier tool installed: its unit (the server as root) is recognised and removed, and
// the install that follows keeps the configuration, whose dir is the root-only Redis folder, yet
// the server under its account writes its dumps to its own folder.
TEST_F(RedisServiceSetupTest, UpgradesASiteOfTheEarlierVersion) {
  const fs::path base = m_folder / "base";
  const std::string redis = base.string() + "/Redis/";
  const std::string config = redis + "redis.windows.conf";
  const std::string earlierConfig = "bind 127.0.0.1\nport " + std::to_string(m_port) + "\nprotected-mode yes\ndir \"" +
                                    redis + "\"\nrequirepass \"pa ss\\\"w\\\\rd\"\n";
  WriteText(config, earlierConfig);
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  WriteText(m_folder / "units" / "redis.service", EarlierUnit(redis));
  SetState("running");

  const std::string hint = "[Redis] " + (m_folder / "units").string() +
                           "/redis.service was written by an earlier RedisServiceSetup and runs the server as root; "
                           "uninstall and install again to run it under its own account\n";
  EXPECT_EQ(Run({"install", base.string()}), "[Redis] 检查是否已安装服务\n[Redis] 服务存在\n" + hint);
  EXPECT_TRUE(Changes().empty());

  EXPECT_EQ(Run({"uninstall", base.string()}), "[Redis] 检查是否已安装服务\n[Redis] 服务全部卸载完成");
  EXPECT_EQ(Changes(), (std::vector<std::string>{Change("stop"), Change("disable"), Change("daemon-reload", false)}));
  EXPECT_FALSE(fs::exists(m_folder / "units" / "redis.service"));

  fs::remove(m_folder / "fake" / "calls");
  EXPECT_NE(Run({"install", base.string()}).find("[Redis] 服务全部安装完成"), std::string::npos);
  EXPECT_EQ(ReadText(config), earlierConfig);
  EXPECT_EQ(UnitLine("User"), "nobody");
  const std::vector<std::string> words = ExecWords(UnitLine("ExecStart"));
  ASSERT_EQ(words, (std::vector<std::string>{redis + "redis-server", config, "--daemonize", "no", "--dir",
                                              redis + "data/"}));

  // The server as the unit runs it: as nobody:nogroup, the Redis folder root's.
  ASSERT_EQ(::chmod(redis.c_str(), 0755), 0);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess server(argv, (m_folder / "redis.out").string());
  ASSERT_TRUE(server.Started());
  const std::string port = std::to_string(m_port);
  auto command = [&](const std::vector<std::string>& words) {
    std::vector<std::string> cli = {"redis-cli", "-h", "127.0.0.1", "-p", port, "-a", kPassword, "--no-auth-warning"};
    cli.insert(cli.end(), words.begin(), words.end());
    return service::RunProgram(cli, 5000).output;
  };
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && answer != "PONG\n") {
    answer = command({"ping"});
    if (answer != "PONG\n") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer, "PONG\n") << ReadText(m_folder / "redis.out");
  EXPECT_EQ(command({"set", "upgrade", "1"}), "OK\n");
  EXPECT_EQ(command({"save"}), "OK\n") << ReadText(m_folder / "redis.out");
  EXPECT_EQ(command({"set", "upgrade", "2"}), "OK\n");
  EXPECT_TRUE(fs::exists(redis + "data/dump.rdb"));
  EXPECT_FALSE(fs::exists(redis + "dump.rdb"));
}

}  // namespace
