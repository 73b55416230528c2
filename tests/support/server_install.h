#pragma once
// Installation settings that reach the test servers of scripts/services.sh.
#include "common/settings/install_settings.h"
#include "tests/support/test_env.h"

namespace testenv {

// install with the administrator account, the broker and the Redis server of testenv::Servers();
// the other settings stay as given.
inline settings::InstallSettings WithTestServers(settings::InstallSettings install = {}) {
  const ServerSettings& servers = Servers();
  install.adminUser = servers.adminUser;
  install.adminPassword = servers.adminPassword;
  install.redisHost = servers.redisHost;
  install.redisPort = servers.redisPort;
  install.redisPassword = servers.redisPassword;
  install.brokerHost = servers.brokerHost;
  install.brokerPort = servers.brokerPort;
  install.brokerUser = servers.brokerUser;
  install.brokerPassword = servers.brokerPassword;
  return install;
}

}  // namespace testenv
