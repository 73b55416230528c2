/*
 * Keeps a record of strategies that hung or crashed, so that a later start can report them and
 * leave crashed ones unrun. PrepareStrategyFaultReport copies the paths into fixed buffers; when a
 * fatal signal strikes inside a strategy call, StrategyFaultSignalFilter reads them and appends to
 * the run log, the fault file and the block file. RecordStrategyFault writes fault lines from
 * ordinary code and remembers them under a lock to avoid repeats. ReadStrategyBlocks and
 * WriteStrategyBlocks handle the block file, one tab-separated line per block.
 */
#include "logicengine/engine/strategy_fault.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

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
char g_blockFile[kPathBytes];

// The fault lines this process wrote since the fault file was last taken.
std::mutex g_recordedLock;
std::set<std::string> g_recorded;

// Text that does not fit together with its end mark becomes empty rather than cut, since a cut
// path would name another file. A 256-byte buffer takes up to 255 bytes.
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
                                const std::string& faultFile, const std::string& blockFile) {
  CopyText(g_logFolder, sizeof g_logFolder, logFolder);
  CopyText(g_baseName, sizeof g_baseName, baseName);
  CopyText(g_faultFile, sizeof g_faultFile, faultFile);
  CopyText(g_blockFile, sizeof g_blockFile, blockFile);
}

bool RecordStrategyFault(const std::wstring& faultFile, const std::wstring& name, const std::wstring& library,
                         const std::wstring& what) {
  const std::string line = platform::text::WideToUtf8(name + L"\t" + library + L"\t" + what) + "\n";
  const std::string path = platform::text::WideToUtf8(faultFile);
  std::lock_guard<std::mutex> lock(g_recordedLock);
  // A line already written to this file counts as success, so a repeated fault appears once until
  // ForgetRecordedStrategyFaults is called. A failed append is not remembered, and the next call
  // tries again.
  if (g_recorded.count(path + "\n" + line) > 0) return true;
  if (!platform::crash::AppendToFile(path.c_str(), line.data(), line.size())) return false;
  g_recorded.insert(path + "\n" + line);
  return true;
}

void ForgetRecordedStrategyFaults() {
  std::lock_guard<std::mutex> lock(g_recordedLock);
  g_recorded.clear();
}

std::vector<StrategyBlock> ReadStrategyBlocks(const std::wstring& blockFile) {
  std::vector<StrategyBlock> blocks;
  std::ifstream in(platform::text::WideToUtf8(blockFile), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find('\t');
    // A line needs a name and a fingerprint, while the reason may be missing. A name without a
    // tab, or a tab at the start, skips the line.
    if (first == std::string::npos || first == 0) continue;
    const size_t second = line.find('\t', first + 1);
    StrategyBlock block;
    block.name = platform::text::Utf8ToWide(line.substr(0, first));
    block.fingerprint = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) block.what = platform::text::Utf8ToWide(line.substr(second + 1));
    if (!block.fingerprint.empty()) blocks.push_back(std::move(block));
  }
  return blocks;
}

bool WriteStrategyBlocks(const std::wstring& blockFile, const std::vector<StrategyBlock>& blocks) {
  const std::string path = platform::text::WideToUtf8(blockFile);
  std::error_code error;
  if (blocks.empty()) {
    // An empty list is stored as no file at all; removing a file that is not there is no error.
    std::filesystem::remove(path, error);
    return !error;
  }
  // Written beside the old file and then renamed over it, so a failed write leaves the old list as
  // it was. The inner scope closes the stream before the rename.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const StrategyBlock& block : blocks) {
      out << platform::text::WideToUtf8(block.name) << '\t' << block.fingerprint << '\t'
          << platform::text::WideToUtf8(block.what) << '\n';
    }
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, path, error);
  return !error;
}

void StrategyFaultSignalFilter(const platform::crash::FatalSignalInfo& info) {
  const CStrategyCall* call = CurrentStrategyCall();
  // A fault outside a strategy call leaves no report here.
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
  // With an empty folder the path would start at the root directory, so nothing is written then.
  if (g_logFolder[0] && logPath.Ok() && line.Ok()) platform::crash::AppendToFile(path, line.Data(), line.Length());

  platform::crash::CrashDumpSignalFilter(info);

  // The buffer is used again here, which is fine because the log line has already been appended.
  FixedText fault(buffer, sizeof buffer);
  fault.Append(call->NameUtf8().c_str());
  fault.Append("\t");
  fault.Append(call->LibraryUtf8().c_str());
  fault.Append("\tended the process with ");
  AppendSignal(fault, info.signal);
  fault.Append("\n");
  if (fault.Ok()) platform::crash::AppendToFile(g_faultFile, fault.Data(), fault.Length());

  // The mark that keeps the next start from running it again with the same library and parameters.
  if (g_blockFile[0] && !call->FingerprintUtf8().empty()) {
    FixedText block(buffer, sizeof buffer);
    block.Append(call->NameUtf8().c_str());
    block.Append("\t");
    block.Append(call->FingerprintUtf8().c_str());
    block.Append("\tended the process with ");
    AppendSignal(block, info.signal);
    block.Append("\n");
    if (block.Ok()) platform::crash::AppendToFile(g_blockFile, block.Data(), block.Length());
  }
}

}  // namespace qorlogic
