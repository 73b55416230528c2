#pragma once
// The operating-system side of the service queries (service_linux.cpp).
#include <string>

namespace platform::service::os {

// Whether the machine was booted with systemd (/run/systemd/system exists).
bool SystemdBooted();
// Whether a file or folder exists at path.
bool PathExists(const std::string& path);
// Whether host:port accepts a TCP connection within timeoutMs (every address of host is tried;
// the connection is closed again at once).
bool PortAccepts(const std::string& host, int port, int timeoutMs);
// Whether a file matching pattern (a glob pattern or a plain path) holds, as its first word, the
// process id of a live process.
bool PidFileNamesLiveProcess(const std::string& pattern);

}  // namespace platform::service::os
