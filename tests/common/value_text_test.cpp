#include "common/point/value_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DoubleToWStringTest, KeepsIntegerPartPlusDecimals) {
  struct Case {
    int decimals;
    double value;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {2, 12.3456, L"12.35"},
      {2, 100.0, L"100"},
      {2, 1.0, L"1"},
      {2, 0.0, L"0"},
      {2, 3.14159, L"3.14"},
      {2, 1234.5678, L"1234.57"},
      // Below 1 the leading zero takes a digit, so one more significant digit survives.
      {2, 0.001234, L"0.00123"},
      {2, 0.5, L"0.5"},
      // The minus sign takes a digit as well.
      {1, -1.25, L"-1.25"},
      {2, -0.123456, L"-0.1235"},
      {0, 12.6, L"13"},
      // No point in the first text: written again unchanged.
      {2, 1e20, L"1e+20"},
      {2, 123456789012.0, L"123456789012"},
      // Exponent form with a point: the digits before the point count.
      {2, 1.23456e-7, L"1.23e-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "decimals " << c.decimals << " value " << c.value);
    EXPECT_EQ(DoubleToWString(c.decimals, c.value), c.expected);
  }
}

TEST(IsValidIPv4Test, AcceptsOnlyFourOctetsWithNothingAfter) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.1.100", true},
      // "%d" skips white space and takes a sign before each number.
      {" 10.0.0.1", true},
      {"+1.2.3.4", true},
      {"10.0.0.1 ", false},
      {"10.0.0.1x", false},
      {"10.0.0.1.5", false},
      {"10.0.0", false},
      {"10.0.0.", false},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"1.2.3.-1", false},
      {"1..2.3", false},
      {"a.b.c.d", false},
      {"", false},
      // A long number must not wrap around into the valid range.
      {"4294967306.0.0.1", false},
      {"99999999999999999999.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(IsValidIPv4(c.text), c.valid);
  }
}

}  // namespace
