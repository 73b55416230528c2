#pragma once
// Crash dumps. One process-wide filter handles the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGABRT on the thread that raised them; after it returns the signal is raised again with its
// default action, so the process always ends (with a core file where the system makes one).
//
// The crash-dump filter writes "CrashDumpFile_YYYYMMDD_hhmmss.dmp" beside the program: a text
// with the signal, its code, the faulting address, the process and thread ids and a backtrace.
//
// Protection: once DisableSetFatalSignalFilter has run, SetFatalSignalFilter ignores every
// further filter and returns null, so later code cannot take the crash handling over through this
// interface. Code that calls sigaction or signal directly is not stopped by this; the handler is
// put back for those signals when DisableSetFatalSignalFilter runs, and CrashHandlerInPlace tells
// whether it is still there.
#include <cstddef>

namespace platform::crash {

struct FatalSignalInfo {
  int signal = 0;
  int code = 0;                    // the signal's code (why it came: bad address, raised, ...)
  const void* address = nullptr;   // the faulting address; null for a signal sent by a process
};

// Runs inside the signal handler on the faulting thread, so it may only make async-signal-safe
// calls (no allocation, no locks, no stdio).
using FatalSignalFilter = void (*)(const FatalSignalInfo& info);

// Makes filter the fatal-signal filter, installing the signal handler on first use (null: no
// filter, the signals keep their default effect). Returns the filter in place before, null when
// there was none. After DisableSetFatalSignalFilter: changes nothing and returns null.
// Also notes the program folder and the local time offset that the crash-dump filter uses.
FatalSignalFilter SetFatalSignalFilter(FatalSignalFilter filter);

// Refuses every later SetFatalSignalFilter and puts the signal handler back where other code
// replaced it. True when the handler is in place for all five signals afterwards.
bool DisableSetFatalSignalFilter();

// Whether the handler is installed for all five signals now.
bool CrashHandlerInPlace();

// The crash-dump filter. The file name carries the local time of the crash (with the offset from
// UTC as it was when the filter was set); a file of the same name is replaced. Nothing is written
// when the program folder is unknown or the path would be longer than kMaxDumpPathBytes.
void CrashDumpSignalFilter(const FatalSignalInfo& info);

// Sets CrashDumpSignalFilter and then disables further replacement, once per process: a later call
// changes nothing. True when the handler is in place. The calling thread also gets an alternate
// signal stack, so that a stack overflow on it is still dumped.
bool InstallCrashDumpHandler();

constexpr std::size_t kMaxDumpPathBytes = 4096;

// A short text naming what the calling thread is doing (a plug-in call, say); a dump written for a
// fault on this thread carries it as its "context:" line. The text is not copied: it must stay
// valid until it is replaced or cleared (null clears). Returns the text in place before.
const char* SetThreadCrashContext(const char* text);
// The calling thread's context text; "" when none. Async-signal-safe.
const char* ThreadCrashContext();

// "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL" or "SIGABRT"; "signal" for any other. Async-signal-safe.
const char* FatalSignalName(int signal);

// Appends the bytes to path, creating the file (mode 0644, a link under the name is not followed);
// async-signal-safe. False when it cannot be written.
bool AppendToFile(const char* path, const char* data, std::size_t length);

// Writes the dump text to path, replacing the file; async-signal-safe. False when the file cannot
// be created.
bool WriteCrashDump(const char* path, const FatalSignalInfo& info);

// "CrashDumpFile_%d%02d%02d_%02d%02d%02d.dmp" into out (NUL-terminated); async-signal-safe.
// Returns the length, or 0 (and out empty when size > 0) when it does not fit in size bytes.
std::size_t FormatCrashDumpFileName(char* out, std::size_t size, int year, int month, int day, int hour, int minute,
                                    int second);

}  // namespace platform::crash
