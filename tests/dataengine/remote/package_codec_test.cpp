// Packages of the upper-machine link: their bytes, their limits and the stream cutter.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataengine/remote/iocp_buffer.h"

namespace {

std::vector<uint8_t> Bytes(const CIOCPBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetBuffer(), buffer.GetBuffer() + buffer.GetUsed());
}

std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

TEST(PackageCodecTest, PackagesHaveTheirWireBytes) {
  CIOCPBuffer buffer;
  // Text: length (text + type + zero byte), type, text, zero byte.
  ASSERT_TRUE(buffer.CreatePackage(uint8_t{7}, std::string("abc")));
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x00, 0x07, 'a', 'b', 'c', 0x00}));
  // File header: length (name + 6), type 1, 32-bit size, name, zero byte.
  ASSERT_TRUE(buffer.CreatePackage(uint32_t{100}, std::string("a.zip")));
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x0B, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x00, 0x00, 'a', '.', 'z',
                                                 'i', 'p', 0x00}));
  // Bare package: length 1 and the type.
  ASSERT_TRUE(buffer.CreatePackage(uint8_t{2}));
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x02}));
}

TEST(PackageCodecTest, TextAndNameLimitsFillOneBufferAndNoMore) {
  CIOCPBuffer buffer;
  ASSERT_TRUE(buffer.CreatePackage(uint8_t{0}, std::string(8186, 't')));
  EXPECT_EQ(buffer.GetUsed(), CIOCPBuffer::kBufferBytes);
  EXPECT_FALSE(buffer.CreatePackage(uint8_t{0}, std::string(8187, 't')));
  EXPECT_EQ(buffer.GetUsed(), 0u) << "a refused package leaves nothing to send";
  EXPECT_FALSE(buffer.CreatePackage(uint8_t{0}, std::string()));

  ASSERT_TRUE(buffer.CreatePackage(uint32_t{1}, std::string(8182, 'n')));
  EXPECT_EQ(buffer.GetUsed(), CIOCPBuffer::kBufferBytes);
  EXPECT_FALSE(buffer.CreatePackage(uint32_t{1}, std::string(8183, 'n')));
  EXPECT_FALSE(buffer.CreatePackage(uint32_t{1}, std::string()));
}

