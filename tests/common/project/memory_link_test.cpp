#include "common/point/memory_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

DataPointEntry Virtual(const std::wstring& name, const std::wstring& param1, const std::wstring& param2) {
  DataPointEntry p;
  p.name = name;
  p.sourceType = L"vpoint";
  p.param1 = param1;
  p.param2 = param2;
  return p;
}

CMemoryLink::ValueSet Values(const CMemoryLink& link) {
  CMemoryLink::ValueSet values;
  link.GetValueSets(values);
  return values;
}

TEST(MemoryLinkTest, InitialValuesFollowTheValueType) {
  struct Case {
    const wchar_t* param1;
    const wchar_t* param2;
    const wchar_t* text;
    int type;
  };
  const Case cases[] = {
      {L"12.9", L"VT_I4", L"12", VT_I4},
      {L"-12.9", L"VT_I2", L"-12", VT_I2},
      {L"7", L"VT_INT", L"7", VT_INT},
      {L"12.9", L"VT_R4", L"12.900000", VT_R4},
      {L"12.9", L"", L"12.900000", VT_R4},  // VT_R4 when param2 is empty
      {L"0.0", L"VT_BOOL", L"0", VT_BOOL},
      {L"0.5", L"VT_BOOL", L"1", VT_BOOL},
      {L"on air", L"VT_BSTR", L"on air", VT_BSTR},
      {L"3", L"VT_R8", L"", VT_R8},  // no initial value for other types
      {L"", L"VT_I4", L"", VT_I4},
      {L"5", L"vt_i4", L"", VT_EMPTY},  // type names compare with case
  };
  std::vector<DataPointEntry> points;
  for (size_t i = 0; i < std::size(cases); ++i) {
    points.push_back(Virtual(L"V" + std::to_wstring(i), cases[i].param1, cases[i].param2));
  }
  CMemoryLink link(nullptr);
  link.SetPointList(points);
  EXPECT_TRUE(link.Init());
  const CMemoryLink::ValueSet values = Values(link);
  ASSERT_EQ(values.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i].first, L"V" + std::to_wstring(i));
    EXPECT_EQ(values[i].second, cases[i].text);
    EXPECT_EQ(link.GetValueType(values[i].first), cases[i].type);
  }
  EXPECT_EQ(link.GetValueType(L"Unknown"), 1);
}

TEST(MemoryLinkTest, SetValueWritesOnlyChanges) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"A", L"5", L"VT_BSTR")});
  link.Init();
  EXPECT_FALSE(link.SetValue(L"A", L"5"));
  EXPECT_TRUE(link.SetValue(L"A", L"5.0"));  // a different text is a change
  EXPECT_FALSE(link.SetValue(L"a", L"6"));   // names compare with case
  EXPECT_EQ(Values(link), (CMemoryLink::ValueSet{{L"A", L"5.0"}}));
  // Stored bytes above 0x7F are no characters of their own, whatever the sign of char.
  EXPECT_TRUE(link.SetValue(L"A", L"\u00e9"));
  EXPECT_TRUE(link.SetValue(L"A", L"\u00c3\u00a9"));
  EXPECT_FALSE(link.SetValue(L"A", L"\u00c3\u00a9"));
  EXPECT_EQ(Values(link), (CMemoryLink::ValueSet{{L"A", L"\u00c3\u00a9"}}));
}

TEST(MemoryLinkTest, FlagsAndSwitchingOnByType) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"I", L"0", L"VT_I4"), Virtual(L"R", L"0", L"VT_R4"), Virtual(L"B", L"0", L"VT_BOOL"),
                     Virtual(L"S", L"1", L"VT_BSTR")});
  link.Init();

  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    bool preset;
    bool expected;
  };
  const Case cases[] = {
      {L"I", L"2", false, true},   {L"I", L"0.7", true, false},  // integers truncate
      {L"R", L"0.7", false, true}, {L"R", L"abc", true, false},  // no number reads as 0
      {L"B", L"1.7", false, true}, {L"B", L"2", true, false},    // exactly 1 after truncation
      {L"S", L"1", false, false},  {L"S", L"1", true, true},     // text points leave the flag alone
      {L"Missing", L"", true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    link.SetValue(c.name, c.text);
    bool flag = c.preset;
    link.GetBoolValue(c.name, flag);
    EXPECT_EQ(flag, c.expected);
  }

  for (const wchar_t* name : {L"I", L"R", L"B", L"S", L"Missing"}) EXPECT_TRUE(link.SetValueOn(name));
  std::wstring text;
  EXPECT_TRUE(link.GetValueText(L"I", text));
  EXPECT_EQ(text, L"1");
  link.GetValueText(L"R", text);
  EXPECT_EQ(text, L"1.000000");
  link.GetValueText(L"B", text);
  EXPECT_EQ(text, L"1");
  link.GetValueText(L"S", text);
  EXPECT_EQ(text, L"1");  // unchanged
}

