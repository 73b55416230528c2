#include "tools/redis_service_setup.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
// The configuration may hold the password.
constexpr int kConfigFileMode = 0600;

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

class Setup {
 public:
  Setup(const RedisSetupEnvironment& environment, service::CServiceControl::Options options,
        std::shared_ptr<ReasonRunner> reasons, std::string redisFolder)
      : m_environment(environment), m_unitFolder(options.unitFolder), m_control(std::move(options)),
        m_reasons(std::move(reasons)), m_redis(std::move(redisFolder)) {}

  void Install();
  void Uninstall();

 private:
  void Line(std::string_view text) { m_environment.print(std::string(text) + "\n"); }
  void Error(const std::string& step, const std::string& reason) { Line("[Redis] ERROR: " + step + ": " + reason); }
  bool Start(const char* doneLine);
  bool CreateService();

  const RedisSetupEnvironment& m_environment;
  std::string m_unitFolder;
  service::CServiceControl m_control;
  std::shared_ptr<ReasonRunner> m_reasons;
  std::string m_redis;
};

}  // namespace

bool RedisServiceExists(service::CServiceControl& control) { return control.IsServiceInstalled(kServiceName); }

int GetRedisServiceState(service::CServiceControl& control) {
  return static_cast<int>(control.QueryServiceState(kServiceName));
}

std::string GetRedisConfigPath(const std::string& redisFolder) { return redisFolder + kConfigFile; }

std::string BuildRedisConfig(const std::string& redisFolder, int port, const std::string& password) {
  std::string config;
  config += "bind 127.0.0.1\n";
  config += "port " + std::to_string(port) + "\n";
  config += "protected-mode yes\n";
  config += "dir " + QuoteConfigValue(redisFolder) + "\n";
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

bool Setup::CreateService() {
  const std::string server = m_redis + kServerProgram;
  if (::access(server.c_str(), X_OK) != 0) {
    Error("install", server + " is missing or not executable");
    return false;
  }
  const std::string configPath = GetRedisConfigPath(m_redis);
  if (!platform::files::CanOpenForReading(configPath)) {
    const settings::InstallSettings install = settings::Install();
    if (!platform::files::WriteWholeFile(configPath, BuildRedisConfig(m_redis, install.redisPort, install.redisPassword),
                                         kConfigFileMode)) {
      Error("install", "cannot write " + configPath);
      return false;
    }
  }
  service::ServiceDefinition definition;
  definition.description = "Redis server";
  definition.program = server;
  definition.arguments = {configPath, "--daemonize", "no"};
  if (service::BuildUnitFile(definition).empty()) {
    Error("install", "the folder " + m_redis + " cannot be written in a unit file");
    return false;
  }
  m_reasons->TakeReason("");
  if (m_control.InstallService(kServiceName, definition)) return true;
  Error("install", m_reasons->TakeReason("cannot write " + m_unitFolder + "/" + kUnitFile));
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
      return;
    }
    Line("[Redis] 开始启动redis");
    Start("[Redis] 启动完成");
    return;
  }
  Line("[Redis] 安装开始");
  bool ok = CreateService();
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
