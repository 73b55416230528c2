#include "platform/ini/ini_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace platform::ini {

namespace {

constexpr int kOwnerOnlyMode = 0600;

// One process-wide lock for every writer; recursive so that read-then-write helpers hold it
// across both steps.
std::recursive_mutex g_writeLock;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A value enclosed in a matching pair of double or single quotes loses them.
std::wstring_view Unquote(std::wstring_view value) {
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

struct Line {
  enum class Kind { kOther, kSection, kKey };
  std::string raw;     // bytes of the line without its line end
  std::string ending;  // "\r\n", "\n", or "" for a last line without one
  Kind kind = Kind::kOther;
  std::wstring name;   // trimmed section or key name
  std::wstring value;  // trimmed, unquoted value of a key
};

struct IniDocument {
  std::vector<Line> lines;
  std::string newline = "\r\n";  // line end used for lines we add
};

Line ParseLine(std::string raw, std::string ending) {
  Line line;
  if (!raw.empty() && raw.back() == '\r') {
    raw.pop_back();
    ending = "\r" + ending;
  }
  line.raw = std::move(raw);
  line.ending = std::move(ending);

  const std::wstring wide = platform::text::Cp936ToWide(line.raw);
  const std::wstring_view text = Trim(wide);
  if (text.empty() || text.front() == L';' || text.front() == L'#') return line;
  if (text.front() == L'[') {
    const auto close = text.find(L']');
    if (close == std::wstring_view::npos) return line;  // broken header: kept as an unknown line
    line.kind = Line::Kind::kSection;
    line.name = Trim(text.substr(1, close - 1));
    return line;
  }
  const auto equals = text.find(L'=');
  const std::wstring_view key = Trim(text.substr(0, equals));
  if (key.empty()) return line;
  line.kind = Line::Kind::kKey;
  line.name = key;
  if (equals != std::wstring_view::npos) line.value = Unquote(Trim(text.substr(equals + 1)));
  return line;
}

IniDocument Parse(const std::string& bytes) {
  IniDocument doc;
  std::size_t crlf = 0;
  std::size_t lf = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\n', start);
    if (end == std::string::npos) {
      doc.lines.push_back(ParseLine(bytes.substr(start), ""));
      break;
    }
    doc.lines.push_back(ParseLine(bytes.substr(start, end - start), "\n"));
    ++(doc.lines.back().ending == "\r\n" ? crlf : lf);
    start = end + 1;
  }
  // Lines we add follow the file's own convention; a new file gets the Windows one.
  if (lf > crlf) doc.newline = "\n";
  return doc;
}

std::string Serialise(const IniDocument& doc) {
  std::string bytes;
  for (const Line& line : doc.lines) {
    bytes += line.raw;
    bytes += line.ending;
  }
  return bytes;
}

// Index of the first section header named section, or npos.
std::size_t FindSection(const IniDocument& doc, std::wstring_view section) {
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& line = doc.lines[i];
    if (line.kind == Line::Kind::kSection && platform::text::EqualsNoCase(line.name, section)) {
      return i;
    }
  }
  return std::string::npos;
}

// One past the last line belonging to the section whose header is at index header.
std::size_t SectionEnd(const IniDocument& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.lines.size() && doc.lines[i].kind != Line::Kind::kSection) ++i;
  return i;
}

std::size_t FindKey(const IniDocument& doc, std::size_t header, std::wstring_view key) {
  const std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    const Line& line = doc.lines[i];
    if (line.kind == Line::Kind::kKey && platform::text::EqualsNoCase(line.name, key)) return i;
  }
  return std::string::npos;
}

