#pragma once
// The part of a service control manager the programs use: whether a service is installed, whether
// it runs, its state, and installing, starting, stopping and removing it.
//
// On a machine booted with systemd a service is a systemd unit, asked and driven with systemctl,
// which is run directly (never through a shell). Without systemd, or when systemd knows none of
// the service's units, a service is known by its probe: files or folders whose presence means it
// is installed, and a TCP port that accepts connections or a pid file naming a live process, which
// mean it runs. Installing, starting, stopping and removing need systemd. No function throws; every
// failure gives false (or ServiceState::kUnknown).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::service {

// Service states, numbered as the Windows service control manager numbers them; 0 = not known.
enum class ServiceState : int {
  kUnknown = 0,
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// What stands for a service on this machine.
struct ServiceProbe {
  // systemd unit names ("rabbitmq-server" or "rabbitmq-server.service"). Empty: the service name in
  // lower case.
  std::vector<std::string> units;
  // Files or folders whose presence means the service is installed.
  std::vector<std::string> installedPaths;
  // With port > 0: the service runs when host:port accepts a TCP connection.
  std::string host;
  int port = 0;
  // The service runs when one of these files holds the process id of a live process. Glob
  // patterns ("/var/lib/x/*.pid") are allowed.
  std::vector<std::string> pidFiles;
};

// The message broker of this machine: its systemd unit "rabbitmq-server", its server program
// (/usr/sbin/rabbitmq-server, /usr/lib/rabbitmq), its port on host (the configured broker host and
// port) and the node's pid file.
ServiceProbe BrokerServiceProbe(const std::string& host, int port);

// A service to install: the program (absolute path) and its arguments, passed as they are.
struct ServiceDefinition {
  std::string description;
  std::string program;
  std::vector<std::string> arguments;
  // A comment line written first in the unit file (without "# "); empty: none.
  std::string marker;
  // More settings of the [Service] section, in order (name, value); "%" in a value stands for itself.
  std::vector<std::pair<std::string, std::string>> settings;
};

// Outcome of one program run.
struct CommandResult {
  bool started = false;    // the program could be started
  bool timedOut = false;   // it was killed when the time-out passed
  int exitCode = -1;       // its exit code; -1 when it did not exit normally
  std::string output;      // its standard output (standard error is dropped)
};

// Runs argv[0] (looked up in PATH when it holds no '/') with the arguments argv[1..], without a
// shell, standard input empty and the default signal dispositions and mask. Waits at most
// timeoutMs; a program still running then is killed (timedOut). Output beyond 1 MiB is dropped.
CommandResult RunProgram(const std::vector<std::string>& argv, int timeoutMs);

// Runs programs for CServiceControl; replaced in tests.
class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;
  virtual CommandResult Run(const std::vector<std::string>& argv, int timeoutMs) = 0;
};

// Not thread-safe: one thread uses an object (objects are cheap; make one where needed).
class CServiceControl {
 public:
  struct Options {
    // Whether systemd manages the services: nullopt asks the machine (it was booted with systemd
    // when /run/systemd/system exists).
    std::optional<bool> systemd;
    // Runs systemctl; null runs it with RunProgram.
    std::shared_ptr<ICommandRunner> runner;
    std::string systemctl = "systemctl";
    // Where InstallService writes unit files.
    std::string unitFolder = "/etc/systemd/system";
    // Bound of each systemctl run and of each TCP probe.
    int commandTimeoutMs = 30000;
    int connectTimeoutMs = 1000;
  };

  CServiceControl();
  explicit CServiceControl(Options options);

  // The probe of a service name (names compare without regard to case, as Windows service names).
  // A name without a probe stands for the systemd unit of its lower-case name and nothing else.
  void SetProbe(std::wstring_view name, ServiceProbe probe);

  // Installed: systemd knows one of the units (any unit-file state but "not-found"), or one of
  // the installed paths exists.
  bool IsServiceInstalled(std::wstring_view name);
  // Running: one of the units is active (or reloading), or the port accepts a connection, or a pid
  // file names a live process.
  bool IsServiceRunning(std::wstring_view name);
  // The state of the first unit systemd knows; without one: kRunning when the probe finds the
  // service running, kStopped when it is installed, else kUnknown.
  ServiceState QueryServiceState(std::wstring_view name);

  // systemd only (false without it). InstallService writes <unit folder>/<unit>.service for the
  // first unit of the probe (starting the program as defined, restarted when it fails), reloads
  // systemd and enables the unit. False when the name, the texts or the program are not usable in
  // a unit file (control characters, a relative program path), or a step fails.
  bool InstallService(std::wstring_view name, const ServiceDefinition& definition);
  bool StartService(std::wstring_view name);
  bool StopService(std::wstring_view name);
  // Disables every unit of the service, deletes the unit files InstallService wrote and reloads
  // systemd. Unit files elsewhere (a package's) stay, only disabled.
  bool RemoveService(std::wstring_view name);

 private:
  ServiceProbe ProbeFor(std::wstring_view name) const;
  bool UsesSystemd();
  CommandResult Systemctl(const std::vector<std::string>& arguments);
  // Whether systemd knows the unit ("systemctl is-enabled" gives a state other than "not-found").
  bool UnitKnown(const std::string& unit);
  // The word of "systemctl is-active"; empty when systemctl gave none.
  std::string UnitActiveState(const std::string& unit);
  bool ProbeRunning(const ServiceProbe& probe);
  bool ProbeInstalled(const ServiceProbe& probe);
  bool SystemctlOnUnits(std::wstring_view name, const char* verb);

  Options m_options;
  std::vector<std::pair<std::wstring, ServiceProbe>> m_probes;
};

// Text helpers of the unit files, exposed for tests.
// Normalised unit name ("x" -> "x.service"); empty when the name holds characters a unit name
// cannot hold or starts with '-'.
std::string UnitFileName(std::string_view unit);
// The unit file for a definition; empty when a text holds control characters or the program path
// is not absolute, or a setting's name is not a plain word.
std::string BuildUnitFile(const ServiceDefinition& definition);
// The service state a word of "systemctl is-active" stands for.
ServiceState StateFromActiveWord(std::string_view word);

}  // namespace platform::service
