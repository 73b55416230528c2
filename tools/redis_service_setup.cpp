#include "tools/redis_service_setup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace tools {

namespace service = platform::service;

namespace {

constexpr wchar_t kServiceName[] = L"redis";
constexpr char kUnitFile[] = "redis.service";
constexpr char kServerProgram[] = "redis-server";
constexpr char kConfigFile[] = "redis.windows.conf";
constexpr wchar_t kServiceSection[] = L"service";
constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
constexpr int kStopPendingWaitMs = 1000;
// The configuration may hold the password: its owner only, or also the service account's group.
constexpr int kConfigFileMode = 0600;
constexpr mode_t kSharedConfigFileMode = 0640;
// The server's dumps go to a folder of its account; the Redis folder itself stays root's, since it
// holds the program the service runs.
constexpr char kDataFolder[] = "data/";
constexpr mode_t kDataFolderMode = 0750;
constexpr char kDefaultAccount[] = "redis";
constexpr char kDefaultStateDirectory[] = "qor-redis";
// The first line of every unit this tool writes; uninstall touches no unit without it.
constexpr char kUnitMarker[] = "Written by RedisServiceSetup; its uninstall removes only a unit holding this line.";
// With a transient account the configuration (root's only) reaches the server as a credential,
// which systemd hands over readable by the service alone, in a folder of this fixed name.
constexpr char kCredentialName[] = "redis.conf";
constexpr char kCredentialFolder[] = "/run/credentials/";
constexpr int kAccountCommandTimeoutMs = 30000;
constexpr std::size_t kMaxAccountNameLength = 32;

// Remembers why the last systemctl run that changes something failed, for the error line.
class ReasonRunner final : public service::ICommandRunner {
 public:
  explicit ReasonRunner(std::shared_ptr<service::ICommandRunner> inner) : m_inner(std::move(inner)) {}

  service::CommandResult Run(const std::vector<std::string>& argv, int timeoutMs) override {
    service::CommandResult result = m_inner ? m_inner->Run(argv, timeoutMs) : service::RunProgram(argv, timeoutMs);
    const std::string command = Describe(argv);
    if (!result.started) {
      m_reason = argv.empty() ? "no program" : argv.front() + " cannot be run";
    } else if (result.timedOut) {
      m_reason = command + " did not end in time";
    } else if (result.exitCode != 0 && !IsQuery(argv)) {
      m_reason = command + " exited with " + std::to_string(result.exitCode);
    }
    return result;
  }
  // The reason of the last failure since the last call, or fallback.
  std::string TakeReason(const std::string& fallback) {
    std::string reason = m_reason.empty() ? fallback : m_reason;
    m_reason.clear();
    return reason;
  }

 private:
  // is-enabled and is-active answer "no" with an exit code; that is no failure.
  static bool IsQuery(const std::vector<std::string>& argv) {
    for (const std::string& word : argv) {
      if (word == "is-enabled" || word == "is-active") return true;
    }
    return false;
  }
  static std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
      if (word.rfind("--", 0) == 0) continue;
      if (!text.empty()) text += ' ';
      text += word;
    }
    return text;
  }

  std::shared_ptr<service::ICommandRunner> m_inner;
  std::string m_reason;
};

