/*
 * Appends log and text lines to files, reads one configuration value and passes registry strings
 * on to the platform layer. Paths are held as wide text and go through FileName just before a file
 * is touched, so both separators work. The two writers do nothing until their path has been set,
 * and a failed append is reported on the console without reaching the caller. The line counter is
 * the one state shared between objects.
 */
#include "common/tools/tools_function.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

constexpr const wchar_t* kLogFileName = L"LogFile.dat";
constexpr const wchar_t* kConfigFile = L"config/config.dat";
constexpr const wchar_t* kConfigSection = L"client";
constexpr const wchar_t* kConfigKey = L"location";
constexpr wchar_t kByteOrderMark = 0xFEFF;

// Atomic because objects on different threads count their lines here.
std::atomic<int> g_logLineCounter{0};

// The Linux file name of a path written with either separator.
std::string FileName(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return platform::text::WideToUtf8(path);
}

void AppendOrComplain(const std::wstring& path, const std::string& bytes) {
  if (!platform::files::AppendBytesToFile(FileName(path), bytes)) {
    platform::console::WriteErrorNarrow("Log file open failed.\n");
  }
}

}  // namespace

void CToolsFunction::WriteLogLine(const std::string& text) {
  // The number is taken once, in the same step as the increment, so two threads cannot log the
  // same one. Lines counted while no path is set show up later as a gap in the numbers.
  const int number = ++g_logLineCounter;
  if (m_logFilePath.empty()) return;
  const auto now = platform::time::LocalNow();
  std::string line = platform::text::Format("%d.%d.%d %d:%d:%d (%d): ", now.wYear, now.wMonth, now.wDay, now.wHour,
                                            now.wMinute, now.wSecond, number);
  line += text;
  AppendOrComplain(m_logFilePath, line);
}

void CToolsFunction::WriteLogText(const std::string& text) {
  if (m_textFilePath.empty()) return;
  AppendOrComplain(m_textFilePath, text + "\r\n");
}

// When the program folder cannot be had, the path is the bare file name, which is relative to the
// working directory.
void CToolsFunction::SetLogFilePath() { m_logFilePath = GetProgramFolder() + kLogFileName; }

void CToolsFunction::SetTextFilePath(const std::wstring& path) { m_textFilePath = path; }

std::string CToolsFunction::WideToAnsi(const std::wstring& text) { return platform::text::WideToCp936(text); }

std::wstring CToolsFunction::AnsiToWide(const char* bytes, std::size_t count) {
  if (!bytes || count == 0) return std::wstring();
  std::wstring wide = platform::text::Cp936ToWide(std::string_view(bytes, count));
  if (!wide.empty() && wide.front() == kByteOrderMark) wide.erase(0, 1);
  return wide;
}

std::wstring CToolsFunction::ReadConfigFile() {
  std::wstring value;
  const int length = ReadConfigKeys(GetProgramFolder() + kConfigFile, value);
  if (length < 0 || static_cast<std::size_t>(length) > kMaxConfigValueLength) return std::wstring();
  return value;
}

int CToolsFunction::ReadConfigKeys(const std::wstring& path, std::wstring& value) {
  value.clear();
  std::optional<std::wstring> read = platform::ini::ReadProfileValue(kConfigSection, kConfigKey, FileName(path));
  if (!read) return -1;
  value = std::move(*read);
  // On Linux a wchar_t holds a whole character, so size() would count one where UTF-16 needs two
  // units. A present but empty value gives 0, unlike the -1 for a missing one.
  return static_cast<int>(platform::text::Utf16Length(value));
}

std::wstring CToolsFunction::GetProgramFolder() {
  const std::string folder = platform::files::ProgramFolder();
  if (folder.empty()) return std::wstring();
  return platform::text::Utf8ToWide(folder) + L"/";
}

bool CToolsFunction::CanOpenFile(const std::wstring& path) {
  return platform::files::CanOpenForReading(FileName(path));
}

const std::vector<platform::net::AdapterInfo>& CToolsFunction::LoadAdapterList() {
  // The same vector is refilled, so pointers to entries of the earlier list are no longer valid.
  m_adapters = platform::net::ListAdapters();
  return m_adapters;
}

int CToolsFunction::GetLogLineCounter() { return g_logLineCounter.load(); }

void CToolsFunction::SetLogLineCounterForTesting(int value) { g_logLineCounter.store(value); }

bool WriteRegistryString(const std::string& subKey, const std::string& value, const std::string& valueName) {
  // The platform call takes the name before the value, the reverse of this function. Both are
  // strings, so the compiler would not notice a mix-up.
  return platform::registry::WriteString(subKey, valueName, value);
}

bool ReadRegistryString(const std::string& subKey, const std::string& valueName, std::string& destination) {
  std::optional<std::string> value = platform::registry::ReadString(subKey, valueName);
  // The added 1 is the terminating zero: 259 bytes still fit, 260 do not.
  if (!value || value->size() + 1 > kRegistryStringBytes) return false;
  destination = std::move(*value);
  return true;
}
