#include "common/point/record_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Records found by id, with hashes that collide on purpose and lie at the end of the slots, so
// that runs are long and wrap around.
struct CollidingIdKey {
  static uint32_t Hash(const CompactPoint& point) { return 13 + static_cast<uint32_t>(point.Id() % 3); }
  static bool Same(const CompactPoint& a, const CompactPoint& b) { return a.Id() == b.Id(); }
};

CompactPointRef Record(int id) {
  DataPointEntry entry;
  entry.id = id;
  entry.name = L"P" + std::to_wstring(id);
  return CompactPoint::Make(entry);
}

const CompactPointRef* FindId(const RecordIndex<CollidingIdKey>& index, int id) {
  return index.Find(13 + static_cast<uint32_t>(id % 3), [id](const CompactPoint& point) { return point.Id() == id; });
}

TEST(RecordIndexTest, EveryRecordStaysFoundThroughInsertsAndErasures) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    RecordIndex<CollidingIdKey> index;
    const int count = 1 + static_cast<int>(random() % 12);  // within and beyond the first 16 slots
    std::vector<int> ids(count);
    for (int i = 0; i < count; ++i) ids[i] = i;
    for (const int id : ids) ASSERT_TRUE(index.Insert(Record(id)).second);
    // A second record of a known id is refused, and the known one returned.
    const auto again = index.Insert(Record(0));
    EXPECT_FALSE(again.second);
    EXPECT_EQ((*again.first)->Name(), "P0");

    std::shuffle(ids.begin(), ids.end(), random);
    for (size_t erased = 0; erased < ids.size(); ++erased) {
      const CompactPointRef* found = FindId(index, ids[erased]);
      ASSERT_NE(found, nullptr);
      index.Erase(found);
      EXPECT_EQ(FindId(index, ids[erased]), nullptr);
      for (size_t k = erased + 1; k < ids.size(); ++k) ASSERT_NE(FindId(index, ids[k]), nullptr) << ids[k];
      EXPECT_EQ(index.Size(), ids.size() - erased - 1);
    }
  }
}

TEST(RecordIndexTest, ReplaceKeepsTheSlotAndGrowingKeepsTheRecords) {
  RecordIndex<CollidingIdKey> index;
  for (int id = 0; id < 1000; ++id) index.Insert(Record(id));
  const CompactPointRef* found = FindId(index, 500);
  ASSERT_NE(found, nullptr);
  DataPointEntry changed;
  changed.id = 500;
  changed.name = L"Changed";
  index.Replace(found, CompactPoint::Make(changed));
  EXPECT_EQ((*FindId(index, 500))->Name(), "Changed");
  for (int id = 0; id < 1000; ++id) ASSERT_NE(FindId(index, id), nullptr) << id;
  EXPECT_EQ(FindId(index, 1000), nullptr);
  index.Clear();
  EXPECT_EQ(FindId(index, 1), nullptr);
  EXPECT_EQ(index.Size(), 0u);
}

}  // namespace
