#pragma once
// A small utility object of the data engine's components: a numbered, time-stamped log file beside
// the program (LogFile.dat), a second plain text file, the client location from config/config.dat,
// code-page conversions, the program folder, a file-open test and the network adapter list.
// One object serves one thread at a time; the line counter is shared by every object.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/net/net.h"

class CToolsFunction {
 public:
  // Longest value of the configuration key that is returned (in UTF-16 units, as on Windows).
  static constexpr std::size_t kMaxConfigValueLength = 1023;

  CToolsFunction() = default;
  virtual ~CToolsFunction() = default;
  CToolsFunction(const CToolsFunction&) = delete;
  CToolsFunction& operator=(const CToolsFunction&) = delete;

  // Counts the line (process-wide, also when nothing is written); when the log path is set,
  // appends "Y.M.D h:m:s (n): " and the text (code page bytes, the caller supplies the line end).
  virtual void WriteLogLine(const std::string& text);
  // When the text path is set, appends the text and "\r\n".
  virtual void WriteLogText(const std::string& text);

  // Log path = GetProgramFolder() + "LogFile.dat".
  void SetLogFilePath();
  // Any path; '\\' is taken as '/'. Paths are kept whole, whatever their length.
  void SetTextFilePath(const std::wstring& path);
  const std::wstring& GetLogFilePath() const { return m_logFilePath; }

  // Wide <-> system code page; a leading byte-order mark is dropped from the code page text.
  static std::string WideToAnsi(const std::wstring& text);
  static std::wstring AnsiToWide(const char* bytes, std::size_t count);

  // "location" of section "client" of <program folder>/config/config.dat; empty when the file or
  // key is missing or the value is longer than kMaxConfigValueLength.
  std::wstring ReadConfigFile();
  // Reads that key from the given file into value; returns the value's length in UTF-16 units, or
  // -1 when the file or key is missing.
  int ReadConfigKeys(const std::wstring& path, std::wstring& value);

  // Folder of the running program with a trailing '/'; empty when it cannot be had.
  static std::wstring GetProgramFolder();
  // Whether the file opens for reading (closed again at once).
  static bool CanOpenFile(const std::wstring& path);

  // Reads the adapter list anew into the object and returns it; the list lives as long as the
  // object or until the next call.
  const std::vector<platform::net::AdapterInfo>& LoadAdapterList();

  // The process-wide line counter (tests read and reset it).
  static int GetLogLineCounter();
  static void SetLogLineCounterForTesting(int value);

 private:
  std::wstring m_logFilePath;
  std::wstring m_textFilePath;
  std::vector<platform::net::AdapterInfo> m_adapters;
};

// String values under the current user's registry root (the stand-in of platform/registry).

// Room of the reader's destination, terminating zero included.
constexpr std::size_t kRegistryStringBytes = 260;

// Creates the sub-key when missing and sets the named string value; true on success. Note the
// argument order: sub-key, then the value text, then the value name.
bool WriteRegistryString(const std::string& subKey, const std::string& value, const std::string& valueName);
// Copies the value into destination; false (destination untouched) when the sub-key or value is
// missing or the value with its terminating zero needs more than kRegistryStringBytes.
bool ReadRegistryString(const std::string& subKey, const std::string& valueName, std::string& destination);
