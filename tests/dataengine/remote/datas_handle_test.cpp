// Record texts of the upper-machine link.
#include "dataengine/remote/datas_handle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(DatasHandleTest, FormatsFieldsAndPairsAfterThePrefix) {
  CDatasHandle records;
  std::string out = "old";
  records.AppendField(out, "value");
  EXPECT_EQ(out, "value|");
  records.FormatIntPairs(out, {{1, 2}, {3, 4}});
  EXPECT_EQ(out, "1,2;3,4;");
  records.FormatIntPairs(out, {});
  EXPECT_EQ(out, "");

  records.SetPrefix("P");
  records.FormatIntTextPairs(out, {{-5, L"温度"}, {6, L""}});
  EXPECT_EQ(out, "P-5,\xCE\xC2\xB6\xC8;6,;") << "texts go out in the system code page";

  // 259 bytes at most, never half a character: 130 two-byte characters become 129.
  records.SetPrefix("");
  records.FormatIntTextPairs(out, {{1, std::wstring(130, L'温')}, {2, std::wstring(300, L'a')}});
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\xCE\xC2";
  EXPECT_EQ(out, "1," + wide + ";2," + std::string(259, 'a') + ";");
}

TEST(DatasHandleTest, ParsesCompleteRecordsAndSkipsOthers) {
  CDatasHandle records;
  EXPECT_EQ(records.ParseResultList("1,1;2,0;3,x;", ";", ","), (std::map<int, bool>{{1, true}, {2, false}}));
  EXPECT_TRUE(records.ParseResultList("1,1", ";", ",").empty()) << "no record separator: no record";

  struct Case {
    const char* what;
    const char* text;
    std::map<int, std::wstring> expected;
  };
  const Case cases[] = {
      {"two records", "5,start;7,stop;", {{5, L"start"}, {7, L"stop"}}},
      {"unfinished last record dropped", "5,start;7,stop", {{5, L"start"}}},
      {"record without a field separator skipped", "5;6,run;", {{6, L"run"}}},
      {"key that is not a number reads 0", "x,a;", {{0, L"a"}}},
      {"only the second field is the value", "4,a,b;", {{4, L"a"}}},
      {"a later key wins", "4,a;4,b;", {{4, L"b"}}},
      {"code page value", "9,\xCE\xC2\xB6\xC8;", {{9, L"温度"}}},
      {"multi-character separators", "1=>on||2=>off||", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(records.ParseCommandList(c.text, ";", ","), c.expected);
  }
  EXPECT_EQ(records.ParseCommandList("1=>on||2=>off||", "||", "=>"),
            (std::map<int, std::wstring>{{1, L"on"}, {2, L"off"}}));
}

}  // namespace
