#include "logicengine/engine/strategy_fault.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logicengine/plugin/dll_object.h"
#include "platform/crash/crash_text.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kLineBytes = 2048;
constexpr mode_t kFileMode = 0644;

// Filled before any fault; the filter only reads them.
char g_logFolder[kPathBytes];
char g_baseName[256];
char g_faultFile[kPathBytes];

void CopyText(char* target, std::size_t size, const std::string& text) {
  const std::size_t length = text.size() < size ? text.size() : 0;
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

bool AppendBytes(const char* path, const char* data, std::size_t length) {
  if (!path[0]) return false;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return false;
  bool ok = true;
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  ::close(fd);
  return ok;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void AppendSignal(platform::crash::detail::FixedText& text, int signal) {
  text.Append("signal ");
  text.AppendDecimal(signal);
  text.Append(" (");
  text.Append(SignalName(signal));
  text.Append(")");
}

}  // namespace

void PrepareStrategyFaultReport(const std::string& logFolder, const std::string& baseName,
                                const std::string& faultFile) {
  CopyText(g_logFolder, sizeof g_logFolder, logFolder);
  CopyText(g_baseName, sizeof g_baseName, baseName);
  CopyText(g_faultFile, sizeof g_faultFile, faultFile);
}

bool RecordStrategyFault(const std::wstring& faultFile, const std::wstring& name, const std::wstring& library,
                         const std::wstring& what) {
  const std::string line = platform::text::WideToUtf8(name + L"\t" + library + L"\t" + what) + "\n";
  const std::string path = platform::text::WideToUtf8(faultFile);
  return AppendBytes(path.c_str(), line.data(), line.size());
}

void StrategyFaultSignalFilter(const platform::crash::FatalSignalInfo& info) {
  const CStrategyCall* call = CurrentStrategyCall();
  if (!call) return;
  using platform::crash::detail::FixedText;
  const platform::crash::LocalTimeParts now = platform::crash::SignalSafeLocalNow();

  // The run log of today, as the engine names it; its lines are code page 936.
  char path[kPathBytes];
  FixedText logPath(path, sizeof path);
  logPath.Append(g_logFolder);
  logPath.Append("/");
  logPath.Append(g_baseName);
  logPath.Append("_err_");
  logPath.AppendDecimal(now.year);
  logPath.Append("_");
  logPath.AppendDecimal(now.month, 2);
  logPath.Append("_");
  logPath.AppendDecimal(now.day, 2);
  logPath.Append(".log");
  char buffer[kLineBytes];
  FixedText line(buffer, sizeof buffer);
  line.AppendDecimal(now.year, 4);
  line.Append("-");
  line.AppendDecimal(now.month, 2);
  line.Append("-");
  line.AppendDecimal(now.day, 2);
  line.Append(" ");
  line.AppendDecimal(now.hour, 2);
  line.Append(":");
  line.AppendDecimal(now.minute, 2);
  line.Append(":");
  line.AppendDecimal(now.second, 2);
  line.Append("    ");
  line.Append(call->DescriptionCp936().c_str());
  line.Append(" ended the process: ");
  AppendSignal(line, info.signal);
  line.Append("\r\n");
  if (g_logFolder[0] && logPath.Ok() && line.Ok()) AppendBytes(path, line.Data(), line.Length());

  platform::crash::CrashDumpSignalFilter(info);

  FixedText fault(buffer, sizeof buffer);
  fault.Append(call->NameUtf8().c_str());
  fault.Append("\t");
  fault.Append(call->LibraryUtf8().c_str());
  fault.Append("\tended the process with ");
  AppendSignal(fault, info.signal);
  fault.Append("\n");
  if (fault.Ok()) AppendBytes(g_faultFile, fault.Data(), fault.Length());
}

}  // namespace qorlogic
