/*
 * Filters text by level and writes it out as UTF-8 bytes. Standard output funnels into the
 * WriteNarrow overload that takes a level, which checks the shared threshold, calls the sink and
 * passes the text to WriteAll. The standard-error functions call WriteAll directly, past threshold
 * and sink. Threshold, on/off switch and sink are atomics, so they can change while other threads
 * write.
 */
#include "platform/console/console.h"

#include <unistd.h>

#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/text/text.h"

namespace platform::console {
namespace {

std::mutex g_lock;
std::atomic<bool> g_enabled{true};
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<void (*)(std::string_view)> g_sink{nullptr};

// One lock serves both descriptors and is held across the loop: write may take only part of the
// bytes, and another thread's text could otherwise land between two parts.
void WriteAll(int fd, std::string_view bytes) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(g_lock);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a closed console loses the line; nothing else to do
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether text starts with word, letters compared without case.
template <typename Char>
bool StartsWithWord(std::basic_string_view<Char> text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<wint_t>(text[i]);
    // Only the text is folded, so word must be lower case. A negative narrow char casts to a huge
    // wint_t and is rejected here before towlower sees it.
    if (c > 0x7F || std::towlower(c) != static_cast<wint_t>(word[i])) return false;
  }
  return true;
}

template <typename Char>
Level LevelOf(std::basic_string_view<Char> text) {
  size_t start = 0;
  // '[' is skipped too, so "[ERROR] x" is matched from "ERROR] x" and counts as an error.
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                 text[start] == '\n' || text[start] == '[')) {
    ++start;
  }
  text.remove_prefix(start);
  if (StartsWithWord(text, "error") || StartsWithWord(text, "fatal")) return Level::kError;
  if (StartsWithWord(text, "warn")) return Level::kWarning;
  if (StartsWithWord(text, "debug")) return Level::kDebug;
  // Timing lines of the cycles ("Time: InsertRealTimeDatas_Input_v2 …"), case kept: "TIME" is not one.
  if (text.size() >= 5 && text[0] == 'T' && text[1] == 'i' && text[2] == 'm' && text[3] == 'e' && text[4] == ':') {
    return Level::kDebug;
  }
  return Level::kInfo;
}

}  // namespace

Level LevelOfText(std::wstring_view text) { return LevelOf(text); }
Level LevelOfText(std::string_view text) { return LevelOf(text); }

bool ParseLevel(std::wstring_view text, Level* level) {
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.remove_suffix(1);
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {{"error", Level::kError},
                                    {"warning", Level::kWarning},
                                    {"warn", Level::kWarning},
                                    {"info", Level::kInfo},
                                    {"debug", Level::kDebug}};
  for (const Name& entry : kNames) {
    // Equal size turns the prefix test into a whole-word match: "Warn" fails against "warning" on
    // size and matches the next entry, while "warnings" matches none.
    if (text.size() == entry.name.size() && StartsWithWord(text, entry.name)) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Shows(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Write(std::wstring_view text) { Write(LevelOfText(text), text); }
void Write(Level level, std::wstring_view text) {
  if (Shows(level)) WriteNarrow(level, text::WideToUtf8(text));
}
void WriteNarrow(std::string_view text) { WriteNarrow(LevelOfText(text), text); }
void WriteNarrow(Level level, std::string_view text) {
  if (!Shows(level)) return;
  // Runs before WriteAll looks at g_enabled, so a silenced console still feeds the sink. g_lock is
  // not held here, so several threads may be in the sink at once.
  if (auto* sink = g_sink.load()) sink(text);
  WriteAll(STDOUT_FILENO, text);
}
void WriteError(std::wstring_view text) { WriteAll(STDERR_FILENO, text::WideToUtf8(text)); }
void WriteErrorNarrow(std::string_view text) { WriteAll(STDERR_FILENO, text); }
void SetEnabled(bool enabled) { g_enabled.store(enabled); }
void SetSinkForTesting(void (*sink)(std::string_view utf8)) { g_sink.store(sink); }

}  // namespace platform::console
