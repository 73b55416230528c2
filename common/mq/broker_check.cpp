#include "common/mq/broker_check.h"

#include "common/mq/rabbitmq_link.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/service/service.h"
#include "platform/signals/signals.h"

namespace {

constexpr std::string_view kNotRunning =
    "INFO: RabbitMQ Service Exist, but not running, will try connect again after 10 seconds.\n";
constexpr std::string_view kNotConnectable =
    "INFO: RabbitMQ Service Exist and Running, but not connectable, will try connect again after 10 seconds.\n";
constexpr std::string_view kGaveUp =
    "ERROR: RabbitMQ Service Exist and running, but connect failed for two many times, program will quit.\n";
constexpr wchar_t kBrokerServiceName[] = L"RabbitMQ";
constexpr std::string_view kConnected = "INFO: RabbitMQ Service Exist, Running and Connect Success!\r\n";

}  // namespace

BrokerCheckOutcome CheckRabbitMQService(const BrokerCheckSteps& steps, const BrokerCheckTiming& timing) {
  if (!steps.isInstalled()) return BrokerCheckOutcome::kNotInstalled;

  // A service that does not come up is waited for a while; the login below then decides.
  for (int waits = timing.serviceWaits; waits > 0 && !steps.isRunning(); --waits) {
    steps.print(kNotRunning);
    if (!steps.pause(timing.pauseMs)) return BrokerCheckOutcome::kStopped;
  }

  bool connected = steps.testLogin();
  for (int retry = 0; !connected && retry < timing.loginRetries; ++retry) {
    steps.print(kNotConnectable);
    if (!steps.pause(timing.pauseMs)) return BrokerCheckOutcome::kStopped;
    connected = steps.testLogin();
  }
  if (!connected) {
    steps.print(kGaveUp);
    return BrokerCheckOutcome::kGaveUp;
  }
  steps.print(kConnected);
  return BrokerCheckOutcome::kConnected;
}

BrokerCheckOutcome CheckLocalRabbitMQService(platform::signals::CStopRequest& stopRequest,
                                             const BrokerCheckTiming& timing) {
  const settings::InstallSettings install = settings::Install();
  platform::service::CServiceControl services;
  services.SetProbe(kBrokerServiceName, platform::service::BrokerServiceProbe(install.brokerHost, install.brokerPort));
  BrokerCheckSteps steps;
  steps.isInstalled = [&services] { return services.IsServiceInstalled(kBrokerServiceName); };
  steps.isRunning = [&services] { return services.IsServiceRunning(kBrokerServiceName); };
  steps.testLogin = [] { return TestRabbitMQLogin(); };
  steps.pause = [&stopRequest](int ms) { return !stopRequest.WaitForRequest(ms); };
  steps.print = [](std::string_view text) { platform::console::WriteNarrow(text); };
  return CheckRabbitMQService(steps, timing);
}