TEST(MemoryLinkTest, PointsComeAndGoAtRunTime) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"A", L"1", L"VT_I4"), Virtual(L"B", L"2", L"VT_I4")});
  link.Init();

  link.AddPoint(L"New");
  EXPECT_EQ(link.GetValueType(L"New"), VT_BSTR);
  EXPECT_TRUE(link.SetValueOn(L"New"));  // a text point is not switched
  EXPECT_EQ(Values(link), (CMemoryLink::ValueSet{{L"A", L"1"}, {L"B", L"2"}, {L"New", L""}}));
  EXPECT_TRUE(link.SetValue(L"New", L"any text"));
  const std::vector<DataPointEntry> points = link.GetPointList();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[2].sourceType, L"vpoint");
  EXPECT_EQ(points[2].storeCycle, 2);

  link.RemovePoint(L"A");
  EXPECT_EQ(Values(link), (CMemoryLink::ValueSet{{L"B", L"2"}, {L"New", L"any text"}}));
  EXPECT_FALSE(link.SetValue(L"A", L"9"));
}

// Collection walks the cells in list order without looking names up, so every change of the list
// or of the cells must leave each listed point reading the cell its name holds now.
TEST(MemoryLinkTest, CollectionFollowsTheListThroughChanges) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"A", L"1", L"VT_I4"), Virtual(L"B", L"2", L"VT_I4"), Virtual(L"C", L"3", L"VT_I4"),
                     Virtual(L"C", L"4", L"VT_I4")});
  link.Init();
  using Set = CMemoryLink::ValueSet;
  struct Step {
    const char* what;
    std::function<void()> change;
    Set expected;
  };
  const Step steps[] = {
      {"a later point of a name replaces its cell", [] {}, {{L"A", L"1"}, {L"B", L"2"}, {L"C", L"4"}, {L"C", L"4"}}},
      {"remove from the middle", [&] { link.RemovePoint(L"B"); }, {{L"A", L"1"}, {L"C", L"4"}, {L"C", L"4"}}},
      {"remove every point of a name", [&] { link.RemovePoint(L"C"); }, {{L"A", L"1"}}},
      {"remove an unknown name", [&] { link.RemovePoint(L"Nope"); }, {{L"A", L"1"}}},
      {"add back at the end",
       [&] {
         link.AddPoint(L"B");
         link.SetValue(L"B", L"x");
       },
       {{L"A", L"1"}, {L"B", L"x"}}},
      // Both points named A read the new cell, as a look-up by name finds it.
      {"add a name already listed",
       [&] {
         link.AddPoint(L"A");
         link.SetValue(L"A", L"7");
       },
       {{L"A", L"7"}, {L"B", L"x"}, {L"A", L"7"}}},
      {"a new list keeps the cells of its names",
       [&] { link.SetPointList({Virtual(L"B", L"", L""), Virtual(L"Unknown", L"5", L"VT_I4"), Virtual(L"A", L"", L"")}); },
       {{L"B", L"x"}, {L"A", L"7"}}},
      {"exit", [&] { link.Exit(); }, {}},
      {"add after exit", [&] { link.AddPoint(L"B"); }, {{L"B", L""}, {L"B", L""}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(Values(link), step.expected);
  }
  // Collection appends to what the value set holds already.
  Set values{{L"engine", L"1"}};
  link.GetValueSets(values);
  EXPECT_EQ(values, (Set{{L"engine", L"1"}, {L"B", L""}, {L"B", L""}}));
}

TEST(MemoryLinkTest, ExitLeavesNoValues) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"I", L"1", L"VT_I4")});
  link.Init();
  EXPECT_TRUE(link.Exit());
  EXPECT_FALSE(link.SetValue(L"I", L"5"));
  bool flag = true;
  link.GetBoolValue(L"I", flag);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(link.SetValueOn(L"I"));
  EXPECT_TRUE(Values(link).empty());
}

TEST(MemoryLinkTest, ReadersSeeWholeTextsWhileOthersWrite) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"V", L"", L"VT_BSTR")});
  link.Init();
  const std::wstring a(200, L'a');
  const std::wstring b(300, L'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20000; ++i) link.SetValue(L"V", (i % 2) ? a : b);
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      link.AddPoint(L"Tmp");
      link.RemovePoint(L"Tmp");
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const auto& [name, text] : Values(link)) {
        if (name == L"V" && !text.empty() && text != a && text != b) ++torn;
      }
      bool flag = false;
      link.GetBoolValue(L"V", flag);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Values(link).size(), 1u);
}

}  // namespace

namespace {

// The refreshed value set, kept from call to call, equals a fresh collection through every kind of
// change of the list, its cells and its values.
TEST(MemoryLinkTest, RefreshedValueSetFollowsEveryChange) {
  CMemoryLink link(nullptr);
  link.SetPointList({Virtual(L"A", L"1", L"VT_I4"), Virtual(L"B", L"2", L"VT_BSTR"), Virtual(L"C", L"3", L"VT_I4")});
  link.Init();
  CMemoryLink::ValueSet kept;
  uint64_t version = 0;
  const std::function<void()> changes[] = {
      [] {},
      [&] { link.SetValue(L"B", L"a much longer text than before"); },
      [&] { link.SetValue(L"B", L"s"); },
      [&] { link.AddPoint(L"D"); },
      [&] { link.RemovePoint(L"A"); },
      [&] { link.AddPoint(L"A"); },
      [&] { link.SetPointList({Virtual(L"C", L"", L""), Virtual(L"X", L"", L""), Virtual(L"D", L"", L"")}); },
      [&] { link.Exit(); },
      [&] { link.AddPoint(L"C"); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(testing::Message() << "change " << i);
    changes[i]();
    link.RefreshValueSets(kept, version);
    EXPECT_EQ(kept, Values(link));
    link.RefreshValueSets(kept, version);
    EXPECT_EQ(kept, Values(link));
  }
}

}  // namespace
