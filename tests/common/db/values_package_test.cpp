#include "common/db/values_package.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// What JsonCpp's styled writer makes of the same members set in the same order.
std::string LibraryText(const Members& members) {
  Json::Value root;
  for (const auto& [name, value] : members) root[name] = value;
  return Json::StyledWriter().write(root);
}

std::string PackageText(const Members& members) {
  Zaftdatalink::CValuesPackage package;
  for (const auto& [name, value] : members) package.Set(name, value);
  return package.StyledJson();
}

TEST(ValuesPackage, WritesWhatTheJsonLibraryWrites) {
  using namespace std::string_literals;
  const std::vector<Members> cases = {
      {},
      {{"AHU_1", "21.5"}},
      // A later value replaces the earlier; names in ascending byte order, high bytes last.
      {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"a", "4"}, {"\xC3\xA9t\xC3\xA9", "5"}, {"a0", "6"}, {"", "7"}, {"_", "8"}},
      {{"quote", "say \"hi\""}, {"backslash", "C:\\temp\\"}, {"slash", "a/b</c>"}, {"apostrophe", "it's"}},
      {{"controls", "\t\n\r\b\f\x01\x1f\x7f"}, {"empty", ""}, {"blank", " "}},
      {{"utf8", "\xE6\xB8\xA9\xE5\xBA\xA6 \xC2\xB0" "C \xF0\x9F\x98\x80"}, {"bad", "\xFF\xE6\xB8 x \xC0\x80"}},
      {{"zero", "a\0b"s}, {"name\"with\\quotes", "v"}},
  };
  for (const Members& members : cases) {
    SCOPED_TRACE(LibraryText(members));
    EXPECT_EQ(PackageText(members), LibraryText(members));
  }
}

TEST(ValuesPackage, ManyMembersInRandomOrder) {
  std::mt19937 random(7);
  const std::string alphabet = "aAzZ09_ .-\"\\\xC3\xA9";
  Members members;
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    std::string value;
    for (int n = random() % 6; n >= 0; --n) name += alphabet[random() % alphabet.size()];
    for (int n = random() % 12; n > 0; --n) value += alphabet[random() % alphabet.size()];
    members.emplace_back(name, value);
  }
  EXPECT_EQ(PackageText(members), LibraryText(members));
}

TEST(ValuesPackage, StartsEmptyAgainAfterWriting) {
  Zaftdatalink::CValuesPackage package;
  const std::string name = "P";
  package.Set(name, "1");
  EXPECT_FALSE(package.Empty());
  EXPECT_EQ(package.StyledJson(), "{\n   \"P\" : \"1\"\n}\n");
  EXPECT_TRUE(package.Empty());
  EXPECT_EQ(package.StyledJson(), "null\n");
}

}  // namespace
