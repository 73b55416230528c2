#pragma once
// Safe unpacking of a zip archive received from the DTU data centre. Entries go first into a
// staging folder inside the target folder and are moved into place only when every entry passed:
// names are made relative (drive prefixes, leading separators, "." and ".." parts removed),
// symbolic links are skipped, and the entry count and the inflated bytes (counted while
// inflating) have limits. Otherwise nothing is installed and the staging folder is removed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dtu {

struct UnpackLimits {
  uint64_t maxEntries = 1000;
  uint64_t maxBytes = 64ULL << 20;
};

struct UnpackResult {
  bool ok = false;
  bool notArchive = false;           // the file is no zip archive
  std::vector<std::string> entries;  // installed files, relative to the target ("/"-separated)
  std::string error;                 // why nothing was installed
};

// An entry name made relative; empty when nothing is left.
std::string RelativeEntryName(std::string_view name);

// The bytes the entries of the archive say they inflate to (0 when it is no zip archive): room to
// make before unpacking; the unpacking itself still counts what it inflates.
uint64_t DeclaredBytes(const std::string& archivePath);

UnpackResult UnpackArchive(const std::string& archivePath, const std::string& targetFolder,
                           const UnpackLimits& limits);

}  // namespace dtu
