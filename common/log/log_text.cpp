#include "common/log/log_text.h"

#include "platform/text/text.h"

namespace logtext {
namespace {

std::wstring LengthNote(std::size_t characters) { return L"...(" + std::to_wstring(characters) + L" characters)"; }

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::wstring ClipForLog(std::wstring_view text) {
  if (text.size() <= kMaxLoggedChars) return std::wstring(text);
  return std::wstring(text.substr(0, kMaxLoggedChars)) + LengthNote(text.size());
}

std::wstring ClipUtf8ForLog(std::string_view utf8) {
  // A code point starts at every byte that is not a continuation byte.
  std::size_t characters = 0;
  std::size_t keptBytes = utf8.size();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (IsContinuationByte(static_cast<unsigned char>(utf8[i]))) continue;
    if (characters == kMaxLoggedChars) keptBytes = i;
    ++characters;
  }
  const std::wstring kept = platform::text::Utf8ToWide(std::string(utf8.substr(0, keptBytes)));
  if (characters <= kMaxLoggedChars) return kept;
  return kept + LengthNote(characters);
}

}  // namespace logtext