// A value in double quotes with the escapes Redis's configuration reader undoes.
std::string QuoteConfigValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += platform::text::Format("\\x%02x", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string AbsoluteBase(const std::string& base, const std::string& workingFolder) {
  if (!base.empty() && base.front() == '/') return base;
  return workingFolder + "/" + base;
}

// What useradd accepts without --badname: a lower-case letter or "_" first, then letters, digits,
// "_" and "-".
bool IsAccountName(const std::string& name) {
  if (name.empty() || name.size() > kMaxAccountNameLength) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string DescribeRun(const std::string& program, const service::CommandResult& result) {
  if (!result.started) return program + " cannot be run";
  if (result.timedOut) return program + " did not end in time";
  return program + " exited with " + std::to_string(result.exitCode);
}

class CSystemAccounts final : public IServiceAccounts {
 public:
  std::optional<unsigned> FindUser(const std::string& name) override {
    std::vector<char> buffer(BufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
  }
  std::optional<unsigned> FindGroup(const std::string& name) override {
    std::vector<char> buffer(BufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
  bool CreateGroup(const std::string& name, std::string& reason) override {
    return Run({"/usr/sbin/groupadd", "--system", "--", name}, reason);
  }
  bool CreateUser(const std::string& name, const std::string& group, const std::string& home,
                  std::string& reason) override {
    return Run({"/usr/sbin/useradd", "--system", "--gid", group, "--home-dir", home, "--no-create-home", "--shell",
                "/usr/sbin/nologin", "--", name},
               reason);
  }

 private:
  static std::size_t BufferSize(int key) {
    constexpr long kFallback = 16384;
    const long size = ::sysconf(key);
    return static_cast<std::size_t>(size > 0 ? size : kFallback);
  }
  static bool Run(const std::vector<std::string>& argv, std::string& reason) {
    const service::CommandResult result = service::RunProgram(argv, kAccountCommandTimeoutMs);
    if (result.started && !result.timedOut && result.exitCode == 0) return true;
    reason = DescribeRun(argv.front(), result);
    return false;
  }
};

// Whether someone other than root or the running user can change what the path names (a link
// is judged by its owner alone: its target is checked on its own). A world-writable folder with
// the sticky bit keeps others from replacing entries they do not own.
bool OthersCanChange(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return true;
  const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
  if (S_ISLNK(info.st_mode)) return !trustedOwner;
  if (!trustedOwner) return true;
  if ((info.st_mode & S_IWGRP) && info.st_gid != 0) return true;
  if ((info.st_mode & S_IWOTH) && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX))) return true;
  return false;
}

// The path and every folder above it, deepest first.
std::vector<std::string> PathChain(const std::filesystem::path& path) {
  std::vector<std::string> chain;
  for (std::filesystem::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
    std::string text = at.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (chain.empty() || chain.back() != text) chain.push_back(text);
    if (at == at.root_path()) break;
  }
  return chain;
}

class Setup {
 public:
  Setup(const RedisSetupEnvironment& environment, service::CServiceControl::Options options,
        std::shared_ptr<ReasonRunner> reasons, std::string redisFolder)
      : m_environment(environment), m_unitFolder(options.unitFolder), m_control(std::move(options)),
        m_reasons(std::move(reasons)), m_redis(std::move(redisFolder)),
        m_accounts(environment.accounts ? environment.accounts : SystemAccounts()) {}

  void Install();
  void Uninstall();

 private:
  enum class Outcome { kDone, kFailed, kRefused };
  struct Account {
    unsigned uid = 0;
    unsigned gid = 0;
  };

  void Line(std::string_view text) { m_environment.print(std::string(text) + "\n"); }
  void Error(const std::string& step, const std::string& reason) { Line("[Redis] ERROR: " + step + ": " + reason); }
  std::wstring Setting(const wchar_t* key, const std::string& fallback) const {
    return platform::ini::GetPrivateProfileString(kServiceSection, key, platform::text::Utf8ToWide(fallback),
                                                  m_environment.iniPath);
  }
  bool Start(const char* doneLine);
  Outcome CreateService();
  // The service account of [service] user/group, created when missing; nullopt after an error line.
  std::optional<Account> EnsureAccount(const std::string& user, const std::string& groupName);
  // The configuration and the data folder readable (and the latter writable) by the account.
  bool PrepareFiles(const std::string& configPath, const std::optional<Account>& account);
  std::string UnitPath() const { return m_unitFolder + "/" + kUnitFile; }
  bool UnitIsOurs() const;
  void EarlierUnitHint() {
    std::string text;
    if (platform::files::ReadWholeFile(UnitPath(), text) && text == EarlierUnit()) {
      Line("[Redis] " + UnitPath() + " was written by an earlier RedisServiceSetup and runs the server as root; "
           "uninstall and install again to run it under its own account");
    }
  }
  // The unit the tool wrote before it ran the server under an account of its own: no marker line,
  // the server as root with the configuration alone.
  std::string EarlierUnit() const;

  const RedisSetupEnvironment& m_environment;
  std::string m_unitFolder;
  service::CServiceControl m_control;
  std::shared_ptr<ReasonRunner> m_reasons;
  std::string m_redis;
  std::shared_ptr<IServiceAccounts> m_accounts;
};

}  // namespace

bool RedisServiceExists(service::CServiceControl& control) { return control.IsServiceInstalled(kServiceName); }

int GetRedisServiceState(service::CServiceControl& control) {
  return static_cast<int>(control.QueryServiceState(kServiceName));
}

std::string GetRedisConfigPath(const std::string& redisFolder) { return redisFolder + kConfigFile; }

std::shared_ptr<IServiceAccounts> SystemAccounts() { return std::make_shared<CSystemAccounts>(); }

std::string FindPathWritableByOthers(const std::string& program) {
  std::vector<std::string> chain = PathChain(program);
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(program, error);
  if (error) return program;
  for (const std::string& path : PathChain(resolved)) chain.push_back(path);
  for (const std::string& path : chain) {
    if (OthersCanChange(path)) return path;
  }
  return std::string();
}

std::string BuildRedisConfig(const std::string& dataFolder, int port, const std::string& password) {
  std::string config;
  config += "bind 127.0.0.1\n";
  config += "port " + std::to_string(port) + "\n";
  config += "protected-mode yes\n";
  config += "dir " + QuoteConfigValue(dataFolder) + "\n";
  if (!password.empty()) config += "requirepass " + QuoteConfigValue(password) + "\n";
  return config;
}

namespace {

bool Setup::Start(const char* doneLine) {
  if (m_control.StartService(kServiceName)) {
    Line(doneLine);
    return true;
  }
  Error("start", m_reasons->TakeReason("systemd does not know " + std::string(kUnitFile)));
  return false;
}

std::optional<Setup::Account> Setup::EnsureAccount(const std::string& user, const std::string& groupName) {
  for (const std::string* name : {&user, &groupName}) {
    if (!IsAccountName(*name)) {
      Error("install", "\"" + *name + "\" in [service] of qorcore.ini is no usable account name; nothing was installed");
      return std::nullopt;
    }
  }
  IServiceAccounts& accounts = *m_accounts;
  std::string reason;
  if (!accounts.FindGroup(groupName) && !accounts.CreateGroup(groupName, reason)) {
    Error("install", "the group " + groupName + " is missing and cannot be created (" + reason +
                         "); nothing was installed");
    return std::nullopt;
  }
  if (!accounts.FindUser(user) && !accounts.CreateUser(user, groupName, m_redis, reason)) {
    Error("install", "the account " + user + " is missing and cannot be created (" + reason +
                         "); nothing was installed");
    return std::nullopt;
  }
  const std::optional<unsigned> uid = accounts.FindUser(user);
  const std::optional<unsigned> gid = accounts.FindGroup(groupName);
  if (!uid || !gid) {
    Error("install", "the account " + user + ":" + groupName + " cannot be found after it was created; nothing was installed");
    return std::nullopt;
  }
  return Account{*uid, *gid};
}

bool Setup::PrepareFiles(const std::string& configPath, const std::optional<Account>& account) {
  const std::string dataFolder = m_redis + kDataFolder;
  if (!platform::files::CanOpenForReading(configPath)) {
    const settings::InstallSettings install = settings::Install();
    if (!platform::files::WriteWholeFile(configPath, BuildRedisConfig(dataFolder, install.redisPort, install.redisPassword),
                                         kConfigFileMode)) {
      Error("install", "cannot write " + configPath);
      return false;
    }
  }
  // A transient account reads the configuration as a credential and keeps its data in its state
  // directory.
  if (!account) return true;
  if (::chown(configPath.c_str(), static_cast<uid_t>(-1), account->gid) != 0 ||
      ::chmod(configPath.c_str(), kSharedConfigFileMode) != 0) {
    Error("install", "cannot give " + configPath + " to the group of the service account");
    return false;
  }
  if ((!platform::files::IsDirectory(dataFolder) && ::mkdir(dataFolder.c_str(), kDataFolderMode) != 0) ||
      ::chown(dataFolder.c_str(), account->uid, account->gid) != 0 || ::chmod(dataFolder.c_str(), kDataFolderMode) != 0) {
    Error("install", "cannot give the data folder " + dataFolder + " to the service account");
    return false;
  }
  return true;
}

Setup::Outcome Setup::CreateService() {
  const std::string server = m_redis + kServerProgram;
  if (::access(server.c_str(), X_OK) != 0) {
    Error("install", server + " is missing or not executable");
    return Outcome::kFailed;
  }
  // The service runs this program: whoever can change it or a folder above it could run anything.
  const std::string open = FindPathWritableByOthers(server);
  if (!open.empty()) {
    Error("install", open + " can be changed by others than root, and the service would run " + server +
                         " from it; nothing was installed");
    return Outcome::kRefused;
  }
  const bool dynamicUser = Setting(L"dynamicuser", "0") == L"1";
  service::ServiceDefinition definition;
  definition.description = "Redis server";
  definition.program = server;
  definition.marker = kUnitMarker;
  const std::string configPath = GetRedisConfigPath(m_redis);
  std::optional<Account> account;
  if (dynamicUser) {
    const std::string state = platform::text::WideToUtf8(Setting(L"statedirectory", kDefaultStateDirectory));
    if (!IsAccountName(state)) {
      Error("install", "\"" + state + "\" in [service] statedirectory of qorcore.ini is no usable folder name; nothing was installed");
      return Outcome::kRefused;
    }
    definition.arguments = {std::string(kCredentialFolder) + kUnitFile + "/" + kCredentialName, "--daemonize", "no",
                            "--dir", "/var/lib/" + state};
    definition.settings = {{"DynamicUser", "yes"},
                           {"StateDirectory", state},
                           {"LoadCredential", std::string(kCredentialName) + ":" + configPath},
                           {"WorkingDirectory", m_redis},
                           {"NoNewPrivileges", "yes"},
                           // What a transient account implies anyway.
                           {"ProtectSystem", "strict"},
                           {"PrivateTmp", "yes"}};
  } else {
    const std::string user = platform::text::WideToUtf8(Setting(L"user", kDefaultAccount));
    const std::string groupName = platform::text::WideToUtf8(Setting(L"group", user));
    account = EnsureAccount(user, groupName);
    if (!account) return Outcome::kRefused;
    // A configuration kept from an earlier install names the Redis folder (root's) as its dir:
    // the account writes its dumps to its own folder whatever the configuration says.
    definition.arguments = {configPath, "--daemonize", "no", "--dir", m_redis + kDataFolder};
    definition.settings = {{"User", user},
                           {"Group", groupName},
                           {"WorkingDirectory", m_redis},
                           {"NoNewPrivileges", "yes"},
                           {"ProtectSystem", "full"},
                           {"PrivateTmp", "yes"}};
  }
  if (service::BuildUnitFile(definition).empty()) {
    Error("install", "the folder " + m_redis + " cannot be written in a unit file");
    return Outcome::kFailed;
  }
  if (!PrepareFiles(configPath, account)) return Outcome::kFailed;
  m_reasons->TakeReason("");
  if (m_control.InstallService(kServiceName, definition)) return Outcome::kDone;
  Error("install", m_reasons->TakeReason("cannot write " + UnitPath()));
  return Outcome::kFailed;
}

std::string Setup::EarlierUnit() const {
  service::ServiceDefinition definition;
  definition.description = "Redis server";
  definition.program = m_redis + kServerProgram;
  definition.arguments = {GetRedisConfigPath(m_redis), "--daemonize", "no"};
  return service::BuildUnitFile(definition);
}

bool Setup::UnitIsOurs() const {
  std::string text;
  if (!platform::files::ReadWholeFile(UnitPath(), text)) return false;
  if (text == EarlierUnit()) return true;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == std::string("# ") + kUnitMarker) return true;
  }
  return false;
}

void Setup::Install() {
  Line("[Redis] 检查是否已安装服务");
  if (RedisServiceExists(m_control)) {
    Line("[Redis] 服务存在");
    const auto state = static_cast<service::ServiceState>(GetRedisServiceState(m_control));
    if (state == service::ServiceState::kStopPending) {
      Line("[Redis] 发现服务正在停止，等待一秒");
      m_environment.pause(kStopPendingWaitMs);
    } else if (state == service::ServiceState::kStopped || state == service::ServiceState::kPaused) {
      Line("[Redis] 未启动");
    } else {
      EarlierUnitHint();
      return;
    }
    EarlierUnitHint();
    Line("[Redis] 开始启动redis");
    Start("[Redis] 启动完成");
    return;
  }
  Line("[Redis] 安装开始");
  const Outcome outcome = CreateService();
  if (outcome == Outcome::kRefused) return;
  bool ok = outcome == Outcome::kDone;
  if (ok) Line("[Redis] 安装完成");
  Line("[Redis] 服务启动开始");
  ok = Start("[Redis] 服务启动完成") && ok;
  if (ok) m_environment.print("[Redis] 服务全部安装完成");
}

void Setup::Uninstall() {
  Line("[Redis] 检查是否已安装服务");
  if (!RedisServiceExists(m_control)) {
    m_environment.print("[Redis] 服务不存在无需卸载");
    return;
  }
  // The distribution's own Redis answers to the same name through its alias: only a unit this
  // tool wrote is stopped and removed.
  if (!UnitIsOurs()) {
    m_environment.print("[Redis] the service redis on this machine is not ours (" + UnitPath() +
                        " was not written by RedisServiceSetup); it is left alone");
    return;
  }
  m_reasons->TakeReason("");
  bool ok = m_control.StopService(kServiceName);
  if (!ok) Error("stop", m_reasons->TakeReason("systemd does not know " + std::string(kUnitFile)));
  if (m_control.RemoveService(kServiceName)) {
    if (ok) m_environment.print("[Redis] 服务全部卸载完成");
  } else {
    Error("remove", m_reasons->TakeReason("cannot remove " + m_unitFolder + "/" + kUnitFile));
  }
}

}  // namespace

