#pragma once
// The start-up decision on message-queue mode: when the message broker is installed on this
// machine, wait for its service and for a test login, then use the queues; without a broker,
// commands travel through the output table only. Decided once per process.
#include <functional>
#include <string_view>

namespace platform::signals {
class CStopRequest;
}

// The steps the check is made of; the program entry fills them with the service layer, the test
// login, an interruptible pause and the console. Tests put fakes in.
struct BrokerCheckSteps {
  std::function<bool()> isInstalled;
  std::function<bool()> isRunning;
  std::function<bool()> testLogin;
  // Waits ms milliseconds; false when the wait was cut short by a stop request.
  std::function<bool(int ms)> pause;
  // Narrow console output (the text carries its own line end).
  std::function<void(std::string_view)> print;
};

enum class BrokerCheckOutcome {
  kNotInstalled,  // no broker here: output-table mode, nothing printed
  kConnected,     // the login worked: message-queue mode
  kGaveUp,        // installed, but no login after every retry: the program ends with exit code 1
  kStopped,       // a stop request came during a pause
};

struct BrokerCheckTiming {
  int pauseMs = 10000;      // between two service queries and between two logins
  int serviceWaits = 6;     // pauses while the service does not run; then the login is tried anyway
  int loginRetries = 6;     // further logins after the first one failed
};

// Runs the check. On kGaveUp the ERROR line has been printed; the caller pauses and ends the
// process with exit code 1.
BrokerCheckOutcome CheckRabbitMQService(const BrokerCheckSteps& steps, const BrokerCheckTiming& timing = {});

// The check for this machine's broker as the programs make it: the service "RabbitMQ" (probed at the
// installation's broker host and port), the test login with the installation's broker account,
// pauses that a stop request ends (kStopped), and the console.
BrokerCheckOutcome CheckLocalRabbitMQService(platform::signals::CStopRequest& stopRequest,
                                             const BrokerCheckTiming& timing = {});
