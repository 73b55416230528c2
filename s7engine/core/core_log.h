#pragma once
// The daily log of qorSiemenseTCPCore, log/qorSiemenseCore_Y_MM_DD.log beside the program: code
// page 936, one CR LF per line, one append per line (the copies of a folder share the file), and
// the debug log line of the manager.
#include <string>

namespace s7engine {

// Appends one line (its own line ends normalised to one CR LF each) to today's file; false when the
// folder or the file cannot be written.
bool AppendSiemenseCoreLog(const std::wstring& line);

// Prints "<time> - <text>" on the console; with save also appends it to the daily log. Failures
// of the file are dropped.
void WriteSiemenseCoreLog(const std::wstring& text, bool save);

// One line into the process-wide debug log.
void WriteDebugLine(const std::wstring& text);

}  // namespace s7engine
