#include "common/mq/broker_check.h"

namespace {

constexpr std::string_view kNotRunning =
    "INFO: RabbitMQ Service Exist, but not running, will try connect again after 10 seconds.\n";
constexpr std::string_view kNotConnectable =
    "INFO: RabbitMQ Service Exist and Running, but not connectable, will try connect again after 10 seconds.\n";
constexpr std::string_view kGaveUp =
    "ERROR: RabbitMQ Service Exist and running, but connect failed for two many times, program will quit.\n";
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