TEST(PackageCodecTest, ReadingChecksTheLengthAgainstRangeAndBytes) {
  CIOCPBuffer buffer;
  ASSERT_TRUE(buffer.CreatePackage(uint32_t{0x01020304}, std::string("update.zip")));
  uint8_t type = 0xFF;
  uint32_t size = 0;
  std::string name;
  ASSERT_TRUE(buffer.GetPackageInfo(type, size, name));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(size, 0x01020304u);
  EXPECT_EQ(name, "update.zip");

  std::string text;
  ASSERT_TRUE(buffer.CreatePackage(uint8_t{0}, std::string(8186, 'x')));
  ASSERT_TRUE(buffer.GetPackageInfo(type, text));
  EXPECT_EQ(text.size(), 8186u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool text;
    bool header;
  };
  std::vector<uint8_t> tooLong = Le32(8189);
  tooLong.resize(8192, 'y');
  const Case cases[] = {
      {"fewer than four bytes", {0x01, 0x00, 0x00}, false, false},
      {"length 0", {0x00, 0x00, 0x00, 0x00, 0x00}, false, false},
      {"bare package", {0x01, 0x00, 0x00, 0x00, 0x0D}, true, false},
      {"header without the whole size", {0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00}, true, false},
      {"length beyond the bytes present", {0x09, 0x00, 0x00, 0x00, 0x00, 'a'}, false, false},
      {"length 8189", tooLong, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(buffer.Assign(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(buffer.GetPackageInfo(type, text), c.text);
    EXPECT_EQ(buffer.GetPackageInfo(type, size, name), c.header);
  }
}

// Feeds bytes in pieces of chunk bytes and records what came out.
struct Fed {
  std::vector<std::vector<uint8_t>> packages;
  std::vector<uint32_t> ignored;
  std::string fileData;
};

Fed FeedAll(CPackageAssembler& assembler, const std::vector<uint8_t>& stream, std::size_t chunk,
            uint64_t fileAfterFirstPackage = 0) {
  Fed fed;
  CIOCPBuffer package;
  for (std::size_t start = 0; start < stream.size(); start += chunk) {
    const std::size_t count = std::min(chunk, stream.size() - start);
    std::size_t offset = 0;
    while (offset < count) {
      std::size_t consumed = 0;
      const uint8_t* fileData = nullptr;
      std::size_t fileCount = 0;
      const auto result =
          assembler.Feed(stream.data() + start + offset, count - offset, consumed, package, fileData, fileCount);
      offset += consumed;
      if (result == CPackageAssembler::Result::kPackage) {
        fed.packages.push_back(Bytes(package));
        if (fed.packages.size() == 1 && fileAfterFirstPackage > 0) assembler.ExpectFileData(fileAfterFirstPackage);
      } else if (result == CPackageAssembler::Result::kIgnored) {
        fed.ignored.push_back(assembler.IgnoredLength());
      } else if (result == CPackageAssembler::Result::kFileData) {
        fed.fileData.append(reinterpret_cast<const char*>(fileData), fileCount);
      }
    }
  }
  return fed;
}

TEST(PackageCodecTest, StreamIsCutIntoPackagesWrongLengthsAreSkippedWhole) {
  std::vector<uint8_t> stream;
  auto append = [&](const std::vector<uint8_t>& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  append({0x00, 0x00, 0x00, 0x00});  // length 0: ignored
  CIOCPBuffer largest;
  ASSERT_TRUE(largest.CreatePackage(uint8_t{0}, std::string(8186, 'L')));  // length 8188: taken
  append(Bytes(largest));
  append(Le32(8189));  // too long: ignored with the bytes it declares
  append(std::vector<uint8_t>(8189, 0x01));
  append({0x01, 0x00, 0x00, 0x00, 0x04});  // a bare type 4 after it is found

  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, stream.size()}) {
    SCOPED_TRACE(chunk);
    CPackageAssembler assembler;
    const Fed fed = FeedAll(assembler, stream, chunk);
    ASSERT_EQ(fed.packages.size(), 2u);
    EXPECT_EQ(fed.packages[0], Bytes(largest));
    EXPECT_EQ(fed.packages[1], (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x04}));
    EXPECT_EQ(fed.ignored, (std::vector<uint32_t>{0, 8189}));
  }
}

TEST(PackageCodecTest, AnnouncedFileBytesAreFileDataNotPackages) {
  CIOCPBuffer header;
  ASSERT_TRUE(header.CreatePackage(uint32_t{10}, std::string("a.zip")));
  std::vector<uint8_t> stream = Bytes(header);
  // File content that looks like a package header, then a real package.
  const std::string content = std::string("\x01\x00\x00\x00\x04", 5) + "12345";
  stream.insert(stream.end(), content.begin(), content.end());
  stream.insert(stream.end(), {0x01, 0x00, 0x00, 0x00, 0x0A});
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    SCOPED_TRACE(chunk);
    CPackageAssembler assembler;
    const Fed fed = FeedAll(assembler, stream, chunk, 10);
    ASSERT_EQ(fed.packages.size(), 2u);
    EXPECT_EQ(fed.fileData, content);
    EXPECT_EQ(fed.packages[1], (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(assembler.FileBytesLeft(), 0u);
  }
}

TEST(PackageCodecTest, RandomStreamsGiveOnlyPackagesOfAcceptedLengths) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 200; ++round) {
    // Small declared lengths are likely, so that packages, ignored ones and file data all occur.
    std::vector<uint8_t> stream;
    const int pieces = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) {
      const uint32_t length = random() % 4 == 0 ? static_cast<uint32_t>(random()) : random() % 9000;
      const std::vector<uint8_t> header = Le32(length);
      stream.insert(stream.end(), header.begin(), header.end());
      for (uint32_t b = random() % 9000; b > 0; --b) stream.push_back(static_cast<uint8_t>(random()));
    }
    CPackageAssembler assembler;
    CIOCPBuffer package;
    std::size_t offset = 0;
    while (offset < stream.size()) {
      const std::size_t count = std::min<std::size_t>(1 + random() % 12000, stream.size() - offset);
      std::size_t taken = 0;
      while (taken < count) {
        std::size_t consumed = 0;
        const uint8_t* fileData = nullptr;
        std::size_t fileCount = 0;
        const auto result = assembler.Feed(stream.data() + offset + taken, count - taken, consumed, package, fileData,
                                           fileCount);
        ASSERT_LE(consumed, count - taken);
        taken += consumed;
        if (result == CPackageAssembler::Result::kPackage) {
          const uint32_t length = package.DeclaredLength();
          ASSERT_GE(length, 1u);
          ASSERT_LE(length, CIOCPBuffer::kMaxPackageLength);
          ASSERT_EQ(package.GetUsed(), CIOCPBuffer::kLengthBytes + length);
          if (random() % 8 == 0) assembler.ExpectFileData(random() % 5000);
        } else if (result == CPackageAssembler::Result::kFileData) {
          ASSERT_GT(fileCount, 0u);
          ASSERT_LE(fileCount, consumed);
        } else if (result == CPackageAssembler::Result::kNeedMore) {
          ASSERT_EQ(taken, count);
        }
      }
      offset += count;
    }
  }
}

}  // namespace
