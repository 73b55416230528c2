/*
 * Checks how unit files and service states are written and read, and how a CServiceControl answers
 * from a scripted systemctl, from a probe of files, a port and pid files, or from both. A test
 * stores replies in ScriptedSystemctl, calls the control, then compares the recorded calls with
 * the order it expects. Fixture and control share that runner through a shared_ptr, so replies can
 * change between two calls. Listener gives the probe a real port to reach, and DeadPid a process
 * id that has ended. The RunProgram tests start real programs, and the last test needs the
 * configured broker to be up.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/service/service.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::service;

// The running test's name becomes part of the folder name, so two tests of one fixture do not meet
// each other's files. current_test_info() is null outside a running test, so this may be called
// from SetUp or a test body but not from static initialisation.
fs::path OwnScratchDir(const std::string& prefix) {
  return testenv::ScratchDir(prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// code under test looks at it.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, which then fails
// the caller's search for text.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A listening socket on a free port of 127.0.0.1, closed with the object.
class Listener {
 public:
  Listener() {
    // Close-on-exec keeps a program started meanwhile from inheriting the socket, which would
    // leave the port open after Close.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    // The address still holds port 0, so bind lets the kernel choose one, and getsockname, last in
    // the chain, writes the chosen number back into local. Nobody calls accept: the kernel
    // completes connections into the backlog, which is enough for a probe that only connects.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(m_fd, 4) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      // A failure leaves Port() at 0, which a test can check before it uses the number.
      Close();
      return;
    }
    m_port = ntohs(local.sin_port);
  }
  ~Listener() { Close(); }
  // May be called more than once: the descriptor is forgotten after the first close, so the
  // destructor cannot close a number that has been given to something else since. Port() keeps its
  // value, so a probe can still be aimed at the closed port.
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int Port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// The process id of a child that has ended and been reaped: no live process has it right now.
pid_t DeadPid() {
  // The child leaves by _exit, so it runs none of the test program's exit handlers and does not
  // flush its copied output buffers.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Until it is waited for, an ended child stays a zombie whose id still answers as an existing
  // process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Answers systemctl by its arguments after the global options; records every call.
class ScriptedSystemctl : public ICommandRunner {
 public:
  // The reply is found by the exact argument text. A call no test scripted comes back as started
  // with exit code 1, like a systemctl that ran and failed, so a missing reply shows up as a
  // failed operation and not as a missing program.
  CommandResult Run(const std::vector<std::string>& argv, int /*timeoutMs*/) override {
    calls.push_back(argv);
    std::string key;
    // Skips the program and two global options: {"systemctl", "--no-pager", "--no-ask-password",
    // "start", "--", "redis.service"} gives the key "start -- redis.service".
    for (std::size_t i = 3; i < argv.size(); ++i) key += (key.empty() ? "" : " ") + argv[i];
    const auto found = replies.find(key);
    if (found != replies.end()) return found->second;
    CommandResult failed;
    failed.started = true;
    failed.exitCode = 1;
    return failed;
  }
  // A later reply for the same arguments replaces the earlier one. Output and exit code are set
  // apart because systemctl can print a useful word and still exit non-zero; a timeout has to be
  // put into replies directly.
  void Reply(const std::string& arguments, const std::string& output, int exitCode = 0) {
    CommandResult result;
    result.started = true;
    result.exitCode = exitCode;
    result.output = output;
    replies[arguments] = result;
  }
  // The calls without the program and its global options, joined by blanks.
  std::vector<std::string> Verbs() const {
    std::vector<std::string> verbs;
    for (const auto& argv : calls) {
      std::string line;
      for (std::size_t i = 3; i < argv.size(); ++i) line += (line.empty() ? "" : " ") + argv[i];
      verbs.push_back(line);
    }
    return verbs;
  }

  // Keyed by the joined arguments, without the program and global options.
  std::map<std::string, CommandResult> replies;
  // Whole argument lists in call order. Tests clear this between steps so that a comparison covers
  // one operation only.
  std::vector<std::vector<std::string>> calls;
};

