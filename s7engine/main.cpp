// qorSiemenseTCPCore: the data engine's edition for S7 controllers. Installed as numbered copies
// (qorSiemenseTCPCore1, qorSiemenseTCPCore2 … or symbolic links of those names to one binary) in a
// folder below qorcore's; each serves the controllers of its number.
//
// SIGINT, SIGTERM and SIGHUP print their event line and ask for the close-event stop, which the
// main loop runs on this thread; the process then exits with 0.
#include <clocale>
#include <string_view>

#include "common/log/console_level.h"
#include "common/settings/install_settings.h"
#include "platform/console/console.h"
#include "platform/crash/crash.h"
#include "platform/files/files.h"
#include "platform/signals/signals.h"
#include "platform/text/text.h"
#include "s7engine/core/gateway_core_wrapper.h"

namespace {

using platform::signals::ConsoleEvent;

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
  // A copy made with `ln -s` takes its name and folder from the link.
  if (argc > 0) platform::files::SetProgramPathFromArgv0(argv[0]);
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  // Installation keys missing from the copy's own qorcore.ini come from qorcore's, one folder up.
  const std::wstring folder = platform::text::Utf8ToWide(platform::files::ProgramFolder());
  const std::string parentIni = platform::text::WideToUtf8(s7engine::GetParentFolder(folder)) + "/qorcore.ini";
  settings::SetFallbackIniPath(parentIni);
  // Which lines the console shows: [log] level of the copy's qorcore.ini or config.ini, else of qorcore's.
  logsettings::ApplyConsoleLevel(
      {settings::CoreIniPath(), platform::files::ProgramFolder() + "/config.ini", parentIni});
  platform::crash::InstallCrashDumpHandler();

  platform::signals::CStopRequest stopRequest;
  platform::signals::CConsoleSignalListener listener;
  if (!listener.Start([&stopRequest](ConsoleEvent event) {
        platform::console::WriteNarrow(ConsoleEventText(event));
        stopRequest.Request(event);
      })) {
    return 0;
  }
  s7engine::GatewayCoreWrapper wrapper;
  wrapper.SetStopRequest(&stopRequest);
  wrapper.Run();
  return 0;
}
