#include "platform/registry/registry.h"

#include <mutex>
#include <vector>

#include "platform/files/files.h"
#include "platform/registry/registry_os.h"

namespace platform::registry {

namespace {

constexpr const char* kAppFolder = "/qor";
constexpr const char* kFileName = "/registry.ini";
constexpr int kOwnerOnlyMode = 0600;
// Besides control characters and '%', these would be read as structure inside a name.
constexpr std::string_view kSubKeyDelimiters = "[];#";
constexpr std::string_view kNameDelimiters = "=[];#";

std::mutex g_lock;  // serialises every read-modify-write of the file in this process
std::string g_folderOverride;

struct Value {
  std::string name;
  std::string text;
};
struct SubKey {
  std::string name;
  std::vector<Value> values;
};

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// "Software\\Foo\\" and "\\Software\\Foo" name the same key as "Software\\Foo".
std::string NormaliseSubKey(std::string_view subKey) {
  while (!subKey.empty() && subKey.front() == '\\') subKey.remove_prefix(1);
  while (!subKey.empty() && subKey.back() == '\\') subKey.remove_suffix(1);
  return std::string(subKey);
}

std::string Encode(std::string_view text, std::string_view delimiters) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%' || delimiters.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<SubKey> Parse(const std::string& content) {
  std::vector<SubKey> keys;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      keys.push_back(SubKey{Decode(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || keys.empty()) continue;  // stray line: ignored
    keys.back().values.push_back(Value{Decode(line.substr(0, equals)), Decode(line.substr(equals + 1))});
  }
  return keys;
}

std::string Serialise(const std::vector<SubKey>& keys) {
  std::string out;
  for (const SubKey& key : keys) {
    out += '[' + Encode(key.name, kSubKeyDelimiters) + "]\n";
    for (const Value& value : key.values) {
      out += Encode(value.name, kNameDelimiters) + '=' + Encode(value.text, {}) + '\n';
    }
  }
  return out;
}

std::string ConfigFolder() {
  return g_folderOverride.empty() ? os::DefaultConfigFolder() : g_folderOverride;
}

std::string FilePathLocked() {
  const std::string folder = ConfigFolder();
  if (folder.empty()) return std::string();
  return folder + kAppFolder + kFileName;
}

std::vector<SubKey> Load(const std::string& path) {
  std::string content;
  if (!platform::files::ReadWholeFile(path, content)) return {};
  return Parse(content);
}

SubKey* FindSubKey(std::vector<SubKey>& keys, std::string_view name) {
  for (SubKey& key : keys) {
    if (SameName(key.name, name)) return &key;
  }
  return nullptr;
}

// Loads the file under the folder lock, lets change edit it, and writes it back when change
// returns true.
template <typename Change>
bool Modify(Change change) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string folder = ConfigFolder();
  if (folder.empty()) return false;
  const std::string appFolder = folder + kAppFolder;
  if (!os::EnsureFolder(appFolder)) return false;
  platform::files::FolderLock folderLock(appFolder);
  if (!folderLock.Held()) return false;
  const std::string path = appFolder + kFileName;
  std::vector<SubKey> keys = Load(path);
  if (!change(keys)) return true;
  return platform::files::WriteWholeFile(path, Serialise(keys), kOwnerOnlyMode);
}

}  // namespace

std::optional<std::string> ReadString(std::string_view subKey, std::string_view valueName) {
  const std::string key = NormaliseSubKey(subKey);
  if (key.empty()) return std::nullopt;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    path = FilePathLocked();
  }
  if (path.empty()) return std::nullopt;
  // Writers rename a complete file into place, so reading needs no lock.
  std::vector<SubKey> keys = Load(path);
  SubKey* found = FindSubKey(keys, key);
  if (!found) return std::nullopt;
  for (const Value& value : found->values) {
    if (SameName(value.name, valueName)) return value.text;
  }
  return std::nullopt;
}

bool WriteString(std::string_view subKey, std::string_view valueName, std::string_view value) {
  const std::string key = NormaliseSubKey(subKey);
  if (key.empty()) return false;
  return Modify([&](std::vector<SubKey>& keys) {
    SubKey* found = FindSubKey(keys, key);
    if (!found) {
      keys.push_back(SubKey{key, {}});
      found = &keys.back();
    }
    for (Value& existing : found->values) {
      if (SameName(existing.name, valueName)) {
        existing.text = std::string(value);
        return true;
      }
    }
    found->values.push_back(Value{std::string(valueName), std::string(value)});
    return true;
  });
}

bool DeleteValue(std::string_view subKey, std::string_view valueName) {
  const std::string key = NormaliseSubKey(subKey);
  if (key.empty()) return true;
  return Modify([&](std::vector<SubKey>& keys) {
    SubKey* found = FindSubKey(keys, key);
    if (!found) return false;
    const auto before = found->values.size();
    std::erase_if(found->values, [&](const Value& v) { return SameName(v.name, valueName); });
    return found->values.size() != before;
  });
}

std::string RegistryFilePath() {
  std::lock_guard<std::mutex> guard(g_lock);
  return FilePathLocked();
}

void SetConfigFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_folderOverride = folder;
}

}  // namespace platform::registry
