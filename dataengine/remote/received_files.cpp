#include "dataengine/remote/received_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "common/settings/install_settings.h"
#include "common/tools/tools_function.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"

namespace remote_files {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolders[] = {"UpdateFiles", "fileupdate", "filelog"};

// One received file of the record.
struct Received {
  bool done = false;
  std::string folder;
  std::string name;
  std::vector<std::string> entries;
};

// Both links note and make room from their own threads.
std::mutex& RecordLock() {
  static std::mutex lock;
  return lock;
}

fs::path ProgramFolder() { return fs::path(platform::text::WideToUtf8(CToolsFunction::GetProgramFolder())); }

bool KnownFolder(const std::string& folder) {
  return std::find_if(std::begin(kFolders), std::end(kFolders), [&](const char* f) { return folder == f; }) !=
         std::end(kFolders);
}

// A name the record can hold and that stays inside its folder when removed.
bool SafeName(const std::string& name) {
  if (name.empty() || name.find_first_of("\t\r\n") != std::string::npos || name.front() == '/') return false;
  for (const fs::path& part : fs::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

uint64_t FolderBytes(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError) bytes += size;
    }
  }
  return bytes;
}

uint64_t FileBytes(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return 0;
  const uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::vector<Received> LoadRecord() {
  std::vector<Received> record;
  std::ifstream file(ProgramFolder() / kRecordFile);
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    if (fields.size() < 3 || (fields[0] != "0" && fields[0] != "1") || !KnownFolder(fields[1]) ||
        !SafeName(fields[2])) {
      continue;
    }
    Received received{fields[0] == "1", fields[1], fields[2], {}};
    for (std::size_t i = 3; i < fields.size(); ++i) {
      if (SafeName(fields[i])) received.entries.push_back(fields[i]);
    }
    record.push_back(std::move(received));
  }
  return record;
}

void SaveRecord(const std::vector<Received>& record) {
  const fs::path path = ProgramFolder() / kRecordFile;
  const fs::path temp = ProgramFolder() / (std::string(kRecordFile) + ".new");
  {
    std::ofstream file(temp, std::ios::trunc);
    if (!file) return;
    for (const Received& received : record) {
      file << (received.done ? '1' : '0') << '\t' << received.folder << '\t' << received.name;
      for (const std::string& entry : received.entries) file << '\t' << entry;
      file << '\n';
    }
    if (!file.flush()) return;
  }
  std::error_code error;
  fs::rename(temp, path, error);
}

// Removes the oldest done file with its entries, except what a newer line still names; the bytes
// freed, dropped gets its name. False when no done file is left.
bool DropOldest(std::vector<Received>& record, uint64_t& freed, std::vector<std::string>& dropped) {
  const auto oldest = std::find_if(record.begin(), record.end(), [](const Received& r) { return r.done; });
  if (oldest == record.end()) return false;
  std::set<std::string> kept;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it == oldest || it->folder != oldest->folder) continue;
    kept.insert(it->name);
    kept.insert(it->entries.begin(), it->entries.end());
  }
  const fs::path folder = ProgramFolder() / oldest->folder;
  std::vector<std::string> files = oldest->entries;
  files.push_back(oldest->name);
  for (const std::string& name : files) {
    if (kept.count(name) != 0) continue;
    const uint64_t bytes = FileBytes(folder / name);
    std::error_code error;
    if (bytes > 0 || fs::is_regular_file(folder / name, error)) {
      if (fs::remove(folder / name, error)) freed += bytes;
    }
  }
  dropped.push_back(oldest->folder + "/" + oldest->name);
  record.erase(oldest);
  return true;
}

}  // namespace

uint64_t ReadMaxReceivedBytes(const std::string& iniPath) {
  const std::wstring text = platform::ini::GetPrivateProfileString(L"remote", L"maxreceivedbytes", L"", iniPath);
  const int64_t value = platform::text::WideToInt64(text);
  return value > 0 ? static_cast<uint64_t>(value) : kDefaultMaxReceivedBytes;
}

uint64_t MaxReceivedBytes() { return ReadMaxReceivedBytes(settings::CoreIniPath()); }

uint64_t ReceivedBytes() {
  const fs::path program = ProgramFolder();
  uint64_t bytes = 0;
  for (const char* folder : kFolders) bytes += FolderBytes(program / folder);
  return bytes;
}

bool MakeRoom(uint64_t bytes, uint64_t replacedBytes, std::string& reason, std::vector<std::string>& dropped) {
  const uint64_t cap = MaxReceivedBytes();
  if (bytes > cap) {
    reason = std::to_string(bytes) + " bytes, more than the received files' " + std::to_string(cap) + " bytes";
    return false;
  }
  const uint64_t all = ReceivedBytes();
  uint64_t held = all - std::min(replacedBytes, all);
  if (held + bytes <= cap) return true;
  std::lock_guard<std::mutex> guard(RecordLock());
  std::vector<Received> record = LoadRecord();
  const std::size_t lines = record.size();
  while (held + bytes > cap) {
    uint64_t freed = 0;
    if (!DropOldest(record, freed, dropped)) break;
    held -= std::min(freed, held);
  }
  if (record.size() != lines) SaveRecord(record);
  if (held + bytes <= cap) return true;
  reason = std::to_string(bytes) + " bytes more than the " + std::to_string(cap - std::min(cap, held)) +
           " left of the received files' " + std::to_string(cap) + " bytes";
  return false;
}

bool Fits(uint64_t bytes, std::string& reason) {
  std::vector<std::string> dropped;
  return MakeRoom(bytes, 0, reason, dropped);
}

void NoteReceived(const std::string& folder, const std::string& name, const std::vector<std::string>& entries,
                  bool done) {
  if (!KnownFolder(folder) || !SafeName(name)) return;
  std::lock_guard<std::mutex> guard(RecordLock());
  std::vector<Received> record = LoadRecord();
  // Lines whose file is gone (removed by hand or by an updater) go too, so the record stays small.
  // An earlier line of the same file hands its entries on: they came under this name.
  const fs::path program = ProgramFolder();
  Received received{done, folder, name, {}};
  std::set<std::string> seen;
  for (const Received& r : record) {
    if (r.folder != folder || r.name != name) continue;
    for (const std::string& entry : r.entries) {
      if (seen.insert(entry).second) received.entries.push_back(entry);
    }
  }
  std::erase_if(record, [&](const Received& r) {
    std::error_code error;
    return (r.folder == folder && r.name == name) || !fs::exists(program / r.folder / r.name, error);
  });
  for (const std::string& entry : entries) {
    if (SafeName(entry) && seen.insert(entry).second) received.entries.push_back(entry);
  }
  record.push_back(std::move(received));
  SaveRecord(record);
}

void NoteDone(const std::string& folder, const std::string& path) {
  std::lock_guard<std::mutex> guard(RecordLock());
  std::vector<Received> record = LoadRecord();
  const fs::path base = ProgramFolder() / folder;
  const fs::path target = fs::path(path).lexically_normal();
  bool changed = false;
  for (Received& received : record) {
    if (received.done || received.folder != folder) continue;
    bool match = (base / received.name).lexically_normal() == target;
    for (const std::string& entry : received.entries) match = match || (base / entry).lexically_normal() == target;
    if (match) received.done = changed = true;
  }
  if (changed) SaveRecord(record);
}

}  // namespace remote_files
