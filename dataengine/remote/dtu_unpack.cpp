#include "dataengine/remote/dtu_unpack.h"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "dataengine/remote/dtu_server_frames.h"

namespace dtu {

namespace {

namespace fs = std::filesystem;

constexpr char kStagingName[] = ".dtu_staging";
constexpr std::size_t kInflateBlock = 16384;
// Unix file type bits in the high half of a zip entry's external attributes.
constexpr uLong kUnixModeShift = 16;

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};

bool IsSymbolicLink(const unz_file_info64& info) {
  const auto mode = static_cast<unsigned>(info.external_fa >> kUnixModeShift);
  return (mode & S_IFMT) == S_IFLNK;
}

UnpackResult Fail(const fs::path& staging, std::string error) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  UnpackResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

std::string RelativeEntryName(std::string_view name) {
  std::string out;
  for (const std::string& part : SplitNonEmpty(name, '/')) {
    for (std::string piece : SplitNonEmpty(part, '\\')) {
      if (piece == "." || piece == "..") continue;
      // A drive prefix ("C:") at the start names no folder of ours.
      if (out.empty() && piece.size() == 2 && piece[1] == ':') continue;
      if (!out.empty()) out += '/';
      out += piece;
    }
  }
  return out;
}

uint64_t DeclaredBytes(const std::string& archivePath) {
  std::unique_ptr<void, ArchiveCloser> archive(unzOpen64(archivePath.c_str()));
  if (!archive) return 0;
  uint64_t total = 0;
  for (int step = unzGoToFirstFile(archive.get()); step == UNZ_OK; step = unzGoToNextFile(archive.get())) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(archive.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    if (!IsSymbolicLink(info)) total += info.uncompressed_size;
  }
  return total;
}

UnpackResult UnpackArchive(const std::string& archivePath, const std::string& targetFolder,
                           const UnpackLimits& limits) {
  std::unique_ptr<void, ArchiveCloser> archive(unzOpen64(archivePath.c_str()));
  if (!archive) {
    UnpackResult result;
    result.notArchive = true;
    result.error = "no zip archive";
    return result;
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) return Fail({}, "unreadable archive directory");
  if (global.number_entry > limits.maxEntries) {
    return Fail({}, std::to_string(global.number_entry) + " entries, more than " + std::to_string(limits.maxEntries));
  }
  const fs::path target(targetFolder);
  const fs::path staging = target / kStagingName;
  std::error_code error;
  fs::remove_all(staging, error);
  if (!fs::create_directory(staging, error)) return Fail(staging, "staging folder not made");

  std::vector<std::string> entries;
  uint64_t total = 0;
  uint64_t seen = 0;
  for (int step = unzGoToFirstFile(archive.get()); step == UNZ_OK; step = unzGoToNextFile(archive.get())) {
    if (++seen > limits.maxEntries) return Fail(staging, "more than " + std::to_string(limits.maxEntries) + " entries");
    unz_file_info64 info{};
    char rawName[1024] = {};
    if (unzGetCurrentFileInfo64(archive.get(), &info, rawName, sizeof rawName - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return Fail(staging, "unreadable entry");
    }
    const std::string raw(rawName);
    if (IsSymbolicLink(info)) continue;
    const std::string relative = RelativeEntryName(raw);
    if (relative.empty() || raw.back() == '/' || raw.back() == '\\') continue;  // folders come with their files
    for (char c : relative) {
      if (static_cast<unsigned char>(c) < 0x20) return Fail(staging, "entry name with control characters");
    }
    const fs::path out = staging / relative;
    fs::create_directories(out.parent_path(), error);
    if (error) return Fail(staging, "folder of " + relative + " not made");
    if (unzOpenCurrentFile(archive.get()) != UNZ_OK) return Fail(staging, "entry " + relative + " not readable");
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    char block[kInflateBlock];
    int got = 0;
    while ((got = unzReadCurrentFile(archive.get(), block, sizeof block)) > 0) {
      total += static_cast<uint64_t>(got);
      if (total > limits.maxBytes) {
        unzCloseCurrentFile(archive.get());
        return Fail(staging, "more than " + std::to_string(limits.maxBytes) + " bytes unpacked");
      }
      file.write(block, got);
    }
    const bool crcOk = unzCloseCurrentFile(archive.get()) == UNZ_OK;
    if (got < 0 || !crcOk || !file) return Fail(staging, "entry " + relative + " broken");
    entries.push_back(relative);
  }
  archive.reset();

  // Everything passed: the files move into place.
  for (const std::string& relative : entries) {
    const fs::path destination = target / relative;
    fs::create_directories(destination.parent_path(), error);
    if (!error) fs::rename(staging / relative, destination, error);
    if (error) return Fail(staging, "entry " + relative + " not moved into place: " + error.message());
  }
  fs::remove_all(staging, error);
  UnpackResult result;
  result.ok = true;
  result.entries = std::move(entries);
  return result;
}

}  // namespace dtu
