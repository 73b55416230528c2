#include "common/db/input_rows_image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Zaftdatalink::CInputRowsImage;

TEST(InputRowsImage, FindsEveryRowByItsNameAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> absent;
  };
  std::vector<std::pair<std::string, std::string>> many;
  // Far more rows than the first table size: names share slots and are probed past each other.
  for (int i = 0; i < 5000; ++i) many.emplace_back("AHU_" + std::to_string(i), std::to_string(i % 7));
  const Case cases[] = {
      {"none", {}, {"", "a"}},
      {"empty name and value", {{"", ""}, {"a", ""}}, {"b"}},
      {"names that differ in case, length and bytes",
       {{"a", "1"}, {"A", "2"}, {"ab", "3"}, {"a\0b"s, "4"}, {"\xE6\xB8\xA9", "\xC2\xB0"}},
       {"b", "a\0"s, "\xE6\xB8"}},
      {"many", many, {"AHU_5000", "AHU_", "ahu_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CInputRowsImage image;
    image.Reserve(c.rows.size(), 16);
    for (const auto& [name, value] : c.rows) ASSERT_TRUE(image.Add(name, value));
    image.Seal();
    ASSERT_EQ(image.Size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const size_t row = image.Find(c.rows[i].first);
      ASSERT_EQ(row, i) << c.rows[i].first;
      EXPECT_EQ(image.Name(row), c.rows[i].first);
      EXPECT_EQ(image.Value(row), c.rows[i].second);
    }
    for (const std::string& name : c.absent) EXPECT_EQ(image.Find(name), CInputRowsImage::kNone) << name;
  }
}

TEST(InputRowsImage, FirstOfTwoRowsOfANameAndNothingBeforeSeal) {
  CInputRowsImage image;
  ASSERT_TRUE(image.Add("P", "1"));
  ASSERT_TRUE(image.Add("Q", "2"));
  ASSERT_TRUE(image.Add("P", "3"));
  EXPECT_EQ(image.Find("P"), CInputRowsImage::kNone);
  image.Seal();
  EXPECT_EQ(image.Find("P"), 0u);
  EXPECT_EQ(image.Find("Q"), 1u);
  EXPECT_EQ(image.Value(2), "3");
}

}  // namespace
