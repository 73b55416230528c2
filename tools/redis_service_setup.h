#pragma once
// RedisServiceSetup: installs and starts, or stops and removes, the service "redis" that runs the
// Redis server kept in <base>/Redis/. On Linux the service is the systemd unit redis.service (an
// enabled package alias of that name counts as the service); systemctl is run directly, never
// through a shell. qorcore.ini beside the program, section "service": "systemd" (auto, 1, 0) and
// "unitfolder" (where the unit file is written, default /etc/systemd/system).
#include <functional>
#include <memory>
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
// folder, and the installation's password when one is set; values quoted as Redis reads them.
std::string BuildRedisConfig(const std::string& redisFolder, int port, const std::string& password);

struct RedisSetupEnvironment {
  // The settings file (qorcore.ini) and the folder a relative base is taken from.
  std::string iniPath;
  std::string workingFolder;
  // Runs systemctl; null runs it with RunProgram.
  std::shared_ptr<platform::service::ICommandRunner> runner;
  std::function<void(int ms)> pause;
  std::function<void(std::string_view)> print;
};

// One run with the program's arguments (without the program name); returns the exit code (0).
int RunRedisServiceSetup(const std::vector<std::string>& arguments, const RedisSetupEnvironment& environment);

// The program: qorcore.ini beside it, the current folder, real systemctl and pauses, stdout.
int RedisServiceSetupMain(int argc, char** argv);

}  // namespace tools
