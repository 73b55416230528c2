#pragma once
// Console output. The programs print wide lines with their level word at the start ("INFO : ",
// "ERROR: ", …) and "\r\n" at the end; the Linux console gets UTF-8. Lines from several threads never
// interleave within one call.
#include <string_view>

namespace platform::console {

// Writes wide text to standard output as UTF-8 and flushes.
void Write(std::wstring_view text);
// Writes narrow text (already UTF-8, or ASCII) to standard output and flushes.
void WriteNarrow(std::string_view text);
// The same on standard error.
void WriteError(std::wstring_view text);
void WriteErrorNarrow(std::string_view text);

// Tests can silence the console (the default is on).
void SetEnabled(bool enabled);

}  // namespace platform::console
