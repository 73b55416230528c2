#pragma once
// A set of point records found by a key the records carry (their name, their name ignoring case,
// their address): open addressing with linear probing, the hash of each slot kept beside it, so a
// point costs twelve bytes of slots and no allocation of its own. Erasing shifts the later slots of
// a run back, so no slot is ever marked deleted. Not thread-safe: the owner locks.
//
// Traits: static uint32_t Hash(const CompactPoint&) and static bool Same(const CompactPoint&,
// const CompactPoint&), Same implying equal hashes.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/point/compact_point.h"

template <class Traits>
class RecordIndex {
 public:
  size_t Size() const { return m_count; }

  void Clear() {
    std::vector<CompactPointRef>().swap(m_records);
    std::vector<uint32_t>().swap(m_hashes);
    m_count = 0;
  }

  // Makes room for count records without growing again.
  void Reserve(size_t count) {
    if (!RoomFor(count)) Rehash(CapacityFor(count));
  }

  // The record of that hash for which matches(const CompactPoint&) holds, or null.
  template <class Match>
  const CompactPointRef* Find(uint32_t hash, const Match& matches) const {
    if (m_records.empty()) return nullptr;
    const size_t mask = m_records.size() - 1;
    for (size_t i = hash & mask; m_records[i]; i = (i + 1) & mask) {
      if (m_hashes[i] == hash && matches(*m_records[i])) return &m_records[i];
    }
    return nullptr;
  }

  // Adds record unless one the traits call the same is there: the record in the set and whether
  // it is the one given.
  std::pair<const CompactPointRef*, bool> Insert(const CompactPointRef& record) {
    const uint32_t hash = Traits::Hash(*record);
    const CompactPoint& point = *record;
    const CompactPointRef* known = Find(hash, [&point](const CompactPoint& other) { return Traits::Same(point, other); });
    if (known) return {known, false};
    return {InsertAbsent(hash, record), true};
  }

  // Adds record of that hash, which Find has just not found.
  const CompactPointRef* InsertAbsent(uint32_t hash, const CompactPointRef& record) {
    if (!RoomFor(m_count + 1)) Rehash(CapacityFor(m_count + 1));
    const size_t mask = m_records.size() - 1;
    size_t i = hash & mask;
    while (m_records[i]) i = (i + 1) & mask;
    m_records[i] = record;
    m_hashes[i] = hash;
    ++m_count;
    return &m_records[i];
  }

  // Puts record, which has the same key, in the place of the one at found (from Find or Insert).
  void Replace(const CompactPointRef* found, CompactPointRef record) {
    m_records[static_cast<size_t>(found - m_records.data())] = std::move(record);
  }

  // Removes the record at found (from Find or Insert).
  void Erase(const CompactPointRef* found) {
    const size_t mask = m_records.size() - 1;
    size_t hole = static_cast<size_t>(found - m_records.data());
    m_records[hole] = CompactPointRef();
    --m_count;
    // Later slots of the run move into the hole unless their home lies after it.
    for (size_t i = (hole + 1) & mask; m_records[i]; i = (i + 1) & mask) {
      const size_t home = m_hashes[i] & mask;
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      m_records[hole] = std::move(m_records[i]);
      m_hashes[hole] = m_hashes[i];
      hole = i;
    }
  }

 private:
  // At most four fifths of the slots are taken.
  bool RoomFor(size_t count) const { return count * 5 <= m_records.size() * 4; }

  static size_t CapacityFor(size_t count) {
    size_t capacity = 16;
    while (count * 5 > capacity * 4) capacity *= 2;
    return capacity;
  }

  void Rehash(size_t capacity) {
    std::vector<CompactPointRef> records(capacity);
    std::vector<uint32_t> hashes(capacity);
    const size_t mask = capacity - 1;
    for (size_t k = 0; k < m_records.size(); ++k) {
      if (!m_records[k]) continue;
      size_t i = m_hashes[k] & mask;
      while (records[i]) i = (i + 1) & mask;
      records[i] = std::move(m_records[k]);
      hashes[i] = m_hashes[k];
    }
    m_records.swap(records);
    m_hashes.swap(hashes);
  }

  std::vector<CompactPointRef> m_records;  // a power of two of slots; null where free
  std::vector<uint32_t> m_hashes;
  size_t m_count = 0;
};