TEST(ServiceTextTest, UnitNamesStatesAndUnitFiles) {
  EXPECT_EQ(UnitFileName("rabbitmq-server"), "rabbitmq-server.service");
  EXPECT_EQ(UnitFileName("redis.service"), "redis.service");
  EXPECT_EQ(UnitFileName("getty@tty1"), "getty@tty1.service");
  // A leading dash could be read as an option, a slash as a path, and a bare ".service" has no
  // name before the suffix. Each is answered with an empty string.
  for (const char* bad : {"", "-x", "a b", "a/b", "a;b", "x\n", ".service"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(UnitFileName(bad), "");
  }

  // A reloading unit still serves, so it counts as running, and a failed one counts as stopped. An
  // empty or unlisted word must give kUnknown rather than a guess.
  const std::vector<std::pair<const char*, ServiceState>> states = {
      {"active", ServiceState::kRunning},         {"reloading", ServiceState::kRunning},
      {"inactive", ServiceState::kStopped},       {"failed", ServiceState::kStopped},
      {"activating", ServiceState::kStartPending}, {"deactivating", ServiceState::kStopPending},
      {"", ServiceState::kUnknown},               {"unknown", ServiceState::kUnknown},
  };
  for (const auto& [word, state] : states) {
    SCOPED_TRACE(word);
    EXPECT_EQ(StateFromActiveWord(word), state);
  }

  ServiceDefinition redis;
  redis.description = "Redis 100% local";
  redis.program = "/opt/base dir/Redis/redis-server";
  // Each argument after the path exercises one escape: quotes and backslashes get a backslash,
  // while $ and % are doubled because systemd expands variables and specifiers. So $HOME must be
  // written as $$HOME and %n as %%n to reach the program unchanged.
  redis.arguments = {"/opt/base dir/Redis/redis.conf", "say \"hi\"", "back\\slash", "$HOME", "%n"};
  const std::string unit = BuildUnitFile(redis);
  EXPECT_NE(unit.find("Description=Redis 100%% local\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/opt/base dir/Redis/redis-server\" \"/opt/base dir/Redis/redis.conf\" "
                      "\"say \\\"hi\\\"\" \"back\\\\slash\" \"$$HOME\" \"%%n\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  ServiceDefinition bad = redis;
  bad.program = "redis-server";
  EXPECT_EQ(BuildUnitFile(bad), "") << "relative program";
  bad = redis;
  bad.arguments.push_back("line\nExecStartPre=/bin/evil");
  EXPECT_EQ(BuildUnitFile(bad), "") << "a line end would add a setting";
  bad = redis;
  bad.description = "ends in \\";
  EXPECT_EQ(BuildUnitFile(bad), "") << "would continue the line";
  bad = redis;
  // A lone semicolon separates two commands in an ExecStart line, so the builder refuses it as an
  // argument.
  bad.arguments.push_back(";");
  EXPECT_EQ(BuildUnitFile(bad), "");

  // A marker comment first, and settings of [Service] after the command.
  ServiceDefinition hardened = redis;
  hardened.marker = "written by the installer";
  hardened.settings = {{"User", "redis"}, {"WorkingDirectory", "/opt/100%/Redis/"}};
  const std::string hardenedUnit = BuildUnitFile(hardened);
  // Searching backwards from position 0 can match only at the very start, so this proves that the
  // marker comes first and not just that it is present.
  EXPECT_EQ(hardenedUnit.rfind("# written by the installer\n[Unit]\n", 0), 0u) << hardenedUnit;
  // Settings keep their given order and follow Restart=on-failure. Their percent signs are doubled
  // as well, but the values are not quoted as the command's words are.
  EXPECT_NE(hardenedUnit.find("Restart=on-failure\nUser=redis\nWorkingDirectory=/opt/100%%/Redis/\n\n[Install]"),
            std::string::npos)
      << hardenedUnit;
  // One broken rule per list: a line end in the value, a backslash at its end, a key that carries
  // its own '=' and line end, and an empty key.
  const std::vector<std::pair<std::string, std::string>> badSettings[] = {
      {{"WorkingDirectory", "/opt/x\nExecStartPre=/bin/evil"}},
      {{"User", "redis\\"}},
      {{"User=root\nGroup", "x"}},
      {{"", "x"}},
  };
  for (const auto& settings : badSettings) {
    // Starts again from the valid definition, so only the settings of this round can cause the
    // refusal.
    bad = hardened;
    bad.settings = settings;
    EXPECT_EQ(BuildUnitFile(bad), "") << settings.front().first;
  }
  bad = hardened;
  bad.marker = "two\nlines";
  EXPECT_EQ(BuildUnitFile(bad), "");
}

// Without systemd the probe alone decides; systemctl is never run.
class ServiceProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("service");
    m_systemctl = std::make_shared<ScriptedSystemctl>();
    CServiceControl::Options options;
    // The runner is handed over although systemd is off: a call made by mistake is then recorded,
    // and TearDown finds it.
    options.systemd = false;
    options.runner = m_systemctl;
    options.connectTimeoutMs = 500;
    m_control = std::make_unique<CServiceControl>(options);
  }
  void TearDown() override { EXPECT_TRUE(m_systemctl->calls.empty()); }

  fs::path m_folder;
  std::shared_ptr<ScriptedSystemctl> m_systemctl;
  std::unique_ptr<CServiceControl> m_control;
};

TEST_F(ServiceProbeTest, InstalledByItsFilesAndRunningByPortOrPidFile) {
  const fs::path program = m_folder / "sbin" / "broker-server";
  fs::create_directories(program.parent_path());
  Listener listener;
  ASSERT_GT(listener.Port(), 0);
  ServiceProbe probe;
  // One existing path is enough. The first never exists, so the answer changes when the second is
  // written.
  probe.installedPaths = {(m_folder / "missing").string(), program.string()};
  probe.host = "127.0.0.1";
  probe.port = listener.Port();
  m_control->SetProbe(L"RabbitMQ", probe);

  EXPECT_FALSE(m_control->IsServiceInstalled(L"RabbitMQ")) << "program not there yet";
  // The port already answers while the program file is missing, which shows that running and
  // installed are judged separately.
  EXPECT_TRUE(m_control->IsServiceRunning(L"rabbitmq")) << "names compare without case";
  WriteText(program, "#!/bin/sh\n");
  EXPECT_TRUE(m_control->IsServiceInstalled(L"RABBITMQ"));
  EXPECT_EQ(m_control->QueryServiceState(L"RabbitMQ"), ServiceState::kRunning);

  listener.Close();
  EXPECT_FALSE(m_control->IsServiceRunning(L"RabbitMQ")) << "the port refuses now";
  EXPECT_EQ(m_control->QueryServiceState(L"RabbitMQ"), ServiceState::kStopped);

  // The pid file: only a live process counts, whatever else the file holds.
  const fs::path pidFolder = m_folder / "mnesia";
  fs::create_directories(pidFolder);
  // Setting the probe again under the same name replaces the old one. Its port is still the closed
  // one, so from here the pid file alone decides; the pattern has to match the file name written
  // below.
  probe.pidFiles = {(pidFolder / "*.pid").string()};
  m_control->SetProbe(L"RabbitMQ", probe);
  // Zero and negative numbers address process groups in kill, so they must not pass for a live
  // process. White space around the number is accepted, but a letter after it spoils the whole
  // file, even when the digits are this test's own live process.
  const std::vector<std::pair<std::string, bool>> pidFiles = {
      {"", false},
      {"not a pid", false},
      {"0", false},
      {"-5", false},
      {std::to_string(DeadPid()), false},
      {std::to_string(::getpid()) + "x", false},
      {std::to_string(::getpid()), true},
      {" " + std::to_string(::getpid()) + "\n", true},
  };
  for (const auto& [content, running] : pidFiles) {
    SCOPED_TRACE("pid file \"" + content + "\"");
    WriteText(pidFolder / "rabbit@localhost.pid", content);
    EXPECT_EQ(m_control->IsServiceRunning(L"RabbitMQ"), running);
  }

  // With no probe set for the name there is nothing to judge by: not installed, and a state of
  // unknown rather than stopped.
  EXPECT_FALSE(m_control->IsServiceInstalled(L"unknown"));
  EXPECT_EQ(m_control->QueryServiceState(L"unknown"), ServiceState::kUnknown);
}

TEST_F(ServiceProbeTest, ChangesNeedSystemd) {
  // The program path is absolute, as a unit file needs, so the refusals below come from the
  // missing systemd and not from a bad definition.
  ServiceDefinition definition{"Redis", "/usr/bin/redis-server", {}, {}, {}};
  m_control->SetProbe(L"redis", ServiceProbe{{"redis"}, {}, "", 0, {}});
  EXPECT_FALSE(m_control->InstallService(L"redis", definition));
  EXPECT_FALSE(m_control->StartService(L"redis"));
  EXPECT_FALSE(m_control->StopService(L"redis"));
  EXPECT_FALSE(m_control->RemoveService(L"redis"));
}

class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = OwnScratchDir("systemd");
    m_systemctl = std::make_shared<ScriptedSystemctl>();
    CServiceControl::Options options;
    options.systemd = true;
    options.runner = m_systemctl;
    // Unit files go to the scratch folder, so installing and removing never touch the system's own
    // units.
    options.unitFolder = m_folder.string();
    options.connectTimeoutMs = 500;
    m_control = std::make_unique<CServiceControl>(options);
  }

  fs::path m_folder;
  std::shared_ptr<ScriptedSystemctl> m_systemctl;
  std::unique_ptr<CServiceControl> m_control;
};

