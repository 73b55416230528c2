/*
 * Pins down how a point record behaves: its defaults, its numbered parameters, and the meanings
 * its text fields take on as scale, value type, object type or OPC server. Most tests walk a table
 * of cases through a single record, changing just the field under test, and name the case in a
 * trace so that a failure shows its input. The scale functions and the value type tables are also
 * tested directly, since their failure results differ from what the record's own methods return.
 */
#include "common/point/data_point_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/text.h"

namespace {

// Trace messages are narrow text, so wide inputs are turned into UTF-8 for them.
std::string Show(const std::wstring& text) { return platform::text::WideToUtf8(text); }

// Serves both the new record and the reset one, so the two states can't drift apart. A field added
// to the record needs its default here and a different value in the reset test.
void ExpectNewRecord(const DataPointEntry& e) {
  EXPECT_EQ(e.updateTime.wYear, 2000);
  EXPECT_EQ(e.updateTime.wMonth, 1);
  EXPECT_EQ(e.updateTime.wDay, 1);
  EXPECT_EQ(e.updateTime.wHour, 0);
  EXPECT_EQ(e.updateTime.wMinute, 0);
  EXPECT_EQ(e.updateTime.wSecond, 0);
  EXPECT_EQ(e.updateTime.wMilliseconds, 0);
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.name, L"");
  EXPECT_EQ(e.description, L"");
  EXPECT_EQ(e.unit, L"");
  EXPECT_EQ(e.failCount, 99);
  EXPECT_EQ(e.readWrite, 0);
  EXPECT_EQ(e.valueType, VT_BSTR);
  // Checks the number as well as the name, so a renumbered enum would fail here even though the
  // line above still passed.
  EXPECT_EQ(e.valueType, 8);
  EXPECT_EQ(e.sourceType, L"");
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(testing::Message() << "param" << n);
    // param9 is the one parameter that starts as "0" rather than empty.
    EXPECT_EQ(e.GetParam(n), n == 9 ? L"0" : L"");
  }
  EXPECT_EQ(e.valueText, L"");
  EXPECT_EQ(e.value, 0.0);
  EXPECT_EQ(e.limit1, -9999.0);
  EXPECT_EQ(e.limit2, -9999.0);
  EXPECT_EQ(e.limit3, -9999.0);
  EXPECT_EQ(e.limit4, -9999.0);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.groupFlag, 1);
  EXPECT_EQ(e.extValue, 0);
  EXPECT_EQ(e.extText1, L"");
  EXPECT_EQ(e.extText2, L"");
  EXPECT_EQ(e.extText3, L"");
  EXPECT_EQ(e.storeCycle, 0);
  EXPECT_EQ(e.opcClientIndex, 0);
  EXPECT_EQ(e.rawWord, 0);
  EXPECT_TRUE(e.pointEnd);
  EXPECT_EQ(e.lastInvokeId, 0);
  EXPECT_EQ(e.lastAppTag, 0);
  EXPECT_EQ(e.enabled, 1);
}

TEST(DataPointEntryTest, NewRecordHasDefaults) {
  DataPointEntry entry;
  ExpectNewRecord(entry);
  EXPECT_EQ(entry.GetValueTypeName(), "VT_BSTR");
}

// Each field first gets a value other than its default; one left at its default would pass even if
// Reset() forgot it.
TEST(DataPointEntryTest, ResetRestoresEveryDefault) {
  DataPointEntry e;
  e.updateTime = platform::time::MakeSystemTime(2024, 5, 6, 7, 8, 9, 10);
  e.id = 7;
  e.name = L"AHU1_T";
  e.description = L"supply";
  e.unit = L"C";
  e.failCount = 0;
  e.readWrite = 1;
  e.valueType = VT_R8;
  e.sourceType = L"modbus";
  for (int i = 0; i < 10; ++i) e.SetParam(L"p" + std::to_wstring(i), i);
  // Sets the number along with the text (value becomes 21.5), so the reset of both is tested.
  e.SetValueText(L"21.5");
  e.limit1 = e.limit2 = e.limit3 = e.limit4 = 1.0;
  e.SetStatus(3);
  e.groupFlag = 0;
  e.extValue = 4;
  e.extText1 = e.extText2 = e.extText3 = L"x";
  e.storeCycle = STORE_CYCLE_1HOUR;
  e.opcClientIndex = 2;
  e.rawWord = 0xBEEF;
  e.pointEnd = false;
  e.lastInvokeId = 5;
  e.lastAppTag = 6;
  e.enabled = 0;

  e.Reset();
  ExpectNewRecord(e);
}

