#include "common/mq/styled_json.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The library's own styled writer, the form the other programs expect.
std::string LibraryStyled(const std::map<std::string, std::string>& members) {
  Json::Value root(Json::objectValue);
  for (const auto& [name, value] : members) root[name] = value;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

std::string Ours(const std::map<std::string, std::string>& members) {
  std::vector<styled_json::Member> list(members.begin(), members.end());
  return styled_json::Object(list);
}

TEST(StyledJson, MatchesTheLibraryWriterOnTrickyTexts) {
  const std::vector<std::string> texts = {
      "",
      "plain 12.5",
      "quote\" backslash\\ slash/",
      "\b\f\n\r\t",
      std::string("\x01\x1f\x7f", 3),
      std::string("nul\0inside", 10),
      "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",  // two-, three- and four-byte characters
      "\x80" "A",                              // stray continuation byte swallows the next one
      "\xe4\xb8",                              // truncated sequence
      "\xc0\xaf",                              // overlong form
      "\xed\xa0\x80",                          // encoded surrogate
      "\xf8\x88\x80\x80\x80",                  // five-byte lead
      "{\"name\":\"P1\",\"value\":\"1\"}",     // JSON carried as a string
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::map<std::string, std::string> members = {{"content", text}, {"dealType", "create"}};
    EXPECT_EQ(Ours(members), LibraryStyled(members));
  }
}

TEST(StyledJson, MembersInByteOrderAndEmptyObject) {
  const std::map<std::string, std::string> members = {
      {"B", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"P1", "4"}, {"P10", "5"}, {"P2", "6"}};
  EXPECT_EQ(Ours(members), LibraryStyled(members));
  EXPECT_EQ(Ours(members).substr(0, 20), "{\n   \"B\" : \"1\",\n   \"");
  EXPECT_EQ(Ours({}), LibraryStyled({}));
}

TEST(StyledJson, MatchesTheLibraryWriterOnRandomBytes) {
  std::mt19937 random(20240305);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = length(random);
    for (int i = 0; i < n; ++i) text.push_back(static_cast<char>(byte(random)));
    const std::map<std::string, std::string> members = {{"realtime_data", text}};
    ASSERT_EQ(Ours(members), LibraryStyled(members)) << testing::PrintToString(text);
  }
}

}  // namespace
