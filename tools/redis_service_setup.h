#pragma once
// RedisServiceSetup: installs and starts, or stops and removes, the service "redis" that runs the
// Redis server kept in <base>/Redis/. On Linux the service is the systemd unit redis.service (an
// enabled package alias of that name counts as the service); systemctl is run directly, never
// through a shell. qorcore.ini beside the program, section "service": "systemd" (auto, 1, 0),
// "unitfolder" (where the unit file is written, default /etc/systemd/system), "user" and "group"
// (the account the server runs as, default "redis", created when missing), or "dynamicuser" = 1
// with "statedirectory" (a transient account with its data in /var/lib/<statedirectory>).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service.h"

namespace tools {

// The service "redis" is installed (systemd knows its unit).
bool RedisServiceExists(platform::service::CServiceControl& control);
// Its state, numbered as the Windows service manager numbers them; 0 when it cannot be read.
int GetRedisServiceState(platform::service::CServiceControl& control);
// The configuration file in a Redis folder (the folder ends with '/').
std::string GetRedisConfigPath(const std::string& redisFolder);
// The configuration written when none exists: loopback only, the installation's port, the data
// folder (ending with '/'), and the installation's password when one is set; values quoted as
// Redis reads them.
std::string BuildRedisConfig(const std::string& dataFolder, int port, const std::string& password);

// The system's accounts, as far as the installer needs them; replaced in tests.
class IServiceAccounts {
 public:
  virtual ~IServiceAccounts() = default;
  // The id of a user or group; nullopt when there is none of that name.
  virtual std::optional<unsigned> FindUser(const std::string& name) = 0;
  virtual std::optional<unsigned> FindGroup(const std::string& name) = 0;
  // Creates a system group, or a system user without login or home folder whose primary group is
  // group; false with the reason when that fails.
  virtual bool CreateGroup(const std::string& name, std::string& reason) = 0;
  virtual bool CreateUser(const std::string& name, const std::string& group, const std::string& home,
                          std::string& reason) = 0;
};

// The accounts of this machine: the account database, groupadd and useradd run directly.
std::shared_ptr<IServiceAccounts> SystemAccounts();

// The first path, of the program and each folder above it (as written and as resolved), that
// someone other than root (or the running user) can change; empty when there is none.
std::string FindPathWritableByOthers(const std::string& program);

struct RedisSetupEnvironment {
  // The settings file (qorcore.ini) and the folder a relative base is taken from.
  std::string iniPath;
  std::string workingFolder;
  // Runs systemctl; null runs it with RunProgram.
  std::shared_ptr<platform::service::ICommandRunner> runner;
  // Finds and creates the service account; null uses SystemAccounts().
  std::shared_ptr<IServiceAccounts> accounts;
  std::function<void(int ms)> pause;
  std::function<void(std::string_view)> print;
};

// One run with the program's arguments (without the program name); returns the exit code (0).
int RunRedisServiceSetup(const std::vector<std::string>& arguments, const RedisSetupEnvironment& environment);

// The program: qorcore.ini beside it, the current folder, real systemctl and pauses, stdout.
int RedisServiceSetupMain(int argc, char** argv);

}  // namespace tools
