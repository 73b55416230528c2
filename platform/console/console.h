#pragma once
// Console output. The programs print wide lines with their level word at the start ("INFO : ",
// "ERROR: ", …) and "\r\n" at the end; the Linux console gets UTF-8. Lines from several threads never
// interleave within one call.
//
// Levels: every line on standard output has one, given by the caller or read from the line's own
// first word (see LevelOfText). One process-wide threshold (SetLevel, by default Level::kInfo)
// decides which lines reach the console; the text of a line that passes is written unchanged.
// Standard error is not filtered.
#include <string_view>

namespace platform::console {

// Ordered from the most to the least important: a threshold shows its own level and those before it.
enum class Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// The level a line declares by its first word (leading blanks and line ends skipped, case ignored):
// "ERROR"/"FATAL" → error, "WARN…" → warning, "DEBUG" or "Time:" → debug, anything else → info.
Level LevelOfText(std::wstring_view text);
Level LevelOfText(std::string_view text);
// "error", "warning" (or "warn"), "info", "debug", case ignored, blanks around allowed. False (and
// *level unchanged) for anything else.
bool ParseLevel(std::wstring_view text, Level* level);

// The threshold; lines of a later level than it are dropped.
void SetLevel(Level level);
Level GetLevel();
// Whether a line of this level reaches the console now.
bool Shows(Level level);

// Writes wide text to standard output as UTF-8 and flushes, when its level (read from the text) shows.
void Write(std::wstring_view text);
// The same with the level given by the caller (per-cycle lines say kDebug here).
void Write(Level level, std::wstring_view text);
// Writes narrow text (already UTF-8, or ASCII) to standard output and flushes, filtered the same way.
void WriteNarrow(std::string_view text);
void WriteNarrow(Level level, std::string_view text);
// The same on standard error, never filtered.
void WriteError(std::wstring_view text);
void WriteErrorNarrow(std::string_view text);

// Tests can silence the console (the default is on).
void SetEnabled(bool enabled);
// Tests: every line that passes the level filter on standard output goes to sink (as UTF-8) as
// well; nullptr removes it.
void SetSinkForTesting(void (*sink)(std::string_view utf8));

}  // namespace platform::console