TEST(DataPointEntryTest, ParamsByNumberAndIndex) {
  DataPointEntry e;
  // SetParam counts from 0 and GetParam from 1: index 0 writes "v1", which is read back as number
  // 1, and index 9 writes "v10", read as number 10.
  for (int index = 0; index < 10; ++index) e.SetParam(L"v" + std::to_wstring(index + 1), index);
  for (int number = 1; number <= 10; ++number) {
    SCOPED_TRACE(testing::Message() << "number " << number);
    EXPECT_EQ(e.GetParam(number), L"v" + std::to_wstring(number));
  }
  EXPECT_EQ(e.param1, L"v1");
  EXPECT_EQ(e.param10, L"v10");
  EXPECT_EQ(e.GetParam1(), L"v1");
  EXPECT_EQ(e.GetParam2(), L"v2");
  EXPECT_EQ(e.GetParam5(), L"v5");
  EXPECT_EQ(e.GetParam6(), L"v6");
  // Reading outside 1 … 10 gives an empty text, the same as a parameter that is not set.
  EXPECT_EQ(e.GetParam(0), L"");
  EXPECT_EQ(e.GetParam(11), L"");
  EXPECT_EQ(e.GetParam(-1), L"");

  // Indexes outside 0 … 9 change nothing.
  e.SetParam(L"bad", 10);
  e.SetParam(L"bad", -1);
  for (int number = 1; number <= 10; ++number) EXPECT_NE(e.GetParam(number), L"bad");
}

TEST(DataPointEntryTest, NumbersReadFromParams) {
  struct Case {
    const wchar_t* param7;
    double scale;
  };
  // An empty param7 means no scaling (1.0), but a text without a number gives 0.0, so a caller
  // that divides by the factor must expect zero. Leading blanks and trailing letters are
  // tolerated: " 16x" reads as 16.
  const Case cases[] = {{L"", 1.0}, {L"abc", 0.0}, {L"2.5", 2.5}, {L"0", 0.0}, {L" 16x", 16.0}};
  DataPointEntry e;
  for (const Case& c : cases) {
    SCOPED_TRACE("param7 \"" + Show(c.param7) + "\"");
    e.param7 = c.param7;
    EXPECT_EQ(e.GetScaleFactor(), c.scale);
  }
  e.param5 = L"502";
  EXPECT_EQ(e.GetParam5AsInt(), 502);
  e.param5 = L"port";
  EXPECT_EQ(e.GetParam5AsInt(), 0);
}

