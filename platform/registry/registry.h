#pragma once
// String values of the current user's registry root, kept in a small key/value file:
// <config folder>/qor/registry.ini, one "[sub\key]" section per sub-key and one "name=value" line
// per value. Sub-key and value names are compared without regard to ASCII case, as the registry
// does. Texts are byte strings (the system code page) and are stored byte for byte; control
// characters, '%' and the characters that delimit names are written as %XX, so any value reads
// back unchanged. Writes replace the file atomically (owner-only mode) and are serialised within
// the process and, by a lock on the folder, between processes. Thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace platform::registry {

// The value valueName of subKey; nullopt when the file, the sub-key or the value is missing.
std::optional<std::string> ReadString(std::string_view subKey, std::string_view valueName);

// Creates subKey when missing and sets valueName to value. False when the sub-key is empty or the
// file or its folder cannot be written.
bool WriteString(std::string_view subKey, std::string_view valueName, std::string_view value);

// Removes a value; true also when there was nothing to remove. False when the file cannot be
// written.
bool DeleteValue(std::string_view subKey, std::string_view valueName);

// The file in use: $XDG_CONFIG_HOME/qor/registry.ini, else ~/.config/qor/registry.ini (the home
// folder from $HOME or the user database). Empty when no folder can be had.
std::string RegistryFilePath();

// Process-wide replacement of the config folder (the part before "/qor") for tests; the empty
// text restores the default.
void SetConfigFolderForTesting(const std::string& folder);

}  // namespace platform::registry
