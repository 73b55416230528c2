#include "dataengine/remote/iocp_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kFileHeaderType = 1;

void PutLe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// The text from 'from' up to the first zero byte or 'end'.
std::string TextUpToZero(const uint8_t* from, const uint8_t* end) {
  const uint8_t* zero = std::find(from, end, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(from), static_cast<std::size_t>(zero - from));
}

}  // namespace

void CIOCPBuffer::WriteHeader(uint32_t length, uint8_t type) {
  PutLe32(m_data, length);
  m_data[kLengthBytes] = type;
  m_used = kHeaderBytes;
}

bool CIOCPBuffer::CreatePackage(uint8_t type, const std::string& text) {
  m_used = 0;
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  WriteHeader(static_cast<uint32_t>(text.size() + 2), type);
  std::memcpy(m_data + m_used, text.data(), text.size());
  m_used += text.size();
  m_data[m_used++] = 0;
  return true;
}

bool CIOCPBuffer::CreatePackage(uint8_t type) {
  WriteHeader(1, type);
  return true;
}

bool CIOCPBuffer::CreatePackage(uint32_t fileSize, const std::string& fileName) {
  m_used = 0;
  if (fileName.empty() || fileName.size() > kMaxFileNameBytes) return false;
  WriteHeader(static_cast<uint32_t>(fileName.size() + 6), kFileHeaderType);
  PutLe32(m_data + m_used, fileSize);
  m_used += 4;
  std::memcpy(m_data + m_used, fileName.data(), fileName.size());
  m_used += fileName.size();
  m_data[m_used++] = 0;
  return true;
}

uint32_t CIOCPBuffer::DeclaredLength() const { return m_used < kLengthBytes ? 0 : GetLe32(m_data); }

bool CIOCPBuffer::GetPackageInfo(uint8_t& type, std::string& text) const {
  if (m_used < kLengthBytes) return false;
  const uint32_t length = GetLe32(m_data);
  if (length < 1 || length > kMaxPackageLength || kLengthBytes + length > m_used) return false;
  type = m_data[kLengthBytes];
  text = TextUpToZero(m_data + kHeaderBytes, m_data + kLengthBytes + length);
  return true;
}

bool CIOCPBuffer::GetPackageInfo(uint8_t& type, uint32_t& fileSize, std::string& fileName) const {
  if (m_used < kLengthBytes) return false;
  const uint32_t length = GetLe32(m_data);
  if (length < kMinFileHeaderLength || length > kMaxPackageLength || kLengthBytes + length > m_used) return false;
  type = m_data[kLengthBytes];
  fileSize = GetLe32(m_data + kHeaderBytes);
  fileName = TextUpToZero(m_data + kHeaderBytes + 4, m_data + kLengthBytes + length);
  return true;
}

bool CIOCPBuffer::Assign(const uint8_t* bytes, std::size_t count) {
  m_used = 0;
  if (count > kBufferBytes) return false;
  if (count > 0) std::memcpy(m_data, bytes, count);
  m_used = count;
  return true;
}

CPackageAssembler::Result CPackageAssembler::Feed(const uint8_t* data, std::size_t count, std::size_t& consumed,
                                                  CIOCPBuffer& package, const uint8_t*& fileData,
                                                  std::size_t& fileCount) {
  consumed = 0;
  fileData = nullptr;
  fileCount = 0;
  while (consumed < count) {
    const std::size_t left = count - consumed;
    if (m_fileLeft > 0) {
      fileCount = static_cast<std::size_t>(std::min<uint64_t>(m_fileLeft, left));
      fileData = data + consumed;
      consumed += fileCount;
      m_fileLeft -= fileCount;
      return Result::kFileData;
    }
    if (m_skipLeft > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(m_skipLeft, left));
      consumed += take;
      m_skipLeft -= take;
      continue;
    }
    if (!m_inBody) {
      const std::size_t take = std::min(left, CIOCPBuffer::kLengthBytes - m_headerHave);
      std::memcpy(m_header + m_headerHave, data + consumed, take);
      m_headerHave += take;
      consumed += take;
      if (m_headerHave < CIOCPBuffer::kLengthBytes) continue;
      m_headerHave = 0;
      const uint32_t length = GetLe32(m_header);
      if (length < 1 || length > CIOCPBuffer::kMaxPackageLength) {
        m_ignoredLength = length;
        m_skipLeft = length;
        return Result::kIgnored;
      }
      m_bodyLength = length;
      m_bodyHave = 0;
      m_inBody = true;
      continue;
    }
    const std::size_t take = std::min<std::size_t>(left, m_bodyLength - m_bodyHave);
    std::memcpy(m_body + CIOCPBuffer::kLengthBytes + m_bodyHave, data + consumed, take);
    m_bodyHave += take;
    consumed += take;
    if (m_bodyHave == m_bodyLength) {
      m_inBody = false;
      PutLe32(m_body, m_bodyLength);
      package.Assign(m_body, CIOCPBuffer::kLengthBytes + m_bodyLength);
      return Result::kPackage;
    }
  }
  return Result::kNeedMore;
}