TEST_F(SystemdServiceTest, QueriesAskSystemctlAndFallBackToTheProbe) {
  m_control->SetProbe(L"RabbitMQ", BrokerServiceProbe("127.0.0.1", 1));
  // Both replies carry a non-zero exit code with a meaningful word. The word has to decide: judged
  // by exit code 1, the disabled unit would look uninstalled.
  m_systemctl->Reply("is-enabled -- rabbitmq-server.service", "disabled\n", 1);
  m_systemctl->Reply("is-active -- rabbitmq-server.service", "activating\n", 3);
  EXPECT_TRUE(m_control->IsServiceInstalled(L"RabbitMQ")) << "a disabled unit is still installed";
  EXPECT_EQ(m_control->QueryServiceState(L"RabbitMQ"), ServiceState::kStartPending);
  ASSERT_FALSE(m_systemctl->calls.empty());
  // The one place where the whole command line is compared. The "--" ends the options, so what
  // follows can only be taken as a unit name.
  EXPECT_EQ(m_systemctl->calls.front(),
            (std::vector<std::string>{"systemctl", "--no-pager", "--no-ask-password", "is-enabled", "--",
                                      "rabbitmq-server.service"}));

  m_systemctl->Reply("is-active -- rabbitmq-server.service", "active\n");
  EXPECT_TRUE(m_control->IsServiceRunning(L"RabbitMQ"));

  // A service systemd does not know is judged by its probe; a broker started by hand on its port
  // runs although its unit is inactive.
  Listener listener;
  ServiceProbe probe;
  probe.units = {"broker"};
  // Any existing path will do as proof of installation, and the scratch folder is sure to exist.
  probe.installedPaths = {m_folder.string()};
  probe.host = "127.0.0.1";
  probe.port = listener.Port();
  m_control->SetProbe(L"Broker", probe);
  // An unknown unit may be reported by a word or by no output at all; both must lead to the probe.
  for (const char* notFound : {"not-found\n", ""}) {
    SCOPED_TRACE(notFound);
    m_systemctl->Reply("is-enabled -- broker.service", notFound, 1);
    m_systemctl->Reply("is-active -- broker.service", "inactive\n", 3);
    EXPECT_TRUE(m_control->IsServiceInstalled(L"Broker"));
    EXPECT_TRUE(m_control->IsServiceRunning(L"Broker"));
    EXPECT_EQ(m_control->QueryServiceState(L"Broker"), ServiceState::kRunning);
  }
  // The last scripted reply is still the empty one and no path is left, so neither source says
  // installed. The listener is still open: an answering port proves running, not installed.
  probe.installedPaths.clear();
  m_control->SetProbe(L"Broker", probe);
  EXPECT_FALSE(m_control->IsServiceInstalled(L"Broker"));

  // A systemctl that hangs or cannot start tells nothing.
  CommandResult hung;
  hung.started = true;
  hung.timedOut = true;
  // The text alone would mean installed, so the test fails if output is believed after a timeout.
  hung.output = "enabled\n";
  m_systemctl->replies["is-enabled -- broker.service"] = hung;
  EXPECT_FALSE(m_control->IsServiceInstalled(L"Broker"));
}

