#pragma once
// The rows a full rewrite of realtimedata_input left in the table (point name and value bytes),
// held compactly for one look-up per row of the upsert that follows it: a large site's million
// rows cost their text and two arrays of indexes, not a node each.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace Zaftdatalink {

class CInputRowsImage {
 public:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  void Reserve(size_t rows, size_t textBytes) {
    m_text.reserve(textBytes);
    m_bounds.reserve(2 * rows + 1);
  }
  // False when the text outgrows the indexes; the image is of no use then.
  bool Add(std::string_view name, std::string_view value) {
    if (m_text.size() + name.size() + value.size() > std::numeric_limits<uint32_t>::max()) return false;
    if (m_bounds.empty()) m_bounds.push_back(0);
    m_text.append(name);
    m_bounds.push_back(static_cast<uint32_t>(m_text.size()));
    m_text.append(value);
    m_bounds.push_back(static_cast<uint32_t>(m_text.size()));
    return true;
  }
  // Builds the look-up by name over the rows added so far; of two rows of one name the first is found.
  void Seal() {
    size_t capacity = 16;
    while (capacity < 2 * Size()) capacity *= 2;
    m_slots.assign(capacity, 0);
    for (size_t row = 0; row < Size(); ++row) {
      size_t slot = Hash(Name(row)) & (capacity - 1);
      while (m_slots[slot] != 0) {
        if (Name(m_slots[slot] - 1) == Name(row)) break;
        slot = (slot + 1) & (capacity - 1);
      }
      if (m_slots[slot] == 0) m_slots[slot] = static_cast<uint32_t>(row + 1);
    }
  }
  size_t Size() const { return m_bounds.empty() ? 0 : (m_bounds.size() - 1) / 2; }
  // The row of that name, or kNone (also before Seal).
  size_t Find(std::string_view name) const {
    if (m_slots.empty()) return kNone;
    const size_t mask = m_slots.size() - 1;
    for (size_t slot = Hash(name) & mask; m_slots[slot] != 0; slot = (slot + 1) & mask) {
      if (Name(m_slots[slot] - 1) == name) return m_slots[slot] - 1;
    }
    return kNone;
  }
  std::string_view Name(size_t row) const { return Text(m_bounds[2 * row], m_bounds[2 * row + 1]); }
  std::string_view Value(size_t row) const { return Text(m_bounds[2 * row + 1], m_bounds[2 * row + 2]); }

 private:
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::string_view Text(uint32_t begin, uint32_t end) const {
    return std::string_view(m_text).substr(begin, end - begin);
  }

  std::string m_text;              // name and value of each row, one after the other
  std::vector<uint32_t> m_bounds;  // 0, then the end of each name and of each value
  std::vector<uint32_t> m_slots;   // open addressing by name: row + 1, 0 for a free slot
};

}  // namespace Zaftdatalink
