/*
 * Keeps values in a table that only grows, reached through a hash index, and packs rows for
 * transfer to it. A miss in Lookup leads to Add, which stores the name, takes the next entry
 * number and puts it in the index. SetRow first tries the entry remembered for the current row
 * position, falls back to the hash path and records the result for the next read.
 */
#include "dataengine/core/facade/point_value_cache.h"

#include <cstring>
#include <functional>

#include "platform/text/text.h"

namespace {

// Has to be a power of two: probing masks with size - 1, and Grow only doubles.
constexpr size_t kFirstSlots = 16;

// At most three quarters of the slots are taken.
bool Crowded(size_t count, size_t slots) { return count * 4 > slots * 3; }

}  // namespace

uint32_t CPointValueCache::HashOf(std::string_view name) {
  const size_t hash = std::hash<std::string_view>()(name);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

uint32_t CPointValueCache::Lookup(std::string_view name, uint32_t hash) const {
  if (m_slots.empty()) return UINT32_MAX;
  const size_t mask = m_slots.size() - 1;
  // The probe ends at a free slot, and Crowded guarantees that one exists. Comparing the stored
  // hash first avoids most name comparisons.
  for (size_t i = hash & mask; m_slots[i] != kNoEntry; i = (i + 1) & mask) {
    const uint32_t number = m_slots[i] - 1;
    const Entry& entry = At(number);
    if (entry.hash == hash && entry.Name() == name) return number;
  }
  return UINT32_MAX;
}

const std::string* CPointValueCache::Find(std::string_view name) const {
  const uint32_t number = Lookup(name, HashOf(name));
  return number == UINT32_MAX ? nullptr : &At(number).value;
}

std::string& CPointValueCache::ValueOf(std::string_view name) {
  const uint32_t hash = HashOf(name);
  uint32_t number = Lookup(name, hash);
  if (number == UINT32_MAX) number = Add(name, hash);
  return At(number).value;
}

void CPointValueCache::SetRow(std::string_view name, std::string_view value) {
  if (m_row < m_order.size()) {
    Entry& expected = At(m_order[m_row]);
    if (expected.Name() == name) {
      expected.value.assign(value);
      ++m_row;
      return;
    }
  }
  const uint32_t hash = HashOf(name);
  uint32_t number = Lookup(name, hash);
  if (number == UINT32_MAX) number = Add(name, hash);
  At(number).value.assign(value);
  // After a mismatch the order is rewritten in place. With A, B remembered and X, A, B read,
  // positions 0 and 1 become X and A, and B is appended; the next read matches all three directly.
  if (m_row == m_order.size()) m_order.emplace_back();
  m_order[m_row++] = number;
}

void CPointValueCache::EndRows() {
  if (m_row > 0) m_order.resize(m_row);
}

const char* CPointValueCache::KeepName(std::string_view name) {
  if (name.empty()) return "";
  // A long name has a block of its own, ahead of the block being filled.
  if (name.size() > kNameBlockBytes / 4) {
    auto block = std::make_unique<char[]>(name.size());
    std::memcpy(block.get(), name.data(), name.size());
    const char* kept = block.get();
    // The block being filled has to stay last, because short names are written to back(). If this
    // is the first block, m_nameBlockUsed still says full, so the next short name opens a new
    // block.
    m_nameBlocks.insert(m_nameBlocks.empty() ? m_nameBlocks.end() : m_nameBlocks.end() - 1, std::move(block));
    return kept;
  }
  if (kNameBlockBytes - m_nameBlockUsed < name.size()) {
    m_nameBlocks.push_back(std::make_unique<char[]>(kNameBlockBytes));
    m_nameBlockUsed = 0;
  }
  char* kept = m_nameBlocks.back().get() + m_nameBlockUsed;
  std::memcpy(kept, name.data(), name.size());
  m_nameBlockUsed += name.size();
  return kept;
}

uint32_t CPointValueCache::Add(std::string_view name, uint32_t hash) {
  // Growing comes before the mask is computed, as it changes the slot count. With 16 slots the
  // 12th entry still fits (48 > 48 is false); the 13th doubles them to 32.
  if (m_slots.empty() || Crowded(m_count + 1, m_slots.size())) Grow();
  const uint32_t number = m_count;
  if (number % kChunkEntries == 0) m_chunks.push_back(std::make_unique<Entry[]>(kChunkEntries));
  Entry& entry = At(number);
  entry.name = KeepName(name);
  entry.nameSize = static_cast<uint32_t>(name.size());
  entry.hash = hash;
  const size_t mask = m_slots.size() - 1;
  size_t i = hash & mask;
  while (m_slots[i] != kNoEntry) i = (i + 1) & mask;
  m_slots[i] = number + 1;
  ++m_count;
  return number;
}

void CPointValueCache::Grow() {
  size_t size = m_slots.empty() ? kFirstSlots : m_slots.size() * 2;
  while (Crowded(m_count + 1, size)) size *= 2;
  std::vector<uint32_t> slots(size, kNoEntry);
  const size_t mask = size - 1;
  // Entries are placed again from their stored hashes; their numbers do not change, so m_order
  // stays valid.
  for (uint32_t number = 0; number < m_count; ++number) {
    size_t i = At(number).hash & mask;
    while (slots[i] != kNoEntry) i = (i + 1) & mask;
    slots[i] = number + 1;
  }
  m_slots.swap(slots);
}

// ---- rows handed over

void CPackedRows::Add(std::string_view name, std::wstring_view value) {
  thread_local std::string s_value;
  platform::text::WideToUtf8Into(value, s_value);
  m_bytes.append(name);
  // Ends are offsets into the shared text: a first row "ab", "7" gives the ends 2 and 3.
  m_ends.push_back(static_cast<uint32_t>(m_bytes.size()));
  m_bytes.append(s_value);
  m_ends.push_back(static_cast<uint32_t>(m_bytes.size()));
}

void CPackedRows::Clear() {
  // Two ends make a row, so the storage is released above 4096 rows and kept for reuse up to that.
  if (m_ends.size() > 2 * kKeptRows) {
    std::string().swap(m_bytes);
    std::vector<uint32_t>().swap(m_ends);
    return;
  }
  m_bytes.clear();
  m_ends.clear();
}