TEST(DataPointEntryTest, ValueTextAndNumber) {
  DataPointEntry e;
  e.SetValueText(L"abc");
  EXPECT_EQ(e.valueText, L"abc");
  // A text without a leading number sets value to 0 while the text itself is kept, so 0.0 alone
  // doesn't show that a zero was read.
  EXPECT_EQ(e.value, 0.0);
  e.SetValueText(L"12.5kW");
  EXPECT_EQ(e.GetValueText(), L"12.5kW");
  EXPECT_EQ(e.value, 12.5);

  struct Case {
    double number;
    const wchar_t* text;
  };
  // The text is rounded to at most two decimals and drops trailing zeros (100.0 gives "100"),
  // while value keeps the full number: 1234.5678 is shown as "1234.57" but stays 1234.5678.
  const Case cases[] = {{3.14159, L"3.14"}, {100.0, L"100"}, {1234.5678, L"1234.57"}, {-0.5, L"-0.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "number " << c.number);
    e.SetDoubleValue(c.number);
    EXPECT_EQ(e.valueText, c.text);
    EXPECT_EQ(e.value, c.number);
  }

  e.SetStatus(-2);
  EXPECT_EQ(e.status, -2);
  EXPECT_EQ(e.rawWord, 0);
}

// param4 selects one of three conversions by its separators: a plain factor, a '|' table or a ';'
// mapping. Whatever can't be applied, such as a zero factor, a table with one pair or a value
// without a match, hands the input back unchanged, so the caller gets no sign of a bad setting.
TEST(DataPointEntryTest, ConvertValueByParam4) {
  struct Case {
    const wchar_t* param4;
    bool fromDevice;
    double input;
    double expected;
  };
  // In the table "0:0|100:1000" a reading of 50 is halfway along 0 … 100 and gives 500; writing
  // 500 gives 50 again. A reading of 150 is held at 1000. "5:0|5:100" has no width to divide by,
  // so 7 stays 7. In a mapping the first match wins ("1:10;1:20" turns 1 into 10), and a piece
  // with three fields is skipped.
  const Case cases[] = {
      {L"", true, 42.0, 42.0},
      {L"", false, 42.0, 42.0},
      // Factor form: divides a reading, multiplies a value to be written.
      {L"10", true, 235.0, 23.5},
      {L"10", false, 23.5, 235.0},
      {L"0.5", true, 3.0, 6.0},
      {L"0", true, 7.0, 7.0},
      {L"0", false, 7.0, 7.0},
      {L"1e-12", true, 7.0, 7.0},
      {L"1e-12", false, 7.0, 7.0},
      // Below the scale functions' threshold, yet still a factor here.
      {L"0.000001", true, 1.0, 1000000.0},
      {L"abc", true, 7.0, 7.0},
      // A ':' at position 0 keeps the factor form; the text reads as 0.
      {L":5", true, 7.0, 7.0},
      // Table form: linear between the first two pairs, clamped.
      {L"0:0|100:1000", true, 50.0, 500.0},
      {L"0:0|100:1000", true, 150.0, 1000.0},
      {L"0:0|100:1000", true, -10.0, 0.0},
      {L"0:0|100:1000", false, 500.0, 50.0},
      {L"0:0|100:1000", false, 2000.0, 100.0},
      {L"0:0|100:1000|200:5000", true, 150.0, 1000.0},
      {L"5:0|5:100", true, 7.0, 7.0},
      {L"0:0|", true, 7.0, 7.0},
      {L"0:0|", false, 7.0, 7.0},
      // Mapping form: exact matches, device value first.
      {L"1:0;0:1", true, 1.0, 0.0},
      {L"1:0;0:1", true, 0.0, 1.0},
      {L"1:0;0:1", true, 2.0, 2.0},
      {L"1:0;0:1", false, 1.0, 0.0},
      {L"1:0;0:1", false, 0.0, 1.0},
      {L"1:2:3;4:5", true, 4.0, 5.0},
      {L"1:2:3;4:5", true, 1.0, 1.0},
      {L";;4:5;", true, 4.0, 5.0},
      {L"1:10;1:20", true, 1.0, 10.0},
      // '|' at position 0: a mapping whose first part ("|0") reads as 0.
      {L"|0:10", true, 0.0, 10.0},
      {L"|0:10", false, 10.0, 0.0},
  };
  DataPointEntry e;
  for (const Case& c : cases) {
    SCOPED_TRACE("param4 \"" + Show(c.param4) + "\" fromDevice " + (c.fromDevice ? "1" : "0") +
                 " input " + std::to_string(c.input));
    e.param4 = c.param4;
    EXPECT_DOUBLE_EQ(e.ConvertValue(c.fromDevice, c.input), c.expected);
  }
}

// Unlike ConvertValue, these functions report a setting they can't use by returning false, and
// they leave the result as it was.
TEST(ScaleFunctionsTest, FactorAndTableInBothDirections) {
  struct Case {
    const wchar_t* text;
    bool fromDevice;
    double input;
    bool ok;
    double result;  // expected result; the preset -1 when the call fails
  };
  // For "4:20|20:100" a reading of 12 gives 20 + (12 - 4) * 80 / 16 = 60, and writing 60 gives 12
  // again. Inputs beyond the ends are held there: reading 30 gives 100, writing 200 gives 20. In
  // the descending table 25 gives 75. The read direction divides by the width of the device range
  // and the write direction by that of the engineering range, so each is refused only when its own
  // width is zero.
  const Case cases[] = {
      {L"", true, 5.0, false, -1.0},
      {L"", false, 5.0, false, -1.0},
      {L"4", true, 10.0, true, 2.5},
      {L"4", false, 10.0, true, 40.0},
      {L"-2", true, 10.0, true, -5.0},
      // Factors at or below 0.00001 are refused.
      {L"0.00001", true, 10.0, false, -1.0},
      {L"0.000001", false, 10.0, false, -1.0},
      {L"0.00002", false, 10.0, true, 0.0002},
      {L"abc", true, 10.0, false, -1.0},
      {L"4:20|20:100", true, 12.0, true, 60.0},
      {L"4:20|20:100", true, 0.0, true, 20.0},
      {L"4:20|20:100", true, 30.0, true, 100.0},
      {L"4:20|20:100", false, 60.0, true, 12.0},
      {L"4:20|20:100", false, 200.0, true, 20.0},
      {L"4:20|20:100", false, -5.0, true, 4.0},
      // Descending table: the clamp uses the smaller end as the lower bound.
      {L"0:100|100:0", true, 25.0, true, 75.0},
      {L"0:100|100:0", true, 150.0, true, 0.0},
      {L"0:100|100:0", true, -50.0, true, 100.0},
      {L"0:100|100:0", false, 75.0, true, 25.0},
      // Only the first two pairs count; malformed pieces are skipped.
      {L"0:0|100:1000|200:5000", true, 150.0, true, 1000.0},
      {L"0:0|bad|1:2:3|100:1000", true, 50.0, true, 500.0},
      {L"|0:0|100:1000", true, 50.0, true, 500.0},
      {L"0:0|", true, 5.0, false, -1.0},
      {L"5:0|5:100", true, 5.0, false, -1.0},
      {L"0:5|100:5", false, 5.0, false, -1.0},
      // Equal engineering ends block only the write direction.
      {L"0:5|100:5", true, 50.0, true, 5.0},
      // A '|' at position 0 only: read as a factor, which is 0.
      {L"|0:10", true, 5.0, false, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + Show(c.text) + "\" fromDevice " + (c.fromDevice ? "1" : "0") +
                 " input " + std::to_string(c.input));
    // No successful case expects -1, so finding it afterwards shows that the call wrote nothing.
    double result = -1.0;
    const bool ok = c.fromDevice ? ScaleFromDevice(c.text, result, c.input)
                                 : ScaleToDevice(c.text, result, c.input);
    EXPECT_EQ(ok, c.ok);
    EXPECT_DOUBLE_EQ(result, c.result);
  }
}

TEST(DataPointEntryTest, ValueTypeNamedByParam2) {
  struct Case {
    const wchar_t* param2;
    int opc;
    int memory;
    int s7;
  };
  // Only an empty param2 brings out the different defaults of the three lookups. A name that is
  // present but unknown gives 0 (VT_EMPTY) in all of them, and the match is exact: lower case or a
  // trailing blank is enough to miss.
  const Case cases[] = {
      {L"", VT_BOOL, VT_R4, VT_EMPTY},
      {L"VT_R8", 5, 5, 5},
      {L"VT_BOOL", 11, 11, 11},
      {L"VT_UINT", 23, 23, 23},
      {L"VT_EMPTY", 0, 0, 0},
      {L"vt_r8", 0, 0, 0},
      {L"VT_R8 ", 0, 0, 0},
      {L"VT_VARIANT", 0, 0, 0},
      {L"\u6e29\u5ea6", 0, 0, 0},
  };
  DataPointEntry e;
  for (const Case& c : cases) {
    SCOPED_TRACE("param2 \"" + Show(c.param2) + "\"");
    e.param2 = c.param2;
    EXPECT_EQ(e.GetOPCValueType(), c.opc);
    EXPECT_EQ(e.GetMemoryValueType(), c.memory);
    EXPECT_EQ(e.GetS7ValueType(), c.s7);
  }
  // Lookups of unknown names never add to the tables.
  EXPECT_EQ(ValueTypeTables::Get().NameToCode().size(), 20u);
  EXPECT_EQ(ValueTypeTables::Get().CodeToName().size(), 20u);
}

TEST(ValueTypeTablesTest, TwentyNamesWithWindowsCodes) {
  const std::pair<const char*, int> expected[] = {
      {"VT_BOOL", 11}, {"VT_I1", 16},      {"VT_I2", 2},       {"VT_I4", 3},        {"VT_INT", 22},
      {"VT_UI1", 17},  {"VT_UI2", 18},     {"VT_UI4", 19},     {"VT_UINT", 23},     {"VT_R4", 4},
      {"VT_R8", 5},    {"VT_BSTR", 8},     {"VT_CY", 6},       {"VT_DATE", 7},      {"VT_DECIMAL", 14},
      {"VT_DISPATCH", 9}, {"VT_EMPTY", 0}, {"VT_ERROR", 10},   {"VT_NULL", 1},      {"VT_UNKNOWN", 13},
  };
  const ValueTypeTables& tables = ValueTypeTables::Get();
  // With the sizes fixed at 20 and each of the 20 listed names found below, neither table can hold
  // an extra entry.
  ASSERT_EQ(tables.NameToCode().size(), 20u);
  ASSERT_EQ(tables.CodeToName().size(), 20u);
  DataPointEntry e;
  for (const auto& [typeName, code] : expected) {
    SCOPED_TRACE(typeName);
    // Preset to a code that is wrong for every name but VT_NULL, so a lookup that reports success
    // without storing a code is noticed.
    VARENUM found = VT_NULL;
    ASSERT_TRUE(tables.FindCode(typeName, found));
    EXPECT_EQ(found, code);
    EXPECT_EQ(tables.FindName(static_cast<VARENUM>(code)), typeName);
    e.valueType = static_cast<VARENUM>(code);
    EXPECT_EQ(e.GetValueTypeName(), typeName);
  }
  // A failed lookup must leave the caller's variable alone; the name differs from a real one only
  // in the case of one letter.
  VARENUM untouched = VT_I4;
  EXPECT_FALSE(tables.FindCode("VT_i4", untouched));
  EXPECT_EQ(untouched, VT_I4);
  e.valueType = static_cast<VARENUM>(12);  // VT_VARIANT, not in the table
  EXPECT_EQ(e.GetValueTypeName(), "");
}

// An unknown or empty param2 gives 0, which is also the code of "AI", so the result can't tell a
// mistyped object type from an analog input. "mv" and "MV " both end there, since case and blanks
// count.
TEST(DataPointEntryTest, BacnetObjectTypeOfParam2) {
  const std::pair<const wchar_t*, int> cases[] = {
      {L"AI", 0}, {L"AO", 1},  {L"AV", 2}, {L"BI", 3},  {L"BO", 4},   {L"BV", 5},
      {L"MI", 13}, {L"MO", 14}, {L"MV", 19}, {L"mv", 0}, {L"MV ", 0}, {L"", 0}, {L"XX", 0},
  };
  DataPointEntry e;
  for (const auto& [param2, type] : cases) {
    SCOPED_TRACE("param2 \"" + Show(param2) + "\"");
    e.param2 = param2;
    EXPECT_EQ(e.GetBacnetObjectType(), type);
  }
}

TEST(DataPointEntryTest, OpcServerProgIdOfSourceType) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"phoenix370", L"PhoenixContact.AX-Server.21"},
      {L"simense1200", L"OPC.SimaticNet"},
      {L"simense300", L"OPC.SimaticNet"},
      {L"ab500", L"rslinx opc server"},
      {L"Insight", L"Insight.OPCServerDA.1"},
      {L"WinCC1", L"OPCServer.WinCC.1"},
      {L"KingView1", L"KingView.View.1"},
      {L"ArchestrA3", L"ArchestrA.FSGateway.3"},
      {L"KEPware4", L"KEPware.KEPServerEx.V4"},
      {L"ABBScada", L"ABB.MicroSCADA.OPC.Server.DA"},
      {L"OPC", L"Matrikon.OPC.Simulation.1"},
      {L"opc", L""},
      {L"wincc1", L""},
      {L"", L""},
  };
  DataPointEntry e;
  // Equals the result expected for source type "OPC". It stays set for the other rows, which
  // proves that they don't return param3 and that unknown types such as "opc" give an empty text
  // instead.
  e.param3 = L"Matrikon.OPC.Simulation.1";
  for (const auto& [sourceType, progId] : cases) {
    SCOPED_TRACE("source type \"" + Show(sourceType) + "\"");
    e.sourceType = sourceType;
    EXPECT_EQ(e.GetOPCServerProgID(), progId);
  }
}

}  // namespace
