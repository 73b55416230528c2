#pragma once
// Statements and values as they go into log lines. A refused statement or a value can be megabytes
// long; a log line keeps its beginning and says how long it was.
#include <cstddef>
#include <string>
#include <string_view>

namespace logtext {

// Characters of a statement or value written into a log line.
constexpr std::size_t kMaxLoggedChars = 1000;

// text when it has at most kMaxLoggedChars characters; otherwise its first kMaxLoggedChars
// characters followed by "...(N characters)" with the full length.
std::wstring ClipForLog(std::wstring_view text);
// The same for UTF-8 text, counted and cut at code-point starts, with
// only the kept part converted.
std::wstring ClipUtf8ForLog(std::string_view utf8);

}  // namespace logtext
