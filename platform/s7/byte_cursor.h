#pragma once
// Checked big-endian cursors over byte buffers for the S7 frames. Every read checks the remaining
// length first; a failed read leaves the cursor where it was and returns false.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::s7 {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  std::size_t Remaining() const { return m_bytes.size() - m_pos; }
  std::size_t Position() const { return m_pos; }
  bool U8(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = m_bytes[m_pos++];
    return true;
  }
  bool U16(uint16_t& out) {
    if (Remaining() < 2) return false;
    out = static_cast<uint16_t>((m_bytes[m_pos] << 8) | m_bytes[m_pos + 1]);
    m_pos += 2;
    return true;
  }
  bool Bytes(std::size_t count, std::span<const uint8_t>& out) {
    if (Remaining() < count) return false;
    out = m_bytes.subspan(m_pos, count);
    m_pos += count;
    return true;
  }
  bool Skip(std::size_t count) {
    if (Remaining() < count) return false;
    m_pos += count;
    return true;
  }

 private:
  std::span<const uint8_t> m_bytes;
  std::size_t m_pos = 0;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}

  void U8(uint8_t value) { m_out.push_back(value); }
  void U16(uint16_t value) {
    m_out.push_back(static_cast<uint8_t>(value >> 8));
    m_out.push_back(static_cast<uint8_t>(value));
  }
  void U24(uint32_t value) {
    m_out.push_back(static_cast<uint8_t>(value >> 16));
    m_out.push_back(static_cast<uint8_t>(value >> 8));
    m_out.push_back(static_cast<uint8_t>(value));
  }
  void Bytes(std::span<const uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
  std::size_t Size() const { return m_out.size(); }
  // Writes a 16-bit value over two bytes written earlier (a length known only at the end).
  void PatchU16(std::size_t at, uint16_t value) {
    m_out[at] = static_cast<uint8_t>(value >> 8);
    m_out[at + 1] = static_cast<uint8_t>(value);
  }

 private:
  std::vector<uint8_t>& m_out;
};

}  // namespace platform::s7