TEST_F(SystemdServiceTest, InstallStartStopRemove) {
  ServiceDefinition definition{"Redis", "/opt/base/Redis/redis-server", {"/opt/base/Redis/redis.conf"}, {}, {}};
  // Both replies are needed, since an unscripted call counts as failed and the installation would
  // then report failure. No probe is set here: the unit name comes from the service name alone.
  m_systemctl->Reply("daemon-reload", "");
  m_systemctl->Reply("enable -- redis.service", "");
  ASSERT_TRUE(m_control->InstallService(L"redis", definition));
  const fs::path unitFile = m_folder / "redis.service";
  EXPECT_NE(ReadText(unitFile).find("ExecStart=\"/opt/base/Redis/redis-server\" \"/opt/base/Redis/redis.conf\"\n"),
            std::string::npos);
  // The reload comes first so that systemd knows the new unit file before it is asked to enable
  // it.
  EXPECT_EQ(m_systemctl->Verbs(), (std::vector<std::string>{"daemon-reload", "enable -- redis.service"}));

  m_systemctl->calls.clear();
  m_systemctl->Reply("is-enabled -- redis.service", "enabled\n");
  m_systemctl->Reply("start -- redis.service", "");
  m_systemctl->Reply("stop -- redis.service", "", 5);
  EXPECT_TRUE(m_control->StartService(L"redis"));
  EXPECT_FALSE(m_control->StopService(L"redis")) << "systemctl's failure is reported";
  // Each change first asks whether the unit is known and only then acts, so the is-enabled query
  // appears twice.
  EXPECT_EQ(m_systemctl->Verbs(), (std::vector<std::string>{"is-enabled -- redis.service", "start -- redis.service",
                                                            "is-enabled -- redis.service", "stop -- redis.service"}));

  m_systemctl->calls.clear();
  m_systemctl->Reply("disable -- redis.service", "");
  EXPECT_TRUE(m_control->RemoveService(L"redis"));
  EXPECT_FALSE(fs::exists(unitFile));
  // The is-enabled reply from the previous step still applies. Disabling comes before the reload,
  // which lets systemd drop the unit once its file is gone.
  EXPECT_EQ(m_systemctl->Verbs(), (std::vector<std::string>{"is-enabled -- redis.service",
                                                            "disable -- redis.service", "daemon-reload"}));

  m_systemctl->Reply("is-enabled -- redis.service", "not-found\n", 1);
  EXPECT_FALSE(m_control->RemoveService(L"redis")) << "nothing to remove";
  EXPECT_FALSE(m_control->StartService(L"redis"));

  m_systemctl->calls.clear();
  // A relative program gives an empty unit text, so the installation has to stop before it writes
  // a file or runs systemctl. The calls were cleared just above, which makes the empty list below
  // count for this attempt only.
  definition.program = "redis-server";
  EXPECT_FALSE(m_control->InstallService(L"redis", definition));
  EXPECT_TRUE(m_systemctl->calls.empty());
  EXPECT_FALSE(fs::exists(unitFile));
}

