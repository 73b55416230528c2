#pragma once
// The packages of the upper-machine link and the fixed-size buffer that holds one.
//
// A package (integers little-endian): a 32-bit length (the bytes after it), a type byte, then the
// payload. Text packages carry the text and a zero byte; a file header (type 1) carries the 32-bit
// file size, the file name and a zero byte; a bare package carries nothing. One package fits one
// 8192-byte buffer, so a received length of 1 to 8188 is taken and anything else is ignored.
#include <cstddef>
#include <cstdint>
#include <string>

class CIOCPBuffer {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kLengthBytes = 4;
  static constexpr std::size_t kHeaderBytes = kLengthBytes + 1;  // length and type
  static constexpr std::size_t kMaxTextBytes = 8186;             // + type + zero byte = 8188
  static constexpr std::size_t kMaxFileNameBytes = 8182;         // + type + size + zero byte = 8188
  static constexpr uint32_t kMaxPackageLength = 8188;
  static constexpr uint32_t kMinFileHeaderLength = 5;            // type and size

  // What the buffer was taken for.
  enum class Operation { kInitialize, kRead, kWrite, kTransmitFile };

  explicit CIOCPBuffer(Operation operation = Operation::kRead) : m_operation(operation) {}

  // Text package of the given type: false (nothing left to send) for an empty text or one of
  // more than kMaxTextBytes bytes.
  bool CreatePackage(uint8_t type, const std::string& text);
  // Bare package of the given type.
  bool CreatePackage(uint8_t type);
  // File header (type 1): false for an empty name or one of more than kMaxFileNameBytes bytes.
  bool CreatePackage(uint32_t fileSize, const std::string& fileName);

  // Reads a text package: the type and the payload up to its first zero byte. False when fewer
  // than 4 bytes are used, the length is outside 1..8188 or more than the used bytes.
  bool GetPackageInfo(uint8_t& type, std::string& text) const;
  // Reads a file header: false as above, or when the length is below 5.
  bool GetPackageInfo(uint8_t& type, uint32_t& fileSize, std::string& fileName) const;

  // Empties the buffer and stores bytes (at most kBufferBytes; false when more).
  bool Assign(const uint8_t* bytes, std::size_t count);
  const uint8_t* GetBuffer() const { return m_data; }
  std::size_t GetUsed() const { return m_used; }
  void Reset() { m_used = 0; }

  Operation GetOperation() const { return m_operation; }
  void SetOperation(Operation operation) { m_operation = operation; }
  uint32_t GetSequenceNumber() const { return m_sequence; }
  void SetSequenceNumber(uint32_t sequence) { m_sequence = sequence; }

  // The little-endian length field of the first four bytes (0 when fewer are used).
  uint32_t DeclaredLength() const;

 private:
  void WriteHeader(uint32_t length, uint8_t type);

  Operation m_operation;
  uint32_t m_sequence = 0;
  std::size_t m_used = 0;
  uint8_t m_data[kBufferBytes] = {};
};

// Cuts a received byte stream into packages. After a file header has been accepted the caller
// announces the file's size, and that many following bytes are handed out as file data. A
// declared length of 0 or above 8188 is reported as ignored; the bytes it declares are skipped so
// that the next package is found.
class CPackageAssembler {
 public:
  enum class Result {
    kNeedMore,  // every byte was taken; no package is complete
    kPackage,   // the package is in the buffer given
    kIgnored,   // a package of a wrong length was dropped (IgnoredLength tells which)
    kFileData,  // fileData/fileCount hold bytes of the announced file
  };

  // Takes bytes from data[0..count) until one result is ready; consumed tells how many it took.
  Result Feed(const uint8_t* data, std::size_t count, std::size_t& consumed, CIOCPBuffer& package,
              const uint8_t*& fileData, std::size_t& fileCount);

  // The next bytes bytes are file data.
  void ExpectFileData(uint64_t bytes) { m_fileLeft = bytes; }
  uint64_t FileBytesLeft() const { return m_fileLeft; }
  uint32_t IgnoredLength() const { return m_ignoredLength; }

 private:
  uint8_t m_header[CIOCPBuffer::kLengthBytes] = {};
  std::size_t m_headerHave = 0;
  uint32_t m_bodyLength = 0;
  std::size_t m_bodyHave = 0;
  bool m_inBody = false;
  uint8_t m_body[CIOCPBuffer::kBufferBytes] = {};
  uint64_t m_skipLeft = 0;
  uint64_t m_fileLeft = 0;
  uint32_t m_ignoredLength = 0;
};
