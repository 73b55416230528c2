#pragma once
// The one reader of JSON that comes from outside the process (bridges, web services, the local web
// service). The text is measured before it is parsed: a text longer than the size limit or nested
// deeper than the depth limit or holding more elements than the element limit is refused without
// parsing, and nothing the JSON library throws leaves Parse. The limits are settings of
// qorcore.ini beside the program, section [json]:
//   maxdepth     (default 64): the deepest nesting of arrays and objects taken;
//   maxbytes     (default 16 MiB): the longest text taken;
//   maxelements  (default 200000): the most values (the whole, every array item and every
//                object member) taken; a parsed element costs the process about 150 bytes, which
//                the allocator keeps once the tree is gone.
#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json {

struct Limits {
  int maxDepth = 64;
  std::size_t maxBytes = 16u << 20;
  std::size_t maxElements = 200000;
};

// The limits in force: read on first use.
Limits DefaultLimits();
// Reads qorcore.ini again.
void ReloadLimits();
// Replaces the limits in force (tests); ReloadLimits() undoes it.
void SetLimitsForTesting(const Limits& limits);

struct ParseOptions {
  bool strict = false;  // no comments, nothing after the value, no duplicate keys
  Limits limits = DefaultLimits();
};

// Parses text into root. False with the reason in error (when given) for a refused or malformed
// text; root is then null. Never throws.
bool Parse(std::string_view text, Json::Value& root, std::string* error = nullptr,
           const ParseOptions& options = ParseOptions());

// True for the reason of a text that is no JSON (as against one refused by a limit).
bool IsMalformed(std::string_view reason);

// The deepest nesting of arrays and objects in text (strings skipped), counted only up to
// stopAbove + 1.
int NestingDepth(std::string_view text, int stopAbove);

// The values in text (strings skipped): one for the whole and one for each array item and object
// member, counted only up to stopAbove + 1.
std::size_t ElementCount(std::string_view text, std::size_t stopAbove);

}  // namespace platform::json
