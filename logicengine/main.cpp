// qorlogic: the logic engine. One executable runs as the main process "qorlogic" and as numbered
// copies "qorlogic01" ... "qorlogic10" (copies or symbolic links of it); a process picks its
// logic-thread prefixes from its own file name and qorlogic.ini [Thread]. "qorlogic <library>" only
// test-loads that strategy library and quits.
//
// Console events: SIGINT (Ctrl+C), SIGHUP (the terminal went away, as a closed console window) and
// SIGTERM are taken by one listening thread, which only records the stop; the supervision loop's
// pause wakes on it and the main thread unloads in order. The process then exits with 0.
//
// Exit status: 0 after a stop, a refused second instance, a failed start and a test load; 1 when
// the broker is installed but never accepts the test login; 2 after a stop that had to give up a
// logic thread stuck in a strategy call (named in the run log as "strategy <name> did not stop").
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/console_level.h"
#include "common/mq/broker_check.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/stop_watchdog.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/plugin/dll_object.h"
#include "logicengine/plugin/plugin_policy.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/signals/signals.h"
#include "platform/text/text.h"

namespace {

using platform::signals::ConsoleEvent;
using qorlogic::CZaftGatewayCoreWrapper;

constexpr int kExitBrokerGaveUp = 1;
constexpr int kStopMarginMs = 2000;

std::string_view ConsoleEventText(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::kInterrupt: return "ctrl-c event\n";
    case ConsoleEvent::kHangUp: return "ctrl-close event\n";
    case ConsoleEvent::kTerminate: return "ctrl-shutdown event\n";
  }
  return "";
}

// Loads one strategy library as the configuration tools ask: the host's own messages tell the
// outcome. The library named on the command line loads as given.
void TestLoad(const std::wstring& library) {
  qorlogic::CZAFTDataAccess access(nullptr);
  access.ConnectDatabases(false, false);
  qorlogic::CDLLObject host(&access);
  host.SetLoadPolicy(qorlogic::CPluginPolicy::AsGiven());
  host.Load(library);
  host.FreeDll();
}

}  // namespace

int main(int argc, char** argv) {
  // A numbered copy made as a symbolic link takes its name and folder from the link.
  platform::files::SetProgramPathFromArgv0(argc > 0 ? argv[0] : nullptr);
  // The Linux console takes UTF-8; log files are converted to code page 936 where they are written.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  // Which lines the console shows: [log] level of qorlogic.ini, else of qorcore.ini beside it.
  logsettings::ApplyConsoleLevel({qorlogic::LogicIniPath(), settings::CoreIniPath()});

  platform::signals::CStopRequest stopRequest;
  platform::signals::CConsoleSignalListener listener;
  const bool listening = listener.Start([&stopRequest](ConsoleEvent event) {
    platform::console::WriteNarrow(ConsoleEventText(event));
    stopRequest.Request(event);
  });
  if (!listening) return 0;

  const std::string folder = platform::files::ProgramFolder();
  qorlogic::CPluginPolicy::SetDefault(qorlogic::CPluginPolicy::FromIni(folder, qorlogic::LogicIniPath()));

  const std::wstring fileName = qorlogic::GetExeFileName();
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::text::Utf8ToWide(argv[i]));
  const qorlogic::ProcessChoice choice = qorlogic::ChoosePrefixes(fileName, arguments);
  if (choice.testLoad) {
    TestLoad(arguments.front());
    return 0;
  }

  const CZaftGatewayCoreWrapper::Timing timing = CZaftGatewayCoreWrapper::ReadTiming(qorlogic::LogicIniPath());
  bool messageQueueMode = false;
  BrokerCheckTiming brokerTiming;
  brokerTiming.pauseMs = timing.brokerPauseMs;
  switch (CheckLocalRabbitMQService(stopRequest, brokerTiming)) {
    case BrokerCheckOutcome::kNotInstalled: messageQueueMode = false; break;
    case BrokerCheckOutcome::kConnected: messageQueueMode = true; break;
    case BrokerCheckOutcome::kStopped: return 0;
    case BrokerCheckOutcome::kGaveUp:
      stopRequest.WaitForRequest(timing.brokerPauseMs);
      return kExitBrokerGaveUp;
  }

  auto engine = std::make_unique<CZaftGatewayCoreWrapper>(choice.prefixes);
  engine->SetStopRequest(&stopRequest);
  // The program's own file name (the name with which prefixes are chosen carries an extension).
  engine->PrintLog(platform::text::FormatW(L"ProcessInfo: Init ProcessName:%ls, PrefixList size:%d. argc:%d\r\n",
                                           platform::text::Utf8ToWide(platform::files::ProgramFileName()).c_str(), static_cast<int>(choice.prefixes.size()), argc));
  for (int i = 0; i < argc; ++i) {
    engine->PrintLog(platform::text::FormatW(L"ProcessInfo: arg index:%d. argv:%ls\r\n", i,
                                             platform::text::Utf8ToWide(argv[i]).c_str()));
  }
  std::wstring logFolder;
  GetModuleDirectory(logFolder);
  logFolder += L"/log";
  // The unload waits for the logic threads for timing.stopWaitMs; a main thread held beyond that and
  // a margin is given up.
  qorlogic::CStopWatchdog watchdog(stopRequest, timing.stopWaitMs + kStopMarginMs,
                                   CZaftGatewayCoreWrapper::kExitStrategyHung, platform::text::WideToUtf8(logFolder),
                                   platform::text::WideToUtf8(engine->BaseName()), engine->StrategyFaultPath());
  const int status = engine->Run(messageQueueMode);
  if (status == CZaftGatewayCoreWrapper::kExitStrategyHung) {
    // A logic thread given up in a strategy call may still run the strategy's code: the process
    // ends here, without the static destructors and library finalisers that code might still use.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  engine.reset();
  return status;
}