int RunRedisServiceSetup(const std::vector<std::string>& arguments, const RedisSetupEnvironment& environment) {
  if (arguments.size() < 2) {
    environment.print("参数数量不对\n");
    return 0;
  }
  const std::string& action = arguments[0];
  if (action != "install" && action != "uninstall") return 0;

  service::CServiceControl::Options options;
  const std::wstring systemd =
      platform::ini::GetPrivateProfileString(kServiceSection, L"systemd", L"auto", environment.iniPath);
  if (systemd == L"0") {
    environment.print("[Redis] ERROR: systemd: the service manager is switched off in qorcore.ini ([service] systemd=0)\n");
    return 0;
  }
  // Without a systemd boot nothing can install or start a service.
  if (systemd != L"1" && ::access("/run/systemd/system", F_OK) != 0) {
    environment.print("[Redis] ERROR: systemd: this machine was not booted with systemd (no /run/systemd/system)\n");
    return 0;
  }
  options.systemd = true;
  options.unitFolder = platform::text::WideToUtf8(platform::ini::GetPrivateProfileString(
      kServiceSection, L"unitfolder", platform::text::Utf8ToWide(kDefaultUnitFolder), environment.iniPath));
  auto reasons = std::make_shared<ReasonRunner>(environment.runner);
  options.runner = reasons;
  Setup setup(environment, std::move(options), reasons,
              AbsoluteBase(arguments[1], environment.workingFolder) + "/Redis/");
  if (action == "install") {
    setup.Install();
  } else {
    setup.Uninstall();
  }
  return 0;
}

int RedisServiceSetupMain(int argc, char** argv) {
  RedisSetupEnvironment environment;
  environment.iniPath = settings::CoreIniPath();
  char* cwd = ::getcwd(nullptr, 0);
  environment.workingFolder = cwd ? cwd : ".";
  ::free(cwd);
  environment.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  environment.print = [](std::string_view text) { platform::console::WriteNarrow(text); };
  return RunRedisServiceSetup(std::vector<std::string>(argv + 1, argv + argc), environment);
}

}  // namespace tools
