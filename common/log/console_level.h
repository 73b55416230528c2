#pragma once
// The console level of a program: qorcore.ini (or the program's own ini) section [log], key level,
// one of error, warning, info (the default) and debug. Lines of a later level are not printed; the
// log files are written as before.
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace logsettings {

// Reads [log] level from the first of the files that holds it and sets the console threshold to
// it (info when none does). A value that names no level leaves info in force and says so on the
// console. Returns the level set.
platform::console::Level ApplyConsoleLevel(const std::vector<std::string>& iniPaths);

}  // namespace logsettings
