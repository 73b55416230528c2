#pragma once
// The disk the remote links may fill with what their centres send: the upper machine's files in
// "UpdateFiles" and the DTU centre's update and lost files in "fileupdate" and "filelog", all
// beside the program, together stay under one cap (qorcore.ini [remote] maxreceivedbytes,
// 512 MiB by default). A file that would pass it is refused by its link with a log line.
#include <cstdint>
#include <string>

namespace remote_files {

constexpr uint64_t kDefaultMaxReceivedBytes = 512ull * 1024 * 1024;

// The cap from the ini file at iniPath; the default when missing or not a positive number.
uint64_t ReadMaxReceivedBytes(const std::string& iniPath);
// The cap of qorcore.ini beside the program.
uint64_t MaxReceivedBytes();
// Bytes of the regular files below the three folders now.
uint64_t ReceivedBytes();
// Whether bytes more fit under the cap; otherwise reason tells the numbers.
bool Fits(uint64_t bytes, std::string& reason);

}  // namespace remote_files
