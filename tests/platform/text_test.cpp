/*
 * Pins down the text conversions between wide strings, UTF-8 and code page 936, and the number
 * parsing, case folding and formatting built beside them. Valid conversion rows run in both
 * directions, while malformed input is checked in one direction, because a replacement character
 * cannot give the lost bytes back. The number tables hold wide text and feed its UTF-8 form to the
 * narrow parsers, so both families must agree and a fault in WideToUtf8 shows up there too.
 * Non-ASCII text appears both as literals and as escapes, so the source must be compiled as UTF-8.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace text = platform::text;

namespace {

// "温度传感器" in UTF-8 and in code page 936 (GBK), from the two encodings' tables.
constexpr char kSensorUtf8[] = "\xE6\xB8\xA9\xE5\xBA\xA6\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8";
// Two bytes per character here against three in UTF-8, so the same five characters take 10 bytes
// instead of 15.
constexpr char kSensorCp936[] = "\xCE\xC2\xB6\xC8\xB4\xAB\xB8\xD0\xC6\xF7";

// In the round-trip table both fields are input and expectation in turn; in the malformed table
// utf8 is the input and wide the expected result.
struct EncodingCase {
  std::wstring wide;
  std::string utf8;
};

TEST(Utf8, RoundTripsEveryEncodedLength) {
  // A literal is split where a hex digit follows a hex escape: "\xB0C" would be read as one
  // escape. The row with an inner zero passes its length, since a plain literal would end at the
  // zero.
  const std::vector<EncodingCase> cases = {
      {L"", ""},
      {L"AHU-1.SAT", "AHU-1.SAT"},
      {L"\u00E9", "\xC3\xA9"},                         // two bytes
      {L"温度传感器", kSensorUtf8},                    // three bytes
      {L"\U0001F600", "\xF0\x9F\x98\x80"},             // four bytes
      {L"T1 温度=21.5\u00B0C", "T1 \xE6\xB8\xA9\xE5\xBA\xA6=21.5\xC2\xB0" "C"},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},  // a zero inside is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(text::WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(text::Utf8ToWide(c.utf8), c.wide);
  }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::wstring r = L"\uFFFD";
  // The number of replacement characters is part of the contract. A sequence that was valid until
  // it broke off collapses into one (E6 B8 gives one), while bytes that could never belong
  // together count singly: A0 may not follow ED, so ED A0 80 gives three.
  const std::vector<EncodingCase> cases = {
      {L"a" + r + L"b", "a\x80" "b"},                 // stray continuation byte
      {r + r, "\xC0\xAF"},                            // overlong '/'
      {r + r + r, "\xED\xA0\x80"},                    // encoded surrogate
      {r + r + r + r, "\xF4\x90\x80\x80"},            // above U+10FFFF
      {r, "\xFF"},
      {L"x" + r, "x\xE6\xB8"},                        // cut off at the end
      {r + L"A", "\xE6\xB8" "A"},                     // cut off before an ASCII byte
      {r + L"温", "\xE6\xE6\xB8\xA9"},                // a new lead byte ends the broken sequence
  };
  for (const auto& c : cases) {
    // The inputs are not valid UTF-8, so they are printed in escaped form to keep the trace
    // readable.
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(text::Utf8ToWide(c.utf8), c.wide);
  }
}

TEST(Utf8, InvalidCodePointsEncodeAsReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  // These values need a 32-bit wchar_t; with 16 bits 0x110000 would shrink to 0. The "z" appended
  // below proves that encoding goes on after the bad element.
  for (wchar_t w : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000),
                    static_cast<wchar_t>(-1)}) {
    SCOPED_TRACE(static_cast<int64_t>(w));
    EXPECT_EQ(text::WideToUtf8(std::wstring(1, w) + L"z"), replacement + "z");
  }
}

TEST(Utf8, IntoFormsReplaceTheOutput) {
  // The target starts filled, so a conversion that appended, or kept the tail of longer old text,
  // would be noticed.
  std::wstring wide = L"old content";
  text::Utf8ToWideInto("", wide);
  EXPECT_TRUE(wide.empty());
  text::Utf8ToWideInto(kSensorUtf8, wide);
  EXPECT_EQ(wide, L"温度传感器");
  std::string narrow = "old content that is longer";
  text::WideToUtf8Into(L"ok", narrow);
  EXPECT_EQ(narrow, "ok");
}

TEST(Cp936, RoundTripsChineseAndAscii) {
  const std::vector<std::pair<std::wstring, std::string>> cases = {
      {L"", ""},
      {L"plain ascii 123", "plain ascii 123"},
      {L"温度传感器", kSensorCp936},
      {L"AHU-1 温度", "AHU-1 \xCE\xC2\xB6\xC8"},
      {L"\u00E9", "\xA8\xA6"},   // pinyin letter of GBK
      {L"\u20AC", "\x80"},       // the euro sign of code page 936
  };
  for (const auto& [wide, cp936] : cases) {
    SCOPED_TRACE(cp936);
    EXPECT_EQ(text::WideToCp936(wide), cp936);
    EXPECT_EQ(text::Cp936ToWide(cp936), wide);
  }
}

TEST(Cp936, UnmappableCharactersBecomeQuestionMarks) {
  // The emoji is a single wide element here, so it yields one question mark, not two.
  EXPECT_EQ(text::WideToCp936(L"温\U0001F600度"), "\xCE\xC2?\xB6\xC8");
  EXPECT_EQ(text::WideToCp936(L"\u0E01x"), "?x");  // Thai has no place in GBK
  EXPECT_EQ(text::WideToCp936(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"温"), "?\xCE\xC2");
}

TEST(Cp936, UndecodableBytesBecomeReplacementCharacters) {
  EXPECT_EQ(text::Cp936ToWide("\xFF" "a"), L"\uFFFDa");
  EXPECT_EQ(text::Cp936ToWide("A\xCE"), L"A\uFFFD");          // lead byte without its trail byte
  // Only 0x81 is replaced. The 0x20 is decoded again as a blank, which puts the decoder back in
  // step for CE C2.
  EXPECT_EQ(text::Cp936ToWide("\x81\x20\xCE\xC2"), L"\uFFFD 温");  // a blank is no trail byte
}

TEST(Cp936, ConvertsConcurrentlyOnManyThreads) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed; the counts are read after the joins.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::wstring wide = L"温度传感器" + std::to_wstring(i);
        if (text::Cp936ToWide(text::WideToCp936(wide)) != wide) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 0);
}

TEST(Utf16Length, CountsCharactersAboveTheBasicPlaneTwice) {
  EXPECT_EQ(text::Utf16Length(L""), 0u);
  EXPECT_EQ(text::Utf16Length(L"温度ab"), 4u);
  EXPECT_EQ(text::Utf16Length(L"a\U0001F600"), 3u);
}

struct DoubleCase {
  std::wstring text;
  double expected;
};

TEST(NumberParsing, DoublesReadTheLongestNumberPrefix) {
  // A prefix counts only as far as it forms a complete number: "0x" without digits falls back to
  // the "0" before the x, and "1e+x" to the 1.
  const std::vector<DoubleCase> cases = {
      {L"", 0.0},
      {L"21.5", 21.5},
      {L"  12.5abc", 12.5},
      {L"\t\n\v\f\r7", 7.0},
      {L"-3e2", -300.0},
      {L"+.5", 0.5},
      {L"5.", 5.0},
      {L"1e", 1.0},        // an exponent without digits is not part of the number
      {L"1e+x", 1.0},
      {L"1,5", 1.0},       // the decimal point is '.' whatever the locale
      {L".", 0.0},
      {L"abc", 0.0},
      {L"--5", 0.0},
      {L"+-5", 0.0},
      {L"- 5", 0.0},
      {L"0x1A", 26.0},
      {L"0x", 0.0},
      {L"12温度", 12.0},
      {L"温度12", 0.0},
      {L"1e-400", 0.0},
      {L"1" + std::wstring(100, L'0'), 1e100},
      {L"0.000000000000000000000000000001", 1e-30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::WideToUtf8(c.text));
    EXPECT_DOUBLE_EQ(text::WideToDouble(c.text), c.expected);
    EXPECT_DOUBLE_EQ(text::NarrowToDouble(text::WideToUtf8(c.text)), c.expected);
  }
}

TEST(NumberParsing, DoublesOutOfRangeAndSpecialValues) {
  // HUGE_VAL is infinity in IEEE arithmetic, so overflowing digits and the text "inf" compare
  // equal to it.
  EXPECT_EQ(text::WideToDouble(L"1e400"), HUGE_VAL);
  EXPECT_EQ(text::WideToDouble(L"-1e400"), -HUGE_VAL);
  EXPECT_EQ(text::WideToDouble(L"0x1p5000"), HUGE_VAL);
  EXPECT_EQ(text::WideToDouble(L"0.0001e-400"), 0.0);
  EXPECT_EQ(text::NarrowToDouble("1" + std::string(400, '0')), HUGE_VAL);
  EXPECT_EQ(text::WideToDouble(L"inf"), HUGE_VAL);
  // NaN is unequal even to itself, so it cannot be checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(text::WideToDouble(L"nan")));
}

TEST(NumberParsing, IntegersSaturateAtTheirRange) {
  // Integers are read as decimal only: "0x10" stops at the x and gives 0, although the double
  // parser reads "0x1A" as 26. Too large values clamp and do not wrap, so 2147483648 gives INT_MAX
  // and not INT_MIN.
  const std::vector<std::pair<std::wstring, int>> intCases = {
      {L"42", 42},
      {L"  -17xyz", -17},
      {L"+8", 8},
      {L"12.9", 12},
      {L"0x10", 0},
      {L"abc", 0},
      {L"", 0},
      {L"- 3", 0},
      {L"2147483647", INT_MAX},
      {L"2147483648", INT_MAX},
      {L"-2147483648", INT_MIN},
      {L"-2147483649", INT_MIN},
      {L"99999999999999999999999", INT_MAX},
  };
  for (const auto& [input, expected] : intCases) {
    SCOPED_TRACE(text::WideToUtf8(input));
    EXPECT_EQ(text::WideToInt(input), expected);
    EXPECT_EQ(text::NarrowToInt(text::WideToUtf8(input)), expected);
  }
  // 4294967296 is 2^32; a detour through 32 bits would turn it into 0 or clamp it.
  const std::vector<std::pair<std::wstring, int64_t>> int64Cases = {
      {L"9223372036854775807", INT64_MAX},
      {L"9223372036854775808", INT64_MAX},
      {L"-9223372036854775808", INT64_MIN},
      {L"-9223372036854775809", INT64_MIN},
      {L" 4294967296", 4294967296LL},
  };
  for (const auto& [input, expected] : int64Cases) {
    SCOPED_TRACE(text::WideToUtf8(input));
    EXPECT_EQ(text::WideToInt64(input), expected);
    EXPECT_EQ(text::NarrowToInt64(text::WideToUtf8(input)), expected);
  }
}

TEST(Case, ComparesWithoutCaseBeyondAscii) {
  EXPECT_EQ(text::CompareNoCase(L"AHU-1", L"ahu-1"), 0);
  EXPECT_EQ(text::CompareNoCase(L"\u00C4\u00D6\u0391\u0416", L"\u00E4\u00F6\u03B1\u0436"), 0);  // ÄÖΑЖ
  EXPECT_LT(text::CompareNoCase(L"a", L"B"), 0);  // folded, not by raw code ('a' > 'B')
  EXPECT_GT(text::CompareNoCase(L"abd", L"ABC"), 0);
  // When one text is the beginning of the other, the shorter one sorts first.
  EXPECT_LT(text::CompareNoCase(L"ab", L"ABC"), 0);
  EXPECT_TRUE(text::EqualsNoCase(L"温度Sensor", L"温度SENSOR"));
  EXPECT_FALSE(text::EqualsNoCase(L"温度", L"温度 "));
  EXPECT_EQ(text::ToLower(L"AbC-\u00C4温"), L"abc-\u00E4温");
  EXPECT_EQ(text::ToUpper(L"AbC-\u00E4温"), L"ABC-\u00C4温");
}

TEST(Formatting, WideAndNarrowFormatsGrowToAnyLength) {
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  EXPECT_EQ(text::FormatW(L"%ls=%d;%.2f", L"温度", 7, 1.005), L"温度=7;1.00");
  EXPECT_EQ(text::Format("%s-%03d", "pt", 5), "pt-005");
  // The output is 5002 characters with the brackets, which forces the formatter past a small first
  // buffer.
  const std::wstring longWide(5000, L'温');
  EXPECT_EQ(text::FormatW(L"[%ls]", longWide.c_str()), L"[" + longWide + L"]");
  const std::string longNarrow(5000, 'x');
  EXPECT_EQ(text::Format("[%s]", longNarrow.c_str()), "[" + longNarrow + "]");
  EXPECT_EQ(text::FormatW(nullptr), L"");
}

}  // namespace
