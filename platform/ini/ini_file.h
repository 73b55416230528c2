#pragma once
// Private-profile (ini) files with the rules of the Windows profile functions: "[section]" lines,
// "key=value" lines, section and key names compared without regard to case, the first matching
// section and key win, blanks around names and values are ignored, and a value enclosed in a pair
// of double or single quotes is returned without them. Lines starting with ';' or '#' are comments.
// The files are code page 936 text. Paths are UTF-8 (Linux file names).
//
// Writers replace the file atomically and keep every line they do not change (comments, blank
// lines, order, line ends). Writes are serialised within the process and, through a lock on the
// file's folder, with other processes that write ini files in the same folder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ini {

// File mode of a written file: keep the existing file's mode (new files: 0666 less the umask), or
// make it readable and writable by its owner only (files holding passwords).
enum class IniFileMode { kKeep, kOwnerOnly };

// The value of key in section, or nullopt when the file, the section or the key is missing.
// A key present with nothing after '=' gives the empty text.
std::optional<std::wstring> ReadProfileValue(std::wstring_view section, std::wstring_view key,
                                             const std::string& path);

// The value, or defaultValue (with its trailing blanks removed) when the file, section or key is
// missing.
std::wstring GetPrivateProfileString(std::wstring_view section, std::wstring_view key,
                                     std::wstring_view defaultValue, const std::string& path);

// The value as an integer: an optional sign, then decimal digits or "0x" and hexadecimal digits,
// read as far as they go (0 when none). defaultValue when the key is missing or its value empty.
int GetPrivateProfileInt(std::wstring_view section, std::wstring_view key, int defaultValue,
                         const std::string& path);

// Sets key in section to value, creating the file, the section (at the end) and the key (after the
// section's last entry) as needed; an existing key keeps its line and spelling. False when the
// file cannot be read or written, or when a name or the value holds a line break or NUL (which
// would add lines to the file), a section name holds ']', or a key holds '=' or is empty.
bool WritePrivateProfileString(std::wstring_view section, std::wstring_view key,
                               std::wstring_view value, const std::string& path,
                               IniFileMode mode = IniFileMode::kKeep);
// The null value of the Windows function: deletes the key (every copy of it in the section).
// True also when there was nothing to delete.
bool WritePrivateProfileString(std::wstring_view section, std::wstring_view key, std::nullptr_t,
                               const std::string& path, IniFileMode mode = IniFileMode::kKeep);
// Deletes a section with its keys. True also when there was nothing to delete.
bool DeletePrivateProfileSection(std::wstring_view section, const std::string& path,
                                 IniFileMode mode = IniFileMode::kKeep);

// Reads key; when it is missing, writes defaultValue back and returns it.
std::wstring ReadIniWithDefault(const std::string& path, std::wstring_view section,
                                std::wstring_view key, std::wstring_view defaultValue,
                                IniFileMode mode = IniFileMode::kKeep);
// As ReadIniWithDefault, but an empty value is also replaced by the default and written back.
std::wstring ReadIniWithDefaultWhenEmpty(const std::string& path, std::wstring_view section,
                                         std::wstring_view key, std::wstring_view defaultValue,
                                         IniFileMode mode = IniFileMode::kKeep);

}  // namespace platform::ini
