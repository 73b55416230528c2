#pragma once
// The value texts of the data-access object's cache, by point name (both UTF-8), and the rows the
// input cycle hands over to it. Sites hold up to a million points, so a point costs its name's
// bytes, one entry and a few bytes of index, with no allocation of its own: names sit in shared
// blocks, entries in fixed-size chunks that never move, and the index is open addressing over
// entry numbers. Entries are never removed. Not thread-safe: the owner locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CPointValueCache {
 public:
  CPointValueCache() = default;
  CPointValueCache(const CPointValueCache&) = delete;
  CPointValueCache& operator=(const CPointValueCache&) = delete;

  size_t Size() const { return m_count; }
  // The value of name; null when the cache has none. Valid as long as the cache.
  const std::string* Find(std::string_view name) const;
  // The value of name, made empty first when the name is new.
  std::string& ValueOf(std::string_view name);

  // A read of the whole table: SetRow for each row in table order, then EndRows. The table comes
  // in the same order every time, so a row is mostly matched with the entry of its position in
  // the last read without hashing its name.
  void BeginRows() { m_row = 0; }
  void SetRow(std::string_view name, std::string_view value);
  // A read without rows keeps the order of the last one.
  void EndRows();

 private:
  struct Entry {
    const char* name;
    uint32_t nameSize;
    uint32_t hash;
    std::string value;

    std::string_view Name() const { return std::string_view(name, nameSize); }
  };
  static constexpr size_t kChunkEntries = 1024;
  static constexpr size_t kNameBlockBytes = 64 * 1024;
  static constexpr uint32_t kNoEntry = 0;  // slots hold entry number + 1

  static uint32_t HashOf(std::string_view name);
  Entry& At(uint32_t number) const { return m_chunks[number / kChunkEntries][number % kChunkEntries]; }
  // The number of name's entry, or UINT32_MAX.
  uint32_t Lookup(std::string_view name, uint32_t hash) const;
  uint32_t Add(std::string_view name, uint32_t hash);
  const char* KeepName(std::string_view name);
  void Grow();

  std::vector<std::unique_ptr<Entry[]>> m_chunks;
  std::vector<std::unique_ptr<char[]>> m_nameBlocks;
  size_t m_nameBlockUsed = kNameBlockBytes;  // of the last block; full when there is none
  std::vector<uint32_t> m_slots;             // a power of two of them
  uint32_t m_count = 0;
  // The entry of each row of the last read, in table order.
  std::vector<uint32_t> m_order;
  size_t m_row = 0;
};

// Rows of (UTF-8 name, value) packed one after the other in one text, for handing a cycle's
// rows to the cache: a row costs its bytes and eight more.
class CPackedRows {
 public:
  bool Empty() const { return m_ends.empty(); }
  size_t Count() const { return m_ends.size() / 2; }
  // Appends a row, its value given wide and kept in UTF-8.
  void Add(std::string_view name, std::wstring_view value);
  std::string_view Name(size_t row) const { return Text(2 * row); }
  std::string_view Value(size_t row) const { return Text(2 * row + 1); }
  // Empties the rows; the storage of many rows goes back (a burst leaves nothing behind).
  void Clear();
  void Swap(CPackedRows& other) noexcept {
    m_bytes.swap(other.m_bytes);
    m_ends.swap(other.m_ends);
  }

 private:
  static constexpr size_t kKeptRows = 4096;
  std::string_view Text(size_t k) const {
    const uint32_t begin = k == 0 ? 0 : m_ends[k - 1];
    return std::string_view(m_bytes).substr(begin, m_ends[k] - begin);
  }
  std::string m_bytes;
  std::vector<uint32_t> m_ends;
};
