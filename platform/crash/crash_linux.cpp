// The fatal-signal handler and the dump writer. Everything the handler reaches is async-signal-safe:
// the program folder and the local time offset are noted beforehand, the text is built in fixed
// buffers and written with write(2), and backtrace's library is loaded before any crash.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/crash/crash.h"
#include "platform/crash/crash_text.h"
#include "platform/files/files.h"

namespace platform::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr std::size_t kLineBytes = 256;
constexpr mode_t kDumpFileMode = 0644;

std::atomic<FatalSignalFilter> g_filter{nullptr};
std::atomic<bool> g_replacementDisabled{false};
// Set by the first thread that enters the handler; a second fault (inside a filter, or on another
// thread at the same time) goes straight to the default action.
std::atomic<bool> g_handling{false};
std::mutex g_setLock;  // serialises the setting functions; never taken by the handler

char g_folder[kMaxDumpPathBytes];
std::atomic<bool> g_folderKnown{false};
std::atomic<long> g_utcOffsetSeconds{0};

alignas(16) char g_altStack[kAltStackBytes];
thread_local const char* t_context = nullptr;
std::once_flag g_installOnce;

bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

void WriteLine(int fd, const detail::FixedText& line) {
  if (line.Ok()) WriteAll(fd, line.Data(), line.Length());
}

detail::CivilTime LocalNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return detail::CivilFromEpochSeconds(static_cast<int64_t>(now.tv_sec) + g_utcOffsetSeconds.load());
}

void OnFatalSignal(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  if (!g_handling.exchange(true)) {
    const FatalSignalFilter filter = g_filter.load();
    if (filter) {
      FatalSignalInfo fatal;
      fatal.signal = signal;
      fatal.code = info ? info->si_code : 0;
      // A code above 0 means the kernel raised it for a fault, and only then si_addr is an address.
      fatal.address = (info && info->si_code > 0) ? info->si_addr : nullptr;
      filter(fatal);
    }
  }
  // Back to the default action and raised again: the signal is blocked while this handler runs,
  // so it is delivered (and ends the process) as soon as the handler returns. A fault re-executes
  // the faulting instruction anyway.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  ::sigaction(signal, &defaults, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

bool HandlerInstalledFor(int signal) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFatalSignal;
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  // A second fatal signal on the same thread while dumping is held back (a fault then kills).
  for (int signal : kFatalSignals) ::sigaddset(&action.sa_mask, signal);
  for (int signal : kFatalSignals) {
    if (!HandlerInstalledFor(signal)) ::sigaction(signal, &action, nullptr);
  }
}

// Notes what the dump filter needs and cannot find out safely inside a signal handler.
void PrepareDumpContext() {
  const std::string folder = files::ProgramFolder();
  g_folderKnown = false;
  if (!folder.empty() && folder.size() < sizeof g_folder) {
    std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
    g_folderKnown = true;
  }
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local)) g_utcOffsetSeconds = local.tm_gmtoff;
  // The first backtrace loads the unwinder library (allocating); do it now, not in the handler.
  void* frames[2];
  ::backtrace(frames, 2);
}

void SetUpAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof g_altStack;
  ::sigaltstack(&stack, nullptr);
}

}  // namespace

FatalSignalFilter SetFatalSignalFilter(FatalSignalFilter filter) {
  std::lock_guard<std::mutex> guard(g_setLock);
  if (g_replacementDisabled) return nullptr;
  PrepareDumpContext();
  if (filter) InstallHandlers();
  return g_filter.exchange(filter);
}

bool DisableSetFatalSignalFilter() {
  std::lock_guard<std::mutex> guard(g_setLock);
  g_replacementDisabled = true;
  InstallHandlers();
  return CrashHandlerInPlace();
}

bool CrashHandlerInPlace() {
  for (int signal : kFatalSignals) {
    if (!HandlerInstalledFor(signal)) return false;
  }
  return true;
}

bool WriteCrashDump(const char* path, const FatalSignalInfo& info) {
  if (!path || !path[0]) return false;
  // No following a link planted under the dump's name.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDumpFileMode);
  if (fd < 0) return false;
  char buffer[kLineBytes];
  {
    detail::FixedText line(buffer, sizeof buffer);
    line.Append("signal: ");
    line.AppendDecimal(info.signal);
    line.Append(" (");
    line.Append(FatalSignalName(info.signal));
    line.Append(")\ncode: ");
    line.AppendDecimal(info.code);
    line.Append("\naddress: ");
    line.AppendHex(reinterpret_cast<uintptr_t>(info.address), 2 * static_cast<int>(sizeof(void*)));
    line.Append("\n");
    WriteLine(fd, line);
  }
  {
    detail::FixedText line(buffer, sizeof buffer);
    line.Append("pid: ");
    line.AppendDecimal(::getpid());
    line.Append("\nthread: ");
    line.AppendDecimal(::gettid());
    const detail::CivilTime now = LocalNow();
    line.Append("\ntime: ");
    detail::AppendCivilTime(line, now);
    line.Append("\n");
    WriteLine(fd, line);
  }
  if (const char* context = t_context; context && context[0]) {
    WriteAll(fd, "context: ", 9);
    WriteAll(fd, context, std::strlen(context));
    WriteAll(fd, "\n", 1);
  }
  WriteAll(fd, "backtrace:\n", 11);
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  if (count > 0) ::backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
  return true;
}

void CrashDumpSignalFilter(const FatalSignalInfo& info) {
  if (!g_folderKnown.load()) return;
  const detail::CivilTime now = LocalNow();
  char name[64];
  if (FormatCrashDumpFileName(name, sizeof name, static_cast<int>(now.year), now.month, now.day, now.hour, now.minute,
                              now.second) == 0) {
    return;
  }
  char path[kMaxDumpPathBytes];
  detail::FixedText text(path, sizeof path);
  text.Append(g_folder);
  text.Append("/");
  text.Append(name);
  if (!text.Ok()) return;
  WriteCrashDump(path, info);
}

const char* SetThreadCrashContext(const char* text) {
  const char* before = t_context;
  t_context = text;
  return before;
}

const char* ThreadCrashContext() { return t_context ? t_context : ""; }

const char* FatalSignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

bool AppendToFile(const char* path, const char* data, std::size_t length) {
  if (!path || !path[0]) return false;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kDumpFileMode);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, length);
  ::close(fd);
  return written;
}

namespace detail {

CivilTime LocalCivilNow() { return LocalNow(); }

}  // namespace detail

bool InstallCrashDumpHandler() {
  std::call_once(g_installOnce, [] {
    SetUpAltStack();
    SetFatalSignalFilter(CrashDumpSignalFilter);
    DisableSetFatalSignalFilter();
  });
  return CrashHandlerInPlace();
}

}  // namespace platform::crash
