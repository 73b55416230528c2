#pragma once
// JSON texts for the broker queues, in the styled form of the JSON library the other programs of
// the system read and write: one member a line, three blanks of indentation, " : " between name
// and value, a line end after the closing brace; texts escaped as that library escapes them
// (control characters and every character outside ASCII as \uXXXX, invalid UTF-8 as \ufffd).
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace styled_json {

using Member = std::pair<std::string_view, std::string_view>;

// Appends text as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view text);

// Appends an object whose member values are all strings. members must already be in ascending
// byte order of their names, without repeated names (the order the library keeps).
void AppendObject(std::string& out, std::span<const Member> members);

// The same as a new text.
std::string Object(std::span<const Member> members);

}  // namespace styled_json
