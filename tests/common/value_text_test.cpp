#include "common/point/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// The text is the one a stream of the classic locale writes, for every kind of value.
TEST(DoubleToWStringTest, SameTextAsTheClassicStream) {
  const auto streamed = [](int decimals, double value) {
    const auto general = [value](int precision) {
      std::ostringstream out;
      out.imbue(std::locale::classic());
      out.precision(precision);
      out << value;
      return out.str();
    };
    const std::string first = general(16);
    const size_t point = first.find('.');
    const std::string text =
        general(point != std::string::npos ? static_cast<int>(point) + decimals : static_cast<int>(first.size()));
    return std::wstring(text.begin(), text.end());
  };
  std::vector<double> values = {0.0,     -0.0,   1.0,     -1.0,     0.1,      1e-300, 5e-324, 1.7976931348623157e308,
                                1e15,    1e16,   1e17,    123.456,  -99.995,  2.5,    0.5,    1e-5,
                                1e-4,    9.9999, 99999.5, 1e21,     -1e-7,    3.0e9,  65535,  -32768,
                                std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 random(46);
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
    values.push_back(std::ldexp(static_cast<double>(random() % 2000000) - 1000000.0, static_cast<int>(random() % 40) - 30));
  }
  for (const int decimals : {-1, 0, 1, 2, 3, 6, 10, 17, 60}) {
    for (const double value : values) {
      ASSERT_EQ(DoubleToWString(decimals, value), streamed(decimals, value)) << "decimals " << decimals;
    }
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
