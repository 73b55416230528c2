/*
 * Runs the text helpers on fixed inputs and compares exact results: conversions between the system
 * code page, UTF-8 and wide strings, time texts in both directions, 64-bit numbers, and splitting
 * and replacing. Tables of cases are used where many inputs share one check. Output arguments
 * start with a stale or opposite value, so a helper that appends to them or forgets to write them
 * is caught. The one state shared beyond a test is the process-wide clock, which a fixture sets
 * before its test and clears afterwards.
 */
#include "common/tools/text_functions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/time/clock.h"

namespace {

using platform::time::MakeSystemTime;
using platform::time::OleDateTime;

// "温度传感器" in UTF-8 and in code page 936 (GBK).
constexpr char kSensorUtf8[] = "\xE6\xB8\xA9\xE5\xBA\xA6\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8";
constexpr char kSensorCp936[] = "\xCE\xC2\xB6\xC8\xB4\xAB\xB8\xD0\xC6\xF7";

// These expectations hold only where the system code page is 936. The "AHU-1 " cases mix one-byte
// ASCII with two-byte characters in one string.
TEST(EncodingConversions, ChineseTextThroughTheSystemCodePageAndUtf8) {
  EXPECT_EQ(AnsiToWideString(kSensorCp936), L"温度传感器");
  EXPECT_EQ(WideToAnsiString(L"温度传感器"), kSensorCp936);
  EXPECT_EQ(AnsiToWide(std::string("AHU-1 ") + kSensorCp936), L"AHU-1 温度传感器");
  EXPECT_EQ(WideToAnsi(L"AHU-1 温度传感器"), std::string("AHU-1 ") + kSensorCp936);
  EXPECT_EQ(Utf8ToWideString(kSensorUtf8), L"温度传感器");
  EXPECT_EQ(WideToUtf8String(L"温度传感器"), kSensorUtf8);
  EXPECT_EQ(AnsiToUtf8String(kSensorCp936), kSensorUtf8);
  // The whole code point becomes a single question mark, and the character before it is still
  // converted.
  EXPECT_EQ(WideToAnsiString(L"温\U0001F600"), "\xCE\xC2?");  // no place in the code page
}

// A null pointer and an empty string give the same result, so callers cannot tell them apart
// afterwards.
TEST(EncodingConversions, NullPointersGiveEmptyResults) {
  EXPECT_EQ(AnsiToWideString(nullptr), L"");
  EXPECT_EQ(WideToAnsiString(nullptr), "");
  EXPECT_EQ(Utf8ToWideString(nullptr), L"");
  EXPECT_EQ(WideToUtf8String(nullptr), "");
  EXPECT_EQ(AnsiToUtf8String(nullptr), "");
  EXPECT_EQ(WideToUtf8String(L""), "");
}

TEST(EncodingConversions, CountedFormsEndAtTheFirstZero) {
  // The explicit length 5 keeps the zero and "cd" inside the std::string. Without it the
  // constructor itself would stop at the zero and the conversion would not be tested.
  EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(WideToAnsi(std::wstring(L"温\0度", 3)), "\xCE\xC2");
  EXPECT_EQ(AnsiToWide(std::string("\0x", 2)), L"");
}

TEST(EncodingConversions, OutputArgumentsAreReplaced) {
  std::wstring wide = L"stale";
  // Empty input must still clear the output, not return early and leave "stale" in it.
  Utf8StringToWide("", wide);
  EXPECT_EQ(wide, L"");
  Utf8StringToWide(kSensorUtf8, wide);
  EXPECT_EQ(wide, L"温度传感器");
  // The byte FF never occurs in UTF-8. It turns into U+FFFD while the text before it survives.
  Utf8StringToWide("bad \xFF", wide);
  EXPECT_EQ(wide, L"bad \uFFFD");

  std::string narrow = "stale";
  WideStringToUtf8(L"", narrow);
  EXPECT_EQ(narrow, "");
  WideStringToUtf8(L"温度传感器", narrow);
  EXPECT_EQ(narrow, kSensorUtf8);
}

TEST(TimeTexts, SystemTimesPrintWithZeroOrBlankPaddedYears) {
  // The 999 milliseconds are dropped, not rounded up to second 10.
  EXPECT_EQ(SystemTimeToText(MakeSystemTime(2024, 3, 5, 7, 8, 9, 999)), "2024-03-05 07:08:09");
  EXPECT_EQ(SystemTimeToText(MakeSystemTime(800, 1, 2, 3, 4, 5)), "0800-01-02 03:04:05");
  EXPECT_EQ(SystemTimeToWideText(MakeSystemTime(2024, 3, 5, 7, 8, 9, 999)), L"2024-03-05 07:08:09");
  // The wide form pads the year with a blank to four places, where the narrow form above writes
  // "0800".
  EXPECT_EQ(SystemTimeToWideText(MakeSystemTime(800, 1, 2, 3, 4, 5)), L" 800-01-02 03:04:05");
}

TEST(TimeTexts, DateTimesPrintOrShowTheZeroTime) {
  EXPECT_EQ(DateTimeToWideText(OleDateTime(2024, 3, 5, 7, 8, 9)), L"2024-03-05 07:08:09");
  // This moment lies before the OLE zero date, 1899-12-30, and is stored as -1.75: the whole part
  // counts days back, the fraction still counts forward from midnight, here 18 hours.
  EXPECT_EQ(DateTimeToWideText(OleDateTime(1899, 12, 29, 18, 0, 0)), L"1899-12-29 18:00:00");
  // February 30 does not exist, so the value is invalid. It prints as zeros with a blank-padded
  // year, the same text a null value gives below.
  EXPECT_EQ(DateTimeToWideText(OleDateTime(2024, 2, 30, 0, 0, 0)), L"   0-00-00 00:00:00");
  OleDateTime null;
  null.SetStatus(OleDateTime::Status::null);
  EXPECT_EQ(DateTimeToWideText(null), L"   0-00-00 00:00:00");
}

TEST(TimeTexts, ParsingFillsTheTimeOrLeavesItAlone) {
  SystemTime out;
  ASSERT_TRUE(ParseDateTimeText(out, "2024-03-05 07:08:09"));
  EXPECT_EQ(out, MakeSystemTime(2024, 3, 5, 7, 8, 9));
  // The text holds no weekday, so the parser has to work it out: 2024-03-05 is a Tuesday, counted
  // from Sunday as 0.
  EXPECT_EQ(out.wDayOfWeek, 2);
  // The form written by SystemTimeToText reads back.
  const SystemTime written = MakeSystemTime(1999, 12, 31, 23, 59, 58);
  ASSERT_TRUE(ParseDateTimeText(out, SystemTimeToText(written)));
  EXPECT_EQ(out, written);

  // No field is zero, so a parser that clears or partly fills the output before it fails is
  // noticed.
  const SystemTime before = MakeSystemTime(2001, 2, 3, 4, 5, 6, 7);
  // Two of these texts are well formed but name an impossible day or hour, so the ranges must be
  // checked before anything is stored.
  for (const char* text : {"", "no date", kSensorUtf8, "2024-02-30 00:00:00", "2024-03-05 25:00:00", "\xFF"}) {
    SCOPED_TRACE(text);
    out = before;
    EXPECT_FALSE(ParseDateTimeText(out, text));
    EXPECT_EQ(out, before);
  }
}

// Installs a fake clock for one test.
class TimestampedTextTest : public testing::Test {
 protected:
  void SetUp() override { platform::time::SetClock(&m_clock); }
  // Clears the global pointer before m_clock is destroyed along with the fixture.
  void TearDown() override { platform::time::SetClock(nullptr); }
  platform::time::FakeClock m_clock{MakeSystemTime(2024, 3, 5, 7, 8, 9, 450)};
};

// The prefix takes 21 bytes, so the longest result has 246. One byte more gives an empty string,
// neither a shortened text nor the prefix alone.
TEST_F(TimestampedTextTest, PrefixesTheLocalTimeUpTo225Bytes) {
  EXPECT_EQ(FormatTimestampedText("pump started"), "2024-03-05 07:08:09--pump started");
  EXPECT_EQ(FormatTimestampedText(""), "2024-03-05 07:08:09--");
  const std::string longest(225, 'x');
  EXPECT_EQ(FormatTimestampedText(longest), "2024-03-05 07:08:09--" + longest);
  EXPECT_EQ(FormatTimestampedText(std::string(226, 'x')), "");
  EXPECT_EQ(FormatTimestampedText(std::string(1000, 'x')), "");
}

TEST(Numbers, Int64TextsCoverTheWholeRange) {
  // 4294967296 is 2 to the power 32 and would print as 0 if cut to 32 bits. INT64_MIN has no
  // positive counterpart, so code that simply negates it first would overflow.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},
      {-1, "-1"},
      {4294967296LL, "4294967296"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(Int64ToText(value), expected);
    EXPECT_EQ(Int64ToWideText(value), std::wstring(expected.begin(), expected.end()));
  }
}

TEST(TextLists, SplitKeepsEveryEmptyPiece) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> pieces;
  };
  // A text with n separators gives n + 1 pieces, so ";" gives two empty ones. The exception is the
  // empty text, which gives none.
  const std::vector<Case> cases = {
      {L"", {}},
      {L"a", {L"a"}},
      {L"a;b", {L"a", L"b"}},
      {L"a;", {L"a", L""}},
      {L";a", {L"", L"a"}},
      {L"a;;b", {L"a", L"", L"b"}},
      {L";", {L"", L""}},
      {L"温度;湿度", {L"温度", L"湿度"}},
  };
  // One vector serves all cases, so each call has to drop the pieces of the call before.
  std::vector<std::wstring> out = {L"left over"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    SplitString(c.text, L';', out);
    EXPECT_EQ(out, c.pieces);
  }
}

TEST(TextLists, ReplaceAllMakesOnePassAndReportsIt) {
  struct Case {
    std::wstring text, search, replacement, expected;
    bool replaced;
  };
  // Matches are taken from the left without overlap: in "aaa" the first two letters become "b" and
  // the third stays, giving "ba". An empty search text counts as not found.
  const std::vector<Case> cases = {
      {L"1.2.3", L".", L"_", L"1_2_3", true},
      {L"aba", L"a", L"aa", L"aabaa", true},  // the inserted text is not searched again
      {L"aaa", L"aa", L"b", L"ba", true},
      {L"abc", L"x", L"y", L"abc", false},
      {L"abc", L"", L"y", L"abc", false},
      {L"", L"a", L"b", L"", false},
      {L"温度.值", L".", L"", L"温度值", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // Starts as the opposite of the expected flag, so the function must write it in both outcomes.
    bool replaced = !c.replaced;
    EXPECT_EQ(ReplaceAllW(c.text, c.search, c.replacement, replaced), c.expected);
    EXPECT_EQ(replaced, c.replaced);
  }
}

}  // namespace
