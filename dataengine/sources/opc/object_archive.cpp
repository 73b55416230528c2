#include "dataengine/sources/opc/object_archive.h"

#include <cstring>

namespace {
// MFC's string length prefix: a byte, escaped by 0xFF to a word, escaped by 0xFFFF to a double
// word. A Unicode text starts with the byte 0xFF and the word 0xFFFE.
constexpr uint8_t kByteEscape = 0xFF;
constexpr uint16_t kWordEscape = 0xFFFF;
constexpr uint16_t kUnicodeMarker = 0xFFFE;
constexpr uint32_t kDwordEscape = 0xFFFFFFFF;
}  // namespace

CObjectArchive::CObjectArchive() : m_storing(true) {}
CObjectArchive::CObjectArchive(std::string bytes) : m_storing(false), m_bytes(std::move(bytes)) {}

void CObjectArchive::WriteU16(uint16_t value) {
  m_bytes.push_back(static_cast<char>(value & 0xFF));
  m_bytes.push_back(static_cast<char>(value >> 8));
}

void CObjectArchive::WriteU32(uint32_t value) {
  WriteU16(static_cast<uint16_t>(value & 0xFFFF));
  WriteU16(static_cast<uint16_t>(value >> 16));
}

void CObjectArchive::WriteFloat(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  WriteU32(bits);
}

void CObjectArchive::WriteString(std::wstring_view text) {
  std::u16string units;
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
    }
  }
  m_bytes.push_back(static_cast<char>(kByteEscape));
  WriteU16(kUnicodeMarker);
  const std::size_t n = units.size();
  if (n < kByteEscape) {
    m_bytes.push_back(static_cast<char>(n));
  } else if (n < kUnicodeMarker) {
    m_bytes.push_back(static_cast<char>(kByteEscape));
    WriteU16(static_cast<uint16_t>(n));
  } else {
    m_bytes.push_back(static_cast<char>(kByteEscape));
    WriteU16(kWordEscape);
    WriteU32(static_cast<uint32_t>(n));
  }
  for (char16_t u : units) WriteU16(static_cast<uint16_t>(u));
}

bool CObjectArchive::Take(void* out, std::size_t bytes) {
  if (m_error != Error::kNone || m_bytes.size() - m_position < bytes) {
    SetError(Error::kEndOfFile);
    std::memset(out, 0, bytes);
    return false;
  }
  std::memcpy(out, m_bytes.data() + m_position, bytes);
  m_position += bytes;
  return true;
}

uint16_t CObjectArchive::ReadU16() {
  uint8_t b[2];
  Take(b, sizeof b);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t CObjectArchive::ReadU32() {
  const uint32_t low = ReadU16();
  const uint32_t high = ReadU16();
  return low | (high << 16);
}

float CObjectArchive::ReadFloat() {
  const uint32_t bits = ReadU32();
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::wstring CObjectArchive::ReadString() {
  bool unicode = false;
  uint8_t first = 0;
  Take(&first, 1);
  uint32_t length = first;
  if (first == kByteEscape) {
    uint16_t word = ReadU16();
    if (word == kUnicodeMarker) {
      unicode = true;
      Take(&first, 1);
      length = first;
      if (first == kByteEscape) word = ReadU16();
    }
    if (first == kByteEscape) {
      length = word;
      if (word == kWordEscape) {
        length = ReadU32();
        if (length == kDwordEscape) SetError(Error::kBadFormat);  // 64-bit lengths are not ours
      }
    }
  }
  if (m_error != Error::kNone) return {};
  const std::size_t bytes = static_cast<std::size_t>(length) * (unicode ? 2 : 1);
  if (m_bytes.size() - m_position < bytes) {
    SetError(Error::kEndOfFile);
    return {};
  }
  std::wstring text;
  text.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    if (!unicode) {
      // Narrow texts of our own archives are ASCII; other bytes keep their code.
      text.push_back(static_cast<wchar_t>(static_cast<uint8_t>(m_bytes[m_position++])));
      continue;
    }
    uint32_t u = static_cast<uint8_t>(m_bytes[m_position]) | (static_cast<uint8_t>(m_bytes[m_position + 1]) << 8);
    m_position += 2;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < length) {
      const uint32_t low =
          static_cast<uint8_t>(m_bytes[m_position]) | (static_cast<uint8_t>(m_bytes[m_position + 1]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        m_position += 2;
        ++i;
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    text.push_back(static_cast<wchar_t>(u));
  }
  return text;
}
