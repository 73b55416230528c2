// qorcore: the data engine. Sets up the process, decides once whether commands travel through the
// message broker, and hands control to the engine wrapper's start-up and main loop.
//
// Console events: SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went away, as a closed
// console window) are taken by one listening thread. Each of them asks for the close-event stop;
// the wrapper's main loop sees the request between two cycles and runs the stop on the main
// thread, so no cycle ever works on an engine that is being freed. The process then exits with 0.
//
// Exit status: 0 after an orderly stop; 1 whenever the program gives up (the console listener
// cannot start, the broker check gives up, a second instance, ten failed input updates), so a
// supervisor that restarts failed programs brings it back.
//
// The creation locks of the process-wide singletons (debug log, watchdog client, redundancy
// settings, database access container, common access object, upper-machine link) are
// constant-initialised mutexes or function-local statics of their classes, so they exist before
// main runs; the value-type tables are built on first use under the same guarantee. Nothing of
// that needs setting up here.
#include <clocale>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/log/console_level.h"
#include "common/mq/broker_check.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/version.h"
#include "dataengine/core/wrapper/gateway_core_wrapper.h"
#include "platform/console/console.h"
#include "platform/crash/crash.h"
#include "platform/signals/signals.h"

namespace {

using platform::signals::ConsoleEvent;

// Pause before the program ends when the broker cannot be reached.
constexpr int kGiveUpPauseMs = 10000;
constexpr int kExitFailure = GatewayCoreWrapper::kExitFailure;

// The console line of each event, named as the console control events they stand for.
std::string_view ConsoleEventText(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::kInterrupt: return "ctrl-c event\n";
    case ConsoleEvent::kHangUp: return "ctrl-close event\n";
    case ConsoleEvent::kTerminate: return "ctrl-shutdown event\n";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // "qorcore --version" names the program and its version and starts nothing (for installers).
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("qorcore %ls\n", kCoreVersion);
    return 0;
  }
  // The Linux console takes UTF-8; log files are converted to code page 936 where they are written.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  // Which lines the console shows: qorcore.ini [log] level.
  logsettings::ApplyConsoleLevel({settings::CoreIniPath()});

  // A crash from here on leaves a dump beside the program.
  platform::crash::InstallCrashDumpHandler();

  // The listener blocks the console signals before any other thread exists, so every thread
  // started later leaves them to it.
  platform::signals::CStopRequest stopRequest;
  platform::signals::CConsoleSignalListener listener;
  const bool listening = listener.Start([&stopRequest](ConsoleEvent event) {
    platform::console::WriteNarrow(ConsoleEventText(event));
    stopRequest.Request(event);
  });
  if (!listening) return kExitFailure;

  bool messageQueueMode = false;
  switch (CheckLocalRabbitMQService(stopRequest)) {
    case BrokerCheckOutcome::kNotInstalled: messageQueueMode = false; break;
    case BrokerCheckOutcome::kConnected: messageQueueMode = true; break;
    case BrokerCheckOutcome::kStopped: return 0;
    case BrokerCheckOutcome::kGaveUp:
      stopRequest.WaitForRequest(kGiveUpPauseMs);
      return kExitFailure;
  }

  auto wrapper = std::make_unique<GatewayCoreWrapper>();
  wrapper->SetStopRequest(&stopRequest);
  // A stop requested before this point is already recorded; Run sees it at its first check.
  wrapper->Run(messageQueueMode);
  const int status = wrapper->ExitStatus();
  // Whatever the loop left running (it ends without a stop after repeated input failures) is
  // stopped before the process-wide objects go away.
  wrapper.reset();
  return status;
}
