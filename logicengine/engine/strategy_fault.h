#pragma once
// What qorlogic leaves behind when a strategy brings a logic thread or the process down: one line
// per fault in a fault file that the next start reads into its last-run report, and, for a fatal
// signal inside a strategy call, a line in the run log and a crash dump naming the strategy.
#include <string>
#include <vector>

#include "platform/crash/crash.h"

namespace qorlogic {

// Notes (UTF-8) the run log's folder and base name ("<folder>/<base>_err_Y_MM_DD.log"), the fault
// file and the block file, for the signal filter. Call before the filter can run; later calls
// replace them.
void PrepareStrategyFaultReport(const std::string& logFolder, const std::string& baseName,
                                const std::string& faultFile, const std::string& blockFile = std::string());

// Appends "name<TAB>library<TAB>what" (UTF-8) and a line end to the fault file, creating it. A line
// this process already recorded since the last ForgetRecordedStrategyFaults is not written again
// (one fault, one line). False when it cannot be written.
bool RecordStrategyFault(const std::wstring& faultFile, const std::wstring& name, const std::wstring& library,
                         const std::wstring& what);
// The fault file was taken: a fault seen again is recorded again.
void ForgetRecordedStrategyFaults();

// One line of the block file: a strategy that ended the process, with the fingerprint of its library
// and parameters at that moment ("name<TAB>fingerprint<TAB>what", UTF-8). While the fingerprint is
// the strategy's present one, the strategy is not run.
struct StrategyBlock {
  std::wstring name;
  std::string fingerprint;
  std::wstring what;
};
// The lines of the block file (none when it is missing); lines without a fingerprint are skipped.
std::vector<StrategyBlock> ReadStrategyBlocks(const std::wstring& blockFile);
// Replaces the block file by these lines (through a temporary file); removes it when there are
// none. False when it cannot be written.
bool WriteStrategyBlocks(const std::wstring& blockFile, const std::vector<StrategyBlock>& blocks);

// The fatal-signal filter of qorlogic. Outside a strategy call it does nothing (the process ends
// silently). Inside one it appends "time    strategy <name> (library <path>) ended the process:
// signal N (NAME)" to the run log, writes the crash dump (which names the strategy) and records the
// fault for the next start; when the strategy has a fingerprint, it also appends its line to the
// block file, so that the next start does not run it again. Async-signal-safe.
void StrategyFaultSignalFilter(const platform::crash::FatalSignalInfo& info);

}  // namespace qorlogic
