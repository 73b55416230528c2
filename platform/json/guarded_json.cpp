#include "platform/json/guarded_json.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/ini/ini_file.h"

namespace platform::json {
namespace {

std::mutex g_limitsLock;
std::optional<Limits> g_limits;

Limits ReadLimits() {
  const std::string path = platform::files::ProgramFolder() + "/qorcore.ini";
  Limits limits;
  constexpr wchar_t kSection[] = L"json";
  const int depth = platform::ini::GetPrivateProfileInt(kSection, L"maxdepth", limits.maxDepth, path);
  const int bytes = platform::ini::GetPrivateProfileInt(kSection, L"maxbytes", static_cast<int>(limits.maxBytes), path);
  const int elements =
      platform::ini::GetPrivateProfileInt(kSection, L"maxelements", static_cast<int>(limits.maxElements), path);
  // The library's own recursion stays far below its stack limit.
  if (depth > 0 && depth <= 512) limits.maxDepth = depth;
  if (bytes > 0) limits.maxBytes = static_cast<std::size_t>(bytes);
  if (elements > 0) limits.maxElements = static_cast<std::size_t>(elements);
  return limits;
}

}  // namespace

Limits DefaultLimits() {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  if (!g_limits) g_limits = ReadLimits();
  return *g_limits;
}

void ReloadLimits() {
  const Limits fresh = ReadLimits();
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = fresh;
}

void SetLimitsForTesting(const Limits& limits) {
  std::lock_guard<std::mutex> guard(g_limitsLock);
  g_limits = limits;
}

namespace {

// Calls visit(c) for each character of text outside string literals, quotes included (a quote
// opens or closes a string); stops early when visit returns true.
template <typename Visit>
void ForEachOutsideStrings(std::string_view text, Visit visit) {
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (visit(c)) return;
  }
}

}  // namespace

int NestingDepth(std::string_view text, int stopAbove) {
  int depth = 0;
  int deepest = 0;
  ForEachOutsideStrings(text, [&](char c) {
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      return deepest > stopAbove;
    }
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return false;
  });
  return deepest;
}

std::size_t ElementCount(std::string_view text, std::size_t stopAbove) {
  std::size_t count = 0;
  bool opened = false;  // an array or object just began: its first item counts once it shows
  ForEachOutsideStrings(text, [&](char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    if (count == 0) count = 1;  // the whole
    if (opened && c != ']' && c != '}') ++count;
    opened = c == '[' || c == '{';
    if (c == ',') ++count;
    return count > stopAbove;
  });
  return count;
}

bool IsMalformed(std::string_view reason) { return reason.substr(0, 9) == "malformed"; }

bool Parse(std::string_view text, Json::Value& root, std::string* error, const ParseOptions& options) {
  root = Json::Value();
  auto refuse = [&](std::string reason) {
    root = Json::Value();
    if (error) *error = std::move(reason);
    return false;
  };
  if (text.size() > options.limits.maxBytes) {
    return refuse("text of " + std::to_string(text.size()) + " bytes, more than " +
                  std::to_string(options.limits.maxBytes));
  }
  // Comments could hide brackets from the count; they are not counted as strings either, so a
  // bracket inside a comment only makes the count larger (the safe side).
  if (NestingDepth(text, options.limits.maxDepth) > options.limits.maxDepth) {
    return refuse("nested deeper than " + std::to_string(options.limits.maxDepth));
  }
  // Each element the library builds costs far more than its text: a short text of many empty
  // objects would cost the process for good.
  if (ElementCount(text, options.limits.maxElements) > options.limits.maxElements) {
    return refuse("more than " + std::to_string(options.limits.maxElements) + " elements");
  }
  try {
    Json::CharReaderBuilder builder;
    if (options.strict) {
      builder["collectComments"] = false;
      builder["allowComments"] = false;
      builder["failIfExtra"] = true;
      builder["rejectDupKeys"] = true;
    }
    // A second bound inside the library, a little above ours.
    builder["stackLimit"] = options.limits.maxDepth + 2;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      // One line: the library's report spans several.
      std::string oneLine;
      for (const char c : errors) {
        if (c == '\n' || c == '\r') {
          if (!oneLine.empty() && oneLine.back() != ' ') oneLine.push_back(' ');
        } else {
          oneLine.push_back(c);
        }
      }
      while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
      return refuse(oneLine.empty() ? std::string("malformed") : "malformed: " + oneLine);
    }
  } catch (const std::exception& e) {
    return refuse(std::string("refused by the reader: ") + e.what());
  } catch (...) {
    return refuse("refused by the reader");
  }
  return true;
}

}  // namespace platform::json
