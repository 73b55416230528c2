// The value cache of the data-access object and the packed rows handed to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataengine/core/facade/point_value_cache.h"

namespace {

std::string Value(const CPointValueCache& cache, const std::string& name) {
  const std::string* value = cache.Find(name);
  return value ? *value : "<absent>";
}

// Enough names for several entry chunks, name blocks and index growths, with the odd ones: empty,
// a prefix of another, non-ASCII, longer than a name block's share.
std::vector<std::string> ManyNames() {
  std::vector<std::string> names = {"", "AHU", "AHU_1", "\xE5\x86\xB7\xE6\x9C\xBA_1", std::string(40000, 'x'),
                                    std::string(40000, 'x') + "y"};
  for (int i = 0; i < 5000; ++i) names.push_back("Floor" + std::to_string(i % 7) + "_Point_" + std::to_string(i));
  return names;
}

TEST(PointValueCache, KeepsEveryNameApartAndItsValueInPlace) {
  CPointValueCache cache;
  const std::vector<std::string> names = ManyNames();
  const std::string* first = nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    cache.ValueOf(names[i]) = "v" + std::to_string(i);
    if (i == 0) first = cache.Find(names[0]);
  }
  EXPECT_EQ(cache.Size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(Value(cache, names[i]), "v" + std::to_string(i)) << i;
  }
  // Entries do not move as the cache grows; a name set again is not added again.
  EXPECT_EQ(cache.Find(names[0]), first);
  cache.ValueOf(names[3]) = "changed";
  EXPECT_EQ(Value(cache, names[3]), "changed");
  EXPECT_EQ(cache.Size(), names.size());
  for (const char* absent : {"ahu", "AHU_", "AHU_10", "Floor0_Point_5000"}) {
    EXPECT_EQ(cache.Find(absent), nullptr) << absent;
  }
}

TEST(PointValueCache, TableReadsMatchRowsByNameWhateverTheirOrder) {
  struct Read {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::pair<std::string, std::string>> expected;  // every name the cache holds after
  };
  const std::vector<Read> reads = {
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      // A row ahead of the others moves every row one place on.
      {{{"Z", "0"}, {"A", "4"}, {"B", "5"}, {"C", "6"}}, {{"Z", "0"}, {"A", "4"}, {"B", "5"}, {"C", "6"}}},
      // Rows gone and rows swapped: a point without a row keeps its last value.
      {{{"C", "7"}, {"A", "8"}}, {{"Z", "0"}, {"A", "8"}, {"B", "5"}, {"C", "7"}}},
      // A read without rows changes nothing, nor does it forget the order.
      {{}, {{"Z", "0"}, {"A", "8"}, {"B", "5"}, {"C", "7"}}},
      {{{"C", "9"}, {"A", "10"}, {"D", "11"}}, {{"Z", "0"}, {"A", "10"}, {"B", "5"}, {"C", "9"}, {"D", "11"}}},
  };
  CPointValueCache cache;
  for (size_t r = 0; r < reads.size(); ++r) {
    SCOPED_TRACE(r);
    cache.BeginRows();
    for (const auto& [name, value] : reads[r].rows) cache.SetRow(name, value);
    cache.EndRows();
    EXPECT_EQ(cache.Size(), reads[r].expected.size());
    for (const auto& [name, value] : reads[r].expected) EXPECT_EQ(Value(cache, name), value) << name;
  }
}

TEST(PackedRows, GiveBackEachRowAsAddedUntilCleared) {
  const std::vector<std::pair<std::string, std::wstring>> added = {
      {"AHU_1", L"12.5"}, {"", L""}, {"AHU_2", L""}, {"\xE5\x86\xB7", L"\u6e29\u5ea6"}, {"AHU_3", L"-1"}};
  CPackedRows rows;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(rows.Empty());
    for (const auto& [name, value] : added) rows.Add(name, value);
    ASSERT_EQ(rows.Count(), added.size());
    EXPECT_EQ(rows.Name(0), "AHU_1");
    EXPECT_EQ(rows.Value(0), "12.5");
    EXPECT_EQ(rows.Name(1), "");
    EXPECT_EQ(rows.Value(2), "");
    EXPECT_EQ(rows.Name(3), "\xE5\x86\xB7");
    EXPECT_EQ(rows.Value(3), "\xE6\xB8\xA9\xE5\xBA\xA6");
    EXPECT_EQ(rows.Value(4), "-1");
    CPackedRows taken;
    taken.Swap(rows);
    EXPECT_TRUE(rows.Empty());
    EXPECT_EQ(taken.Name(4), "AHU_3");
    taken.Clear();
    EXPECT_TRUE(taken.Empty());
    rows.Swap(taken);
  }
}

}  // namespace