bool FileExistsAtAll(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Loads the file; a missing file is an empty document. False when it exists but cannot be read.
bool Load(const std::string& path, IniDocument& doc) {
  std::string bytes;
  if (!platform::files::ReadWholeFile(path, bytes)) {
    doc = IniDocument{};
    return !FileExistsAtAll(path);
  }
  doc = Parse(bytes);
  return true;
}

std::optional<std::wstring> Lookup(const IniDocument& doc, std::wstring_view section,
                                   std::wstring_view key) {
  const std::size_t header = FindSection(doc, Trim(section));
  if (header == std::string::npos) return std::nullopt;
  const std::size_t at = FindKey(doc, header, Trim(key));
  if (at == std::string::npos) return std::nullopt;
  return doc.lines[at].value;
}

bool HasLineBreakOrNul(std::wstring_view text) {
  return text.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring_view::npos;
}

// A name must come back unchanged from the code page, or a later read would never find it again
// (and a read-with-default would append it once more at every start).
bool SurvivesCodePage(std::wstring_view name) {
  return platform::text::Cp936ToWide(platform::text::WideToCp936(name)) == name;
}

bool IsValidSectionName(std::wstring_view section) {
  return !HasLineBreakOrNul(section) && section.find(L']') == std::wstring_view::npos &&
         SurvivesCodePage(section);
}

bool IsValidKeyName(std::wstring_view key) {
  if (key.empty() || HasLineBreakOrNul(key) || key.find(L'=') != std::wstring_view::npos) {
    return false;
  }
  if (key.front() == L'[' || key.front() == L';' || key.front() == L'#') return false;
  return SurvivesCodePage(key);
}

void EnsureEnded(IniDocument& doc, std::size_t index) {
  if (doc.lines[index].ending.empty()) doc.lines[index].ending = doc.newline;
}

Line MakeLine(const std::wstring& text, const std::string& newline) {
  return ParseLine(platform::text::WideToCp936(text), newline);
}

void SetValue(IniDocument& doc, std::wstring_view section, std::wstring_view key,
              std::wstring_view value) {
  const std::size_t header = FindSection(doc, section);
  if (header == std::string::npos) {
    if (!doc.lines.empty()) {
      EnsureEnded(doc, doc.lines.size() - 1);
      if (!Trim(platform::text::Cp936ToWide(doc.lines.back().raw)).empty()) {
        Line blank;
        blank.ending = doc.newline;
        doc.lines.push_back(std::move(blank));
      }
    }
    doc.lines.push_back(MakeLine(L"[" + std::wstring(section) + L"]", doc.newline));
    doc.lines.push_back(MakeLine(std::wstring(key) + L"=" + std::wstring(value), doc.newline));
    return;
  }
  const std::size_t at = FindKey(doc, header, key);
  if (at != std::string::npos) {
    // Keep the line up to the value (the key's spelling and its blanks), replace the rest. '=' is
    // below the trail-byte range of code page 936, so the first '=' byte is the separator.
    Line& line = doc.lines[at];
    std::string prefix;
    const auto equals = line.raw.find('=');
    if (equals == std::string::npos) {
      prefix = line.raw + "=";
    } else {
      std::size_t valueStart = equals + 1;
      while (valueStart < line.raw.size() &&
             (line.raw[valueStart] == ' ' || line.raw[valueStart] == '\t')) {
        ++valueStart;
      }
      prefix = line.raw.substr(0, valueStart);
    }
    const std::string ending = line.ending;
    line = ParseLine(prefix + platform::text::WideToCp936(value), ending);
    return;
  }
  // A new key goes after the section's last entry, so blank lines and comments that lead into
  // the next section stay in front of it.
  std::size_t insertAfter = header;
  const std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    if (doc.lines[i].kind == Line::Kind::kKey) insertAfter = i;
  }
  EnsureEnded(doc, insertAfter);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insertAfter + 1),
                   MakeLine(std::wstring(key) + L"=" + std::wstring(value), doc.newline));
}

bool DeleteKey(IniDocument& doc, std::wstring_view section, std::wstring_view key) {
  const std::size_t header = FindSection(doc, section);
  if (header == std::string::npos) return false;
  bool changed = false;
  std::size_t end = SectionEnd(doc, header);
  for (std::size_t i = header + 1; i < end;) {
    const Line& line = doc.lines[i];
    if (line.kind == Line::Kind::kKey && platform::text::EqualsNoCase(line.name, key)) {
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
      --end;
      changed = true;
    } else {
      ++i;
    }
  }
  return changed;
}

