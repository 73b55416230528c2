#pragma once
// Checked cursors over byte buffers. Every read and write checks the bytes left; a failed read
// leaves the cursor where it was, a failed write marks the writer as failed and writes nothing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::bacnet {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

  std::size_t Remaining() const { return m_data.size() - m_pos; }
  std::size_t Position() const { return m_pos; }
  bool AtEnd() const { return m_pos >= m_data.size(); }

  bool ReadU8(uint8_t& value) {
    if (Remaining() < 1) return false;
    value = m_data[m_pos++];
    return true;
  }
  bool PeekU8(uint8_t& value) const {
    if (Remaining() < 1) return false;
    value = m_data[m_pos];
    return true;
  }
  // Big-endian (network order) integers of 2 and 4 bytes.
  bool ReadU16(uint16_t& value) {
    if (Remaining() < 2) return false;
    value = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return true;
  }
  bool ReadU32(uint32_t& value) {
    if (Remaining() < 4) return false;
    value = (uint32_t{m_data[m_pos]} << 24) | (uint32_t{m_data[m_pos + 1]} << 16) |
            (uint32_t{m_data[m_pos + 2]} << 8) | uint32_t{m_data[m_pos + 3]};
    m_pos += 4;
    return true;
  }
  bool ReadBytes(std::size_t count, std::span<const uint8_t>& bytes) {
    if (Remaining() < count) return false;
    bytes = m_data.subspan(m_pos, count);
    m_pos += count;
    return true;
  }
  bool Skip(std::size_t count) {
    if (Remaining() < count) return false;
    m_pos += count;
    return true;
  }
  std::span<const uint8_t> Rest() const { return m_data.subspan(m_pos); }

 private:
  std::span<const uint8_t> m_data;
  std::size_t m_pos = 0;
};

// Appends to a vector, never beyond a byte limit.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out, std::size_t limit = kDefaultLimit)
      : m_out(out), m_limit(limit) {}

  static constexpr std::size_t kDefaultLimit = 1 << 16;

  bool Ok() const { return m_ok; }
  std::size_t Size() const { return m_out.size(); }

  void PutU8(uint8_t value) {
    if (!Room(1)) return;
    m_out.push_back(value);
  }
  void PutU16(uint16_t value) {
    if (!Room(2)) return;
    m_out.push_back(static_cast<uint8_t>(value >> 8));
    m_out.push_back(static_cast<uint8_t>(value));
  }
  void PutU32(uint32_t value) {
    if (!Room(4)) return;
    for (int shift = 24; shift >= 0; shift -= 8) m_out.push_back(static_cast<uint8_t>(value >> shift));
  }
  void PutBytes(std::span<const uint8_t> bytes) {
    if (!Room(bytes.size())) return;
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  }
  // Overwrites two bytes already written (a length field filled in afterwards).
  void PatchU16(std::size_t at, uint16_t value) {
    if (at + 2 > m_out.size()) {
      m_ok = false;
      return;
    }
    m_out[at] = static_cast<uint8_t>(value >> 8);
    m_out[at + 1] = static_cast<uint8_t>(value);
  }

 private:
  bool Room(std::size_t count) {
    if (!m_ok || m_out.size() + count > m_limit) {
      m_ok = false;
      return false;
    }
    return true;
  }

  std::vector<uint8_t>& m_out;
  std::size_t m_limit;
  bool m_ok = true;
};

}  // namespace platform::bacnet
