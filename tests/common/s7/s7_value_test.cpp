#include "common/s7/s7_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/s7/s7_client.h"

namespace {

using s7value::EncodeValue;

std::vector<uint8_t> Encoded(int type, double value, bool& written) {
  std::vector<uint8_t> out;
  written = EncodeValue(type, value, out);
  return out;
}

// Every type the drivers write: its bytes at both ends of its range, and the first values beyond
// them, which are refused (never wrapped, cut to fewer bits or sent as infinity).
TEST(S7Value, EveryTypeEncodesItsRangeAndRefusesWhatLiesBeyond) {
  struct Case {
    const char* what;
    int type;
    double value;
    bool written;
    std::vector<uint8_t> bytes;
  };
  const double floatMax = std::numeric_limits<float>::max();
  const Case cases[] = {
      {"BOOL 0", VT_BOOL, 0, true, {0}},
      {"BOOL 1", VT_BOOL, 1, true, {1}},
      {"BOOL 0.7 truncates", VT_BOOL, 0.7, true, {0}},
      {"BOOL 2", VT_BOOL, 2, false, {}},
      {"BOOL 256", VT_BOOL, 256, false, {}},
      {"BOOL -1", VT_BOOL, -1, false, {}},
      {"SINT -128", VT_I1, -128, true, {0x80}},
      {"SINT 127", VT_I1, 127.9, true, {0x7F}},
      {"SINT 128", VT_I1, 128, false, {}},
      {"SINT -129", VT_I1, -129, false, {}},
      {"BYTE 255", VT_UI1, 255, true, {0xFF}},
      {"BYTE 256", VT_UI1, 256, false, {}},
      {"BYTE -1", VT_UI1, -1, false, {}},
      {"INT -32768", VT_INT, -32768, true, {0x80, 0x00}},
      {"INT -1", VT_INT, -1, true, {0xFF, 0xFF}},
      {"INT 32767", VT_INT, 32767, true, {0x7F, 0xFF}},
      {"INT 32768", VT_INT, 32768, false, {}},
      {"UINT 65535", VT_UINT, 65535, true, {0xFF, 0xFF}},
      {"UINT 65536", VT_UINT, 65536, false, {}},
      {"WORD 258", VT_UI2, 258, true, {0x01, 0x02}},
      {"WORD -1", VT_UI2, -1, false, {}},
      {"DINT -2147483648", VT_I4, -2147483648.0, true, {0x80, 0x00, 0x00, 0x00}},
      {"DINT 2147483647", VT_I4, 2147483647.0, true, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"DINT 2147483648", VT_I4, 2147483648.0, false, {}},
      {"UDINT 3000000000", VT_UI4, 3e9, true, {0xB2, 0xD0, 0x5E, 0x00}},
      {"UDINT 4294967295", VT_UI4, 4294967295.0, true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UDINT 4294967296", VT_UI4, 4294967296.0, false, {}},
      {"UDINT -1", VT_UI4, -1, false, {}},
      {"REAL 12.5", VT_R4, 12.5, true, {0x41, 0x48, 0x00, 0x00}},
      {"REAL float max", VT_R4, floatMax, true, {0x7F, 0x7F, 0xFF, 0xFF}},
      {"REAL -float max", VT_R4, -floatMax, true, {0xFF, 0x7F, 0xFF, 0xFF}},
      {"REAL 1e39", VT_R4, 1e39, false, {}},
      {"REAL -1e39", VT_R4, -1e39, false, {}},
      {"REAL infinity", VT_R4, std::numeric_limits<double>::infinity(), false, {}},
      {"REAL NaN", VT_R4, std::nan(""), false, {}},
      {"INT NaN", VT_INT, std::nan(""), false, {}},
      {"LREAL is not written", VT_R8, 1, false, {}},
      {"no type", VT_EMPTY, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool written = false;
    const auto bytes = Encoded(c.type, c.value, written);
    EXPECT_EQ(written, c.written);
    if (c.written) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

// The one line all three S7 programs print for a refused value: what was asked, what the
// controller would have got after scaling, and why. Nothing for a value taken or a type that
// writes nothing.
TEST(S7Value, RefusalLineSaysWhyAndIsEmptyForWhatIsWritten) {
  struct Case {
    int type;
    double value;
    double device;
    const wchar_t* line;
  };
  const Case cases[] = {
      {VT_UI1, 300, 300, L"ERROR: S7 write of p->300 refused: beyond what VT_UI1 holds (0 to 255)\r\n"},
      {VT_BOOL, 2, 2, L"ERROR: S7 write of p->2 refused: beyond what VT_BOOL holds (0 to 1)\r\n"},
      {VT_BOOL, -1, -1, L"ERROR: S7 write of p->-1 refused: beyond what VT_BOOL holds (0 to 1)\r\n"},
      {VT_UI4, -1, -1, L"ERROR: S7 write of p->-1 refused: beyond what VT_UI4 holds (0 to 4294967295)\r\n"},
      {VT_UI2, 30, 300000,
       L"ERROR: S7 write of p->30 (300000 at the controller) refused: beyond what VT_UI2 holds (0 to 65535)\r\n"},
      {VT_R4, 1e39, 1e39,
       L"ERROR: S7 write of p->1e+39 refused: beyond what VT_R4 holds (-3.402823466e+38 to 3.402823466e+38)\r\n"},
      {VT_INT, std::nan(""), std::nan(""), L"ERROR: S7 write of p->nan refused: not a finite number\r\n"},
      {VT_UI1, 255.9, 255.9, L""},
      {VT_BOOL, 0.7, 0.7, L""},
      {VT_R8, 1e300, 1e300, L""},
      {VT_EMPTY, -1, -1, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.value);
    EXPECT_EQ(s7value::WriteRefusalLine(L"p", c.type, c.value, c.device), c.line);
  }
}

TEST(S7Value, RequestSizesOfTheDriversAndOfTheTool) {
  struct Case {
    int type;
    int driverBytes;  // BytesOf: 0 for a bit and for what the drivers do not serve
    bool served;
    int toolBytes;    // the row's size, which qorS7Test also reads
  };
  const Case cases[] = {
      {VT_BOOL, 0, true, 1}, {VT_I1, 1, true, 1},  {VT_UI1, 1, true, 1},  {VT_INT, 2, true, 2},
      {VT_UINT, 2, true, 2}, {VT_UI2, 2, true, 2}, {VT_I4, 4, true, 4},   {VT_UI4, 4, true, 4},
      {VT_R4, 4, true, 4},   {VT_I2, 0, false, 2}, {VT_R8, 0, false, 8},  {VT_I8, 0, false, 8},
      {VT_UI8, 0, false, 8}, {VT_EMPTY, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(s7value::BytesOf(c.type), c.driverBytes);
    EXPECT_EQ(s7value::IsServedType(c.type), c.served);
    const s7value::S7ValueType* row = s7value::FindValueType(c.type);
    EXPECT_EQ(row == nullptr ? 0 : row->bytes, c.toolBytes);
  }
}

// The item field carries a 24-bit bit address (byte * 8 + bit) and a 16-bit DB number; an address
// beyond them would reach another byte or block, so the point is refused.
TEST(S7Value, AddressesOutsideTheAddressFieldAreRefused) {
  struct Case {
    const wchar_t* address;
    bool refused;
  };
  const Case cases[] = {
      {L"DB1,REAL2097148", false},   // the last REAL whose bit address fits 24 bits
      {L"DB1,REAL2097152", true},    // byte 2^21: bit address 2^24 wraps to 0
      {L"DB1,X2097151.7", false},
      {L"DB1,X2097152.0", true},
      {L"DB1,X0.8", true},           // a ninth bit is another byte's
      {L"DB1,INT300000000", true},   // byte * 8 overflows int
      {L"DB65535,INT0", false},
      {L"DB65536,INT0", true},       // wraps onto DB 0
      {L"DB1,INT-2", true},
  };
  s7value::CS7AddressTable table;
  std::vector<DataPointEntry> points;
  for (const Case& c : cases) {
    DataPointEntry point;
    point.name = c.address;
    point.param1 = c.address;
    points.push_back(point);
  }
  const std::vector<std::wstring> refused = table.Build(points);
  ASSERT_EQ(table.Size(), points.size());
  std::vector<std::wstring> expected;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(cases[i].address);
    EXPECT_EQ(table.At(i).refused, cases[i].refused);
    platform::s7::S7ReadRequest request;
    EXPECT_EQ(table.AddItem(request, i), !cases[i].refused);
    EXPECT_EQ(request.Count(), cases[i].refused ? 0u : 1u);
    if (cases[i].refused) expected.push_back(cases[i].address);
  }
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(table.Find(L"DB65535,INT0"), 6);
  EXPECT_EQ(table.Find(L"nothing"), -1);
}

}  // namespace