bool DeleteSection(IniDocument& doc, std::wstring_view section) {
  bool changed = false;
  for (std::size_t i = 0; i < doc.lines.size();) {
    const Line& line = doc.lines[i];
    if (line.kind == Line::Kind::kSection && platform::text::EqualsNoCase(line.name, section)) {
      const std::size_t end = SectionEnd(doc, i);
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(end));
      changed = true;
    } else {
      ++i;
    }
  }
  return changed;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loads, lets change edit the document, and stores it when change reports an edit (or when the
// mode must be applied). The caller holds g_writeLock and the folder lock.
bool ModifyLocked(const std::string& path, IniFileMode mode,
                  const std::function<bool(IniDocument&)>& change) {
  IniDocument doc;
  if (!Load(path, doc)) return false;
  const bool changed = change(doc);
  if (!changed && (mode == IniFileMode::kKeep || !FileExistsAtAll(path))) return true;
  return platform::files::WriteWholeFile(path, Serialise(doc),
                                         mode == IniFileMode::kOwnerOnly ? kOwnerOnlyMode : -1);
}

bool Modify(const std::string& path, IniFileMode mode,
            const std::function<bool(IniDocument&)>& change) {
  if (path.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(g_writeLock);
  platform::files::FolderLock folderLock(FolderOf(path));
  if (!folderLock.Held()) return false;
  return ModifyLocked(path, mode, change);
}

std::wstring ReadWithDefault(const std::string& path, std::wstring_view section,
                             std::wstring_view key, std::wstring_view defaultValue,
                             IniFileMode mode, bool replaceEmpty) {
  // Read and write-back under the writers' locks, so that a concurrent writer of the same key
  // is not overwritten by the default.
  std::lock_guard<std::recursive_mutex> guard(g_writeLock);
  platform::files::FolderLock folderLock(FolderOf(path));
  IniDocument doc;
  if (path.empty() || !Load(path, doc)) return std::wstring(defaultValue);
  const std::optional<std::wstring> value = Lookup(doc, section, key);
  if (value && !(replaceEmpty && value->empty())) return *value;
  const std::wstring_view trimmedSection = Trim(section);
  const std::wstring_view trimmedKey = Trim(key);
  if (folderLock.Held() && IsValidSectionName(trimmedSection) && IsValidKeyName(trimmedKey) &&
      !HasLineBreakOrNul(defaultValue)) {
    ModifyLocked(path, mode, [&](IniDocument& d) {
      SetValue(d, trimmedSection, trimmedKey, defaultValue);
      return true;
    });
  }
  return std::wstring(defaultValue);
}

}  // namespace

std::optional<std::wstring> ReadProfileValue(std::wstring_view section, std::wstring_view key,
                                             const std::string& path) {
  if (path.empty()) return std::nullopt;
  IniDocument doc;
  if (!Load(path, doc)) return std::nullopt;
  return Lookup(doc, section, key);
}

std::wstring GetPrivateProfileString(std::wstring_view section, std::wstring_view key,
                                     std::wstring_view defaultValue, const std::string& path) {
  if (auto value = ReadProfileValue(section, key, path)) return std::move(*value);
  while (!defaultValue.empty() && (defaultValue.back() == L' ' || defaultValue.back() == L'\t')) {
    defaultValue.remove_suffix(1);
  }
  return std::wstring(defaultValue);
}

int GetPrivateProfileInt(std::wstring_view section, std::wstring_view key, int defaultValue,
                         const std::string& path) {
  const std::optional<std::wstring> value = ReadProfileValue(section, key, path);
  if (!value || value->empty()) return defaultValue;
  std::wstring_view text = Trim(*value);
  bool negative = false;
  if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
    negative = text.front() == L'-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // 32-bit arithmetic that wraps like the Windows conversion.
  uint32_t result = 0;
  for (const wchar_t c : text) {
    unsigned digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<unsigned>(c - L'0');
    } else if (base == 16 && c >= L'a' && c <= L'f') {
      digit = static_cast<unsigned>(c - L'a' + 10);
    } else if (base == 16 && c >= L'A' && c <= L'F') {
      digit = static_cast<unsigned>(c - L'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    result = result * base + digit;
  }
  if (negative) result = 0u - result;
  return static_cast<int>(result);
}

bool WritePrivateProfileString(std::wstring_view section, std::wstring_view key,
                               std::wstring_view value, const std::string& path,
                               IniFileMode mode) {
  section = Trim(section);
  key = Trim(key);
  if (!IsValidSectionName(section) || !IsValidKeyName(key) || HasLineBreakOrNul(value)) {
    return false;
  }
  return Modify(path, mode, [&](IniDocument& doc) {
    const std::string before = Serialise(doc);
    SetValue(doc, section, key, value);
    return Serialise(doc) != before;
  });
}

bool WritePrivateProfileString(std::wstring_view section, std::wstring_view key, std::nullptr_t,
                               const std::string& path, IniFileMode mode) {
  section = Trim(section);
  key = Trim(key);
  return Modify(path, mode, [&](IniDocument& doc) { return DeleteKey(doc, section, key); });
}

bool DeletePrivateProfileSection(std::wstring_view section, const std::string& path,
                                 IniFileMode mode) {
  section = Trim(section);
  return Modify(path, mode, [&](IniDocument& doc) { return DeleteSection(doc, section); });
}

std::wstring ReadIniWithDefault(const std::string& path, std::wstring_view section,
                                std::wstring_view key, std::wstring_view defaultValue,
                                IniFileMode mode) {
  return ReadWithDefault(path, section, key, defaultValue, mode, false);
}

std::wstring ReadIniWithDefaultWhenEmpty(const std::string& path, std::wstring_view section,
                                         std::wstring_view key, std::wstring_view defaultValue,
                                         IniFileMode mode) {
  return ReadWithDefault(path, section, key, defaultValue, mode, true);
}

}  // namespace platform::ini
