#pragma once
// Folder, file and network helpers of the shared library. Wide paths are converted to UTF-8 file
// names, and a '\\' in a path becomes '/', so paths written in the Windows form still work.
// Stateless; safe from any thread.
#include <string>
#include <vector>

#include "platform/net/net.h"

// Folder of the running program, without a trailing separator (the test override when set).
void GetModuleDirectory(std::wstring& out);

// True when path already names a folder; otherwise creates that one folder (its parent must exist)
// and returns whether that worked. A path ending in a separator is not taken as an existing folder.
bool CreateFolderIfMissing(const std::wstring& path);

// Creates every missing folder along path ('\\' and '/' both separate). The part before the first
// separator (the first folder of a relative path) is taken to exist. False when a creation fails.
bool CreateDirectoryChain(const std::wstring& path);

// Whether a file of that path can be opened for reading.
bool FileExists(const std::wstring& path);

// Deletes the file or the folder with its content, permanently and without asking. True on
// success; false for a missing path, a failure, and for "/", "." and "..".
bool DeletePathSilently(const std::wstring& path);

// Appends this computer's IPv4 addresses, dotted: those of its network adapters that are up, in
// the adapters' order, leaving out the loopback addresses unless no other address exists. When the
// adapters give none, the addresses its host name resolves to; nothing when neither gives one.
void LocalIPv4List(std::vector<std::string>& out);
// The addresses LocalIPv4List takes from an adapter list (empty when it has none).
std::vector<std::string> LocalIPv4FromAdapters(const std::vector<platform::net::AdapterInfo>& adapters);
