#pragma once
// Takes a received, checked project file into use. The engine loads qordb.4db beside the program
// when there is one, else qordb.s3db; a received file is an encrypted project file and so becomes
// qordb.s3db. Called by the main loop before it restarts the engine on the new file.
#include <functional>
#include <string>

// Puts receivedFile in place as qordb.s3db beside the program. Each project file it replaces or
// removes (qordb.4db, qordb.s3db) is first copied to DBFileVersion under its own name, replacing an
// older copy; when a copy fails nothing is changed and the engine restarts on its current file.
// The new file is written under a temporary name and renamed, so qordb.s3db is never half written;
// qordb.4db is removed only after that, so that the selection finds the new file. printLog prints
// and logs a line (the console alone when empty). True when the new file is the one the next
// selection chooses.
bool InstallReceivedProjectFile(const std::wstring& receivedFile,
                                const std::function<void(const std::wstring&)>& printLog = {});
