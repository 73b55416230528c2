#pragma once
// The operating-system side of the registry stand-in (registry_linux.cpp).
#include <string>

namespace platform::registry::os {

// The user's config folder ($XDG_CONFIG_HOME, else <home>/.config); empty when none is known.
std::string DefaultConfigFolder();
// Creates every missing folder of path, new ones readable by the owner only. True when the folder
// exists afterwards.
bool EnsureFolder(const std::string& path);

}  // namespace platform::registry::os
