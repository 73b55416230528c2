#pragma once
// What qorlogic leaves behind when a strategy brings a logic thread or the process down: one line
// per fault in a fault file that the next start reads into its last-run report, and, for a fatal
// signal inside a strategy call, a line in the run log and a crash dump naming the strategy.
#include <string>

#include "platform/crash/crash.h"

namespace qorlogic {

// Notes (UTF-8) the run log's folder and base name ("<folder>/<base>_err_Y_MM_DD.log") and the
// fault file, for the signal filter. Call before the filter can run; later calls replace them.
void PrepareStrategyFaultReport(const std::string& logFolder, const std::string& baseName,
                                const std::string& faultFile);

// Appends "name<TAB>library<TAB>what" (UTF-8) and a line end to the fault file, creating it. False
// when it cannot be written.
bool RecordStrategyFault(const std::wstring& faultFile, const std::wstring& name, const std::wstring& library,
                         const std::wstring& what);

// The fatal-signal filter of qorlogic. Outside a strategy call it does nothing (the process ends
// silently). Inside one it appends "time    strategy <name> (library <path>) ended the process:
// signal N (NAME)" to the run log, writes the crash dump (which names the strategy) and records the
// fault for the next start. Async-signal-safe.
void StrategyFaultSignalFilter(const platform::crash::FatalSignalInfo& info);

}  // namespace qorlogic
