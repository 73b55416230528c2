/*
 * Queries, installs, starts, stops and removes services by running systemctl where systemd is in
 * charge, and answers queries from files, ports and pid files where it is not. Queries and changes
 * alike turn the service name into a probe with ProbeFor and work from the probe's unit names.
 * UnitFileName normalises a unit name before it reaches a systemctl command line or a path. The
 * queries fall back to the probe when systemd gives no answer they can use, while the changing
 * calls return false without systemd. SetProbe therefore has to come before the calls meant to use
 * its probe.
 */
#include "platform/service/service.h"

#include <algorithm>

#include "platform/files/files.h"
#include "platform/service/service_os.h"
#include "platform/text/text.h"

namespace platform::service {

namespace {

constexpr std::string_view kServiceSuffix = ".service";
// Counts the whole file name, suffix included: a bare name of 247 characters grows to 255 and
// passes, one of 248 is refused.
constexpr std::size_t kMaxUnitNameLength = 255;
// systemctl prints this unit-file state for units it has no file for (older versions print
// nothing on standard output and complain on standard error).
constexpr std::string_view kNotFoundState = "not-found";

// The runner the constructor puts in place when the options carry none, so Systemctl can use
// m_options.runner without a null check.
class ProgramRunner : public ICommandRunner {
 public:
  CommandResult Run(const std::vector<std::string>& argv, int timeoutMs) override {
    return RunProgram(argv, timeoutMs);
  }
};

// A slash is not accepted, so the name stays a single path component when InstallService and
// RemoveService append it to the unit folder.
bool IsUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
         c == '_' || c == '.' || c == '@';
}

bool HasControlCharacter(std::string_view text) {
  // The cast matters where char is signed: the bytes of UTF-8 letters would be negative there and
  // count as control characters.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The first word of a command's output ("enabled\n" -> "enabled").
std::string FirstWord(const std::string& output) {
  const std::size_t begin = output.find_first_not_of(" \t\r\n");
  // Blank output gives an empty word, which UnitKnown reads as "not known" and StateFromActiveWord
  // as kUnknown.
  if (begin == std::string::npos) return std::string();
  const std::size_t end = output.find_first_of(" \t\r\n", begin);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// systemd expands "%" specifiers in every value and "$" variables in command lines; both are
// doubled to stand for themselves.
std::string EscapeSpecifiers(std::string_view text, bool variablesToo) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The extra push does the doubling: "50%" becomes "50%%", while "$HOME" becomes "$$HOME" only
    // with variablesToo.
    if (c == '%' || (variablesToo && c == '$')) out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// One word of a command line in double quotes, with the C-style escapes systemd undoes.
std::string QuoteExecWord(std::string_view word) {
  std::string out = "\"";
  // Specifiers are doubled first and quoting is added around the result, so the word a"b$ is
  // written as "a\"b$$".
  for (char c : EscapeSpecifiers(word, true)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ServiceProbe BrokerServiceProbe(const std::string& host, int port) {
  ServiceProbe probe;
  probe.units = {"rabbitmq-server"};
  probe.installedPaths = {"/usr/sbin/rabbitmq-server", "/usr/lib/rabbitmq"};
  probe.host = host;
  probe.port = port;
  // The node's name is part of the file name, hence a pattern instead of a fixed path.
  probe.pidFiles = {"/var/lib/rabbitmq/mnesia/*.pid"};
  return probe;
}

std::string UnitFileName(std::string_view unit) {
  // A leading '-' would make the name look like an option on a command line.
  if (unit.empty() || unit.front() == '-' || !std::all_of(unit.begin(), unit.end(), IsUnitNameChar)) {
    return std::string();
  }
  std::string name(unit);
  // A name that already carries a unit type ("x.socket") is taken as it is.
  if (name.find('.') == std::string::npos) name += kServiceSuffix;
  // Checked after the suffix is added, since that is the length that counts. A leading dot would
  // leave a type without a name, as in ".service".
  if (name.size() > kMaxUnitNameLength || name.front() == '.') return std::string();
  return name;
}

// Checks every text before writing the first line, so the caller gets either a whole unit file or
// an empty string. Control characters are refused throughout because a line feed inside a value
// would start a line of its own in the file.
std::string BuildUnitFile(const ServiceDefinition& definition) {
  if (definition.program.empty() || definition.program.front() != '/') return std::string();
  if (HasControlCharacter(definition.description) || HasControlCharacter(definition.program)) return std::string();
  // A value ending in a backslash would continue on the next line.
  if (!definition.description.empty() && definition.description.back() == '\\') return std::string();
  // Each word is quoted separately, so an argument with spaces reaches the program as one
  // argument.
  std::string command = QuoteExecWord(definition.program);
  for (const std::string& argument : definition.arguments) {
    // A lone ";" separates commands on an exec line, quoted or not in some systemd versions.
    if (HasControlCharacter(argument) || argument == ";") return std::string();
    command += ' ';
    command += QuoteExecWord(argument);
  }
  for (const auto& [key, value] : definition.settings) {
    // Letters and digits only: a key holding '=', '[' or a space could turn the line into a
    // different setting or a section header.
    const bool plainKey = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!plainKey || HasControlCharacter(value) || (!value.empty() && value.back() == '\\')) return std::string();
  }
  if (HasControlCharacter(definition.marker)) return std::string();
  std::string file;
  if (!definition.marker.empty()) file += "# " + definition.marker + "\n";
  file += "[Unit]\n";
  // Only "%" is doubled here; "$" has no special meaning outside command lines and would show up
  // twice.
  file += "Description=" + EscapeSpecifiers(definition.description, false) + "\n";
  file += "After=network.target\n";
  file += "\n[Service]\n";
  file += "Type=simple\n";
  // The command was escaped word by word above; escaping it again would double the "%" and "$"
  // signs once more.
  file += "ExecStart=" + command + "\n";
  file += "Restart=on-failure\n";
  // Written before [Install] so that the settings belong to [Service], and after the fixed lines
  // so that a single-value setting such as Restart overrides the one above.
  for (const auto& [key, value] : definition.settings) file += key + "=" + EscapeSpecifiers(value, false) + "\n";
  file += "\n[Install]\n";
  file += "WantedBy=multi-user.target\n";
  return file;
}

// A failed unit counts as stopped, since nothing runs. An empty or unfamiliar word gives kUnknown,
// so a systemctl run without an answer is not taken for a stopped service.
ServiceState StateFromActiveWord(std::string_view word) {
  if (word == "active" || word == "reloading" || word == "refreshing") return ServiceState::kRunning;
  if (word == "inactive" || word == "failed" || word == "dead" || word == "maintenance") return ServiceState::kStopped;
  if (word == "activating") return ServiceState::kStartPending;
  if (word == "deactivating") return ServiceState::kStopPending;
  return ServiceState::kUnknown;
}

CServiceControl::CServiceControl() : CServiceControl(Options{}) {}

CServiceControl::CServiceControl(Options options) : m_options(std::move(options)) {
  if (!m_options.runner) m_options.runner = std::make_shared<ProgramRunner>();
}

void CServiceControl::SetProbe(std::wstring_view name, ServiceProbe probe) {
  // Replacing the entry whose name differs at most in case keeps one probe for each name, so the
  // first match in ProbeFor is the only one.
  for (auto& entry : m_probes) {
    if (text::EqualsNoCase(entry.first, name)) {
      entry.second = std::move(probe);
      return;
    }
  }
  m_probes.emplace_back(std::wstring(name), std::move(probe));
}

ServiceProbe CServiceControl::ProbeFor(std::wstring_view name) const {
  ServiceProbe probe;
  for (const auto& entry : m_probes) {
    if (text::EqualsNoCase(entry.first, name)) {
      probe = entry.second;
      break;
    }
  }
  // The returned probe has at least one unit, which InstallService relies on when it takes
  // front(). A probe set with paths but no units keeps its paths and gains the lower-case name:
  // "MyBroker" gives "mybroker".
  if (probe.units.empty()) probe.units.push_back(text::WideToUtf8(text::ToLower(name)));
  return probe;
}

bool CServiceControl::UsesSystemd() {
  // The machine is asked once and the answer kept in m_options; a value given by the caller is
  // used as it is.
  if (!m_options.systemd.has_value()) m_options.systemd = os::SystemdBooted();
  return *m_options.systemd;
}

CommandResult CServiceControl::Systemctl(const std::vector<std::string>& arguments) {
  // Both options keep systemctl from waiting for a person, in a pager or at a password prompt.
  std::vector<std::string> argv = {m_options.systemctl, "--no-pager", "--no-ask-password"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return m_options.runner->Run(argv, m_options.commandTimeoutMs);
}

bool CServiceControl::UnitKnown(const std::string& unit) {
  const std::string file = UnitFileName(unit);
  if (file.empty()) return false;
  const CommandResult result = Systemctl({"is-enabled", "--", file});
  // The exit code is left out on purpose: is-enabled also ends with a non-zero code for a unit
  // that is merely disabled, and such a unit is known.
  if (!result.started || result.timedOut) return false;
  const std::string state = FirstWord(result.output);
  return !state.empty() && state != kNotFoundState;
}

std::string CServiceControl::UnitActiveState(const std::string& unit) {
  const std::string file = UnitFileName(unit);
  if (file.empty()) return std::string();
  const CommandResult result = Systemctl({"is-active", "--", file});
  // As in UnitKnown the word decides, not the exit code, which is non-zero for an inactive unit.
  if (!result.started || result.timedOut) return std::string();
  return FirstWord(result.output);
}

bool CServiceControl::ProbeInstalled(const ServiceProbe& probe) {
  return std::any_of(probe.installedPaths.begin(), probe.installedPaths.end(),
                     [](const std::string& path) { return !path.empty() && os::PathExists(path); });
}

bool CServiceControl::ProbeRunning(const ServiceProbe& probe) {
  // Pid files come first because they need no waiting, while the port probe may use up its connect
  // time-out.
  for (const std::string& pattern : probe.pidFiles) {
    if (!pattern.empty() && os::PidFileNamesLiveProcess(pattern)) return true;
  }
  return probe.port > 0 && !probe.host.empty() &&
         os::PortAccepts(probe.host, probe.port, m_options.connectTimeoutMs);
}

bool CServiceControl::IsServiceInstalled(std::wstring_view name) {
  const ServiceProbe probe = ProbeFor(name);
  if (UsesSystemd()) {
    for (const std::string& unit : probe.units) {
      if (UnitKnown(unit)) return true;
    }
  }
  return ProbeInstalled(probe);
}

bool CServiceControl::IsServiceRunning(std::wstring_view name) {
  const ServiceProbe probe = ProbeFor(name);
  if (UsesSystemd()) {
    // All units are tried, and UnitKnown is not asked: a unit that is not there does not report a
    // running word, so the loop simply goes on.
    for (const std::string& unit : probe.units) {
      if (StateFromActiveWord(UnitActiveState(unit)) == ServiceState::kRunning) return true;
    }
  }
  // A broker started by hand (outside systemd) runs just as well.
  return ProbeRunning(probe);
}

ServiceState CServiceControl::QueryServiceState(std::wstring_view name) {
  const ServiceProbe probe = ProbeFor(name);
  if (UsesSystemd()) {
    for (const std::string& unit : probe.units) {
      // The first known unit settles the state and the probe is not consulted. A broker started by
      // hand beside its stopped unit is thus kStopped here, while IsServiceRunning gives true.
      if (UnitKnown(unit)) return StateFromActiveWord(UnitActiveState(unit));
    }
  }
  if (ProbeRunning(probe)) return ServiceState::kRunning;
  if (ProbeInstalled(probe)) return ServiceState::kStopped;
  return ServiceState::kUnknown;
}

bool CServiceControl::InstallService(std::wstring_view name, const ServiceDefinition& definition) {
  if (!UsesSystemd()) return false;
  const ServiceProbe probe = ProbeFor(name);
  const std::string unit = UnitFileName(probe.units.front());
  const std::string content = BuildUnitFile(definition);
  // Everything is validated before the disk is touched.
  if (unit.empty() || content.empty() || m_options.unitFolder.empty()) return false;
  constexpr int kUnitFileMode = 0644;
  if (!files::WriteWholeFile(m_options.unitFolder + "/" + unit, content, kUnitFileMode)) return false;
  // systemd has to reread its unit files first, or it would go on using an older definition that
  // the new file replaces. The service is enabled but not started here.
  const CommandResult reload = Systemctl({"daemon-reload"});
  if (!reload.started || reload.timedOut || reload.exitCode != 0) return false;
  const CommandResult enable = Systemctl({"enable", "--", unit});
  return enable.started && !enable.timedOut && enable.exitCode == 0;
}

bool CServiceControl::SystemctlOnUnits(std::wstring_view name, const char* verb) {
  if (!UsesSystemd()) return false;
  const ServiceProbe probe = ProbeFor(name);
  for (const std::string& unit : probe.units) {
    if (!UnitKnown(unit)) continue;
    const CommandResult result = Systemctl({verb, "--", UnitFileName(unit)});
    // Returns inside the loop: only the first known unit is acted on, and its result is final even
    // when it fails.
    return result.started && !result.timedOut && result.exitCode == 0;
  }
  return false;
}

bool CServiceControl::StartService(std::wstring_view name) { return SystemctlOnUnits(name, "start"); }

bool CServiceControl::StopService(std::wstring_view name) { return SystemctlOnUnits(name, "stop"); }

bool CServiceControl::RemoveService(std::wstring_view name) {
  if (!UsesSystemd()) return false;
  const ServiceProbe probe = ProbeFor(name);
  bool removedAny = false;
  bool ok = true;
  for (const std::string& unit : probe.units) {
    const std::string file = UnitFileName(unit);
    if (file.empty() || !UnitKnown(unit)) continue;
    const CommandResult disable = Systemctl({"disable", "--", file});
    // A failure is remembered but does not end the loop, so the remaining units are still handled.
    // Disabling takes away the start at boot; it does not stop a running program.
    ok = ok && disable.started && !disable.timedOut && disable.exitCode == 0;
    const std::string path = m_options.unitFolder + "/" + file;
    // The removal stands left of "&& ok" so that it runs even after an earlier failure.
    if (!m_options.unitFolder.empty() && os::PathExists(path)) ok = files::RemovePathRecursive(path) && ok;
    removedAny = true;
  }
  if (!removedAny) return false;
  // One reload after the loop makes systemd drop all the deleted unit files together.
  const CommandResult reload = Systemctl({"daemon-reload"});
  return ok && reload.started && !reload.timedOut && reload.exitCode == 0;
}

}  // namespace platform::service
