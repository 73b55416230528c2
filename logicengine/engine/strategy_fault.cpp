#include "logicengine/engine/strategy_fault.h"

#include <cstring>

#include "logicengine/plugin/dll_object.h"
#include "platform/crash/crash_text.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kLineBytes = 2048;

// Filled before any fault; the filter only reads them.
char g_logFolder[kPathBytes];
char g_baseName[256];
char g_faultFile[kPathBytes];

void CopyText(char* target, std::size_t size, const std::string& text) {
  const std::size_t length = text.size() < size ? text.size() : 0;
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}


void AppendSignal(platform::crash::detail::FixedText& text, int signal) {
  text.Append("signal ");
  text.AppendDecimal(signal);
  text.Append(" (");
  text.Append(platform::crash::FatalSignalName(signal));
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
  return platform::crash::AppendToFile(path.c_str(), line.data(), line.size());
}

void StrategyFaultSignalFilter(const platform::crash::FatalSignalInfo& info) {
  const CStrategyCall* call = CurrentStrategyCall();
  if (!call) return;
  using platform::crash::detail::FixedText;
  const platform::crash::detail::CivilTime now = platform::crash::detail::LocalCivilNow();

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
  platform::crash::detail::AppendCivilTime(line, now);
  line.Append("    ");
  line.Append(call->DescriptionCp936().c_str());
  line.Append(" ended the process: ");
  AppendSignal(line, info.signal);
  line.Append("\r\n");
  if (g_logFolder[0] && logPath.Ok() && line.Ok()) platform::crash::AppendToFile(path, line.Data(), line.Length());

  platform::crash::CrashDumpSignalFilter(info);

  FixedText fault(buffer, sizeof buffer);
  fault.Append(call->NameUtf8().c_str());
  fault.Append("\t");
  fault.Append(call->LibraryUtf8().c_str());
  fault.Append("\tended the process with ");
  AppendSignal(fault, info.signal);
  fault.Append("\n");
  if (fault.Ok()) platform::crash::AppendToFile(g_faultFile, fault.Data(), fault.Length());
}

}  // namespace qorlogic
