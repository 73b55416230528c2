// Bytes from the upper machine through the stream cutter of the link and the two package readers,
// the way the link's reader hands them over: blocks of whatever recv returned, a file header
// followed by the announced file's bytes.
//
// The first input byte picks the block size, the second how much of an accepted file header's size
// is announced (a transfer that resumes announces less than the whole file); the rest is the stream.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "dataengine/remote/iocp_buffer.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint8_t kFileHeaderType = 1;
// The most file bytes one accepted header announces here.
constexpr uint64_t kMaxAnnounced = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t block = 1 + static_cast<std::size_t>(data[0]) * 37;  // 1 .. 9436 bytes per recv
  const unsigned announceShift = data[1] % 4;
  const uint8_t* stream = data + 2;
  const std::size_t length = size - 2;

  CPackageAssembler assembler;
  CIOCPBuffer package;
  uint64_t fileBytes = 0, ignoredBytes = 0, packageBytes = 0, announced = 0;
  for (std::size_t start = 0; start < length; start += block) {
    const std::size_t count = std::min(block, length - start);
    std::size_t offset = 0;
    while (offset < count) {
      std::size_t consumed = 0;
      const uint8_t* fileData = nullptr;
      std::size_t fileCount = 0;
      const uint64_t fileLeftBefore = assembler.FileBytesLeft();
      const auto result =
          assembler.Feed(stream + start + offset, count - offset, consumed, package, fileData, fileCount);
      FUZZ_CHECK(consumed <= count - offset);
      if (result != CPackageAssembler::Result::kNeedMore) FUZZ_CHECK(consumed > 0);
      switch (result) {
        case CPackageAssembler::Result::kNeedMore:
          FUZZ_CHECK(consumed == count - offset);
          break;
        case CPackageAssembler::Result::kFileData:
          FUZZ_CHECK(fileData == stream + start + offset && fileCount == consumed);
          FUZZ_CHECK(fileCount <= fileLeftBefore && assembler.FileBytesLeft() == fileLeftBefore - fileCount);
          fileBytes += fileCount;
          break;
        case CPackageAssembler::Result::kIgnored: {
          const uint32_t declared = assembler.IgnoredLength();
          FUZZ_CHECK(declared == 0 || declared > CIOCPBuffer::kMaxPackageLength);
          ignoredBytes += 4;
          break;
        }
        case CPackageAssembler::Result::kPackage: {
          const uint32_t declared = package.DeclaredLength();
          FUZZ_CHECK(declared >= 1 && declared <= CIOCPBuffer::kMaxPackageLength);
          FUZZ_CHECK(package.GetUsed() == CIOCPBuffer::kLengthBytes + declared);
          packageBytes += package.GetUsed();
          uint8_t type = 0;
          std::string text;
          FUZZ_CHECK(package.GetPackageInfo(type, text));
          FUZZ_CHECK(text.size() + CIOCPBuffer::kHeaderBytes <= package.GetUsed());
          FUZZ_CHECK(text.find('\0') == std::string::npos);
          FUZZ_CHECK(type == package.GetBuffer()[CIOCPBuffer::kLengthBytes]);
          uint32_t fileSize = 0;
          std::string name;
          if (package.GetPackageInfo(type, fileSize, name)) {
            FUZZ_CHECK(declared >= CIOCPBuffer::kMinFileHeaderLength);
            FUZZ_CHECK(name.size() + CIOCPBuffer::kHeaderBytes + 4 <= package.GetUsed());
            FUZZ_CHECK(name.find('\0') == std::string::npos);
            if (type == kFileHeaderType && assembler.FileBytesLeft() == 0) {
              const uint64_t expect = std::min<uint64_t>(fileSize >> announceShift, kMaxAnnounced);
              assembler.ExpectFileData(expect);
              announced += expect;
            }
          } else {
            FUZZ_CHECK(declared < CIOCPBuffer::kMinFileHeaderLength);
          }
          break;
        }
      }
      offset += consumed;
    }
  }
  FUZZ_CHECK(fileBytes <= announced);
  FUZZ_CHECK(fileBytes + packageBytes + ignoredBytes <= length);
  return 0;
}