TEST(RunProgramTest, RunsWithoutAShellAndBoundsTheTime) {
  // A shell would split at the semicolon, run $(id) and strip the quotes; echo just prints its two
  // arguments with a blank between them.
  const CommandResult echo = RunProgram({"echo", "a b;$(id)", "'q'"}, 5000);
  EXPECT_TRUE(echo.started);
  EXPECT_FALSE(echo.timedOut);
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_EQ(echo.output, "a b;$(id) 'q'\n") << "arguments reach the program as they are";

  const CommandResult failing = RunProgram({"false"}, 5000);
  EXPECT_TRUE(failing.started);
  EXPECT_EQ(failing.exitCode, 1);

  // A program that cannot be executed, or an empty argument list, is told apart from one that ran
  // and failed, as "false" did above, by started staying false.
  EXPECT_FALSE(RunProgram({"/nonexistent/program"}, 5000).started);
  EXPECT_FALSE(RunProgram({}, 5000).started);

  const auto start = std::chrono::steady_clock::now();
  // The limit is 200 ms against a sleep of 30 s. The bound of 5 s below leaves room for a slow
  // machine yet still proves that the sleep was cut short; -1 stands for the missing exit code.
  const CommandResult slow = RunProgram({"sleep", "30"}, 200);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunProgramTest, ProgramGetsDefaultSignalMask) {
  // The programs block the console signals in every thread; a child must not inherit that.
  sigset_t block;
  sigset_t previous;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  // A signal mask survives both fork and exec, so without a reset in the child the shell would
  // start with SIGTERM blocked. The old mask is kept and put back before the checks.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // The shell signals itself. With SIGTERM blocked it would go on to print "survived"; with the
  // default mask it dies before the echo.
  const CommandResult result = RunProgram({"/bin/sh", "-c", "kill -TERM $$; echo survived"}, 5000);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exitCode, -1) << "ended by the signal";
}

TEST(LiveServiceTest, BrokerOfThisMachineIsInstalledAndRunning) {
  // Default options and the real system: no scripted runner, so the result depends on the machine
  // and on the broker address in the test environment.
  CServiceControl control;
  control.SetProbe(L"RabbitMQ", BrokerServiceProbe(testenv::Servers().brokerHost, testenv::Servers().brokerPort));
  EXPECT_TRUE(control.IsServiceInstalled(L"RabbitMQ"));
  EXPECT_TRUE(control.IsServiceRunning(L"RabbitMQ"));
  EXPECT_EQ(control.QueryServiceState(L"RabbitMQ"), ServiceState::kRunning);
  EXPECT_FALSE(control.IsServiceInstalled(L"NoSuchServiceHere"));
}

}  // namespace
