#include "common/point/parse_string_param3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ParseStringParam3Test : public testing::Test {
 protected:
  void TearDown() override { CParseStringParam3::DestoryInstance(); }
};

TEST_F(ParseStringParam3Test, SplitsNumberedTexts) {
  struct Case {
    const wchar_t* text;
    std::vector<std::pair<int, const wchar_t*>> expected;  // index -> text ("" = nothing)
  };
  const Case cases[] = {
      {L"1:DB1;2:DB2", {{1, L"DB1"}, {2, L"DB2"}, {3, L""}}},
      {L"1:A;1:B", {{1, L"B"}}},           // a later piece of the same index wins
      {L"1:A:B", {{1, L"A"}}},             // text after a second ':' is dropped
      {L"A;2:X", {{2, L"X"}, {0, L""}}},  // a piece without ':' is skipped
      {L"x:Y", {{0, L"Y"}}},               // an index that is no number reads as 0
      {L";;3:C;", {{3, L"C"}}},
      {L"", {{0, L""}, {1, L""}}},
  };
  CParseStringParam3& store = CParseStringParam3::Instance();
  int n = 0;
  for (const Case& c : cases) {
    const std::wstring name = L"P" + std::to_wstring(n++);
    store.ParseParam3(name, c.text);
    for (const auto& [index, text] : c.expected) {
      SCOPED_TRACE(testing::Message() << "case " << n << " index " << index);
      EXPECT_EQ(store.GetText(name, index), text);
    }
  }
  EXPECT_EQ(store.GetText(L"p0", 1), L"");  // names compare with case
  EXPECT_EQ(store.GetText(L"Unknown", 1), L"");
}

TEST_F(ParseStringParam3Test, FirstRegistrationAnswersFirst) {
  CParseStringParam3& store = CParseStringParam3::Instance();
  store.ParseParam3(L"S7", L"1:old");
  store.ParseParam3(L"S7", L"1:new;2:two");
  EXPECT_EQ(store.GetText(L"S7", 1), L"old");
  EXPECT_EQ(store.GetText(L"S7", 2), L"two");

  const CParseStringParam3 copy(store);
  EXPECT_EQ(copy.GetText(L"S7", 2), L"two");
}

TEST_F(ParseStringParam3Test, DestroyingStartsAfresh) {
  CParseStringParam3::Instance().ParseParam3(L"S7", L"1:A");
  EXPECT_EQ(&CParseStringParam3::Instance(), &CParseStringParam3::Instance());
  CParseStringParam3::DestoryInstance();
  EXPECT_EQ(CParseStringParam3::Instance().GetText(L"S7", 1), L"");
}

}  // namespace
