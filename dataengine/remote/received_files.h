#pragma once
// The disk the remote links may fill with what their centres send: the upper machine's files in
// "UpdateFiles" and the DTU centre's update and lost files in "fileupdate" and "filelog", all
// beside the program, together stay under one cap (qorcore.ini [remote] maxreceivedbytes,
// 512 MiB by default).
//
// The links note each file they receive in a small record beside the program
// ("received_files.txt", one line per file, oldest first) with the entries it unpacked to, and
// mark it done once it has served: an update archive once it is installed (unpacked), a lost file
// once its rows were handed to the owner, an upper-machine file once it is received in full (the
// updater that takes it is outside this program). To make room for a new file the oldest done
// files are removed with their entries (an entry a newer file also unpacked stays); files not in
// the record or not done are never removed. Only a file that does not fit even then, above all
// one larger than the cap, is refused by its link with a log line.
#include <cstdint>
#include <string>
#include <vector>

namespace remote_files {

constexpr uint64_t kDefaultMaxReceivedBytes = 512ull * 1024 * 1024;
constexpr const char* kRecordFile = "received_files.txt";

// The cap from the ini file at iniPath; the default when missing or not a positive number.
uint64_t ReadMaxReceivedBytes(const std::string& iniPath);
// The cap of qorcore.ini beside the program.
uint64_t MaxReceivedBytes();
// Bytes of the regular files below the three folders now.
uint64_t ReceivedBytes();

// Makes room for bytes more (replacing a file of replacedBytes) by removing the oldest done
// files; true when they fit then. Otherwise reason tells the numbers. The names removed (folder
// and name) are added to dropped.
bool MakeRoom(uint64_t bytes, uint64_t replacedBytes, std::string& reason, std::vector<std::string>& dropped);
// MakeRoom for a new file that replaces nothing, dropped names ignored.
bool Fits(uint64_t bytes, std::string& reason);

// Notes the file name in folder ("UpdateFiles", "fileupdate" or "filelog") with the entries it
// unpacked to (relative to the folder) as the newest received file; an older line of the same
// file is replaced. done: it may be removed to make room.
void NoteReceived(const std::string& folder, const std::string& name, const std::vector<std::string>& entries,
                  bool done);
// Marks done the received file of folder that is path or unpacked to path (a full path).
void NoteDone(const std::string& folder, const std::string& path);

}  // namespace remote_files
