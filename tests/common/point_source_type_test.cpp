#include "common/point/point_source_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/point/data_point_entry.h"
#include "platform/text/text.h"

namespace {

struct DecodeCase {
  const wchar_t* text;
  int code;
};

std::string Show(const wchar_t* text) {
  return "source type \"" + platform::text::WideToUtf8(text) + "\"";
}

TEST(PointSourceTypeTest, DecodesEveryProjectFileText) {
  const DecodeCase cases[] = {
      {L"simense300", 0},        {L"simense1200", 0},        {L"phoenix370", 0},
      {L"OPC", 0},               {L"opc", 0},                {L"modbus", 1},
      {L"bacnet", 2},            {L"vpoint", 3},             {L"dateTime", 3},
      {L"ModbusDirectReadInServer", 3},                      {L"ModbusDirecctReadInServer", 3},
      {L"protocol104", 4},       {L"DB-MySQL", 5},           {L"simense1200tcp", 6},
      {L"simense1200TCP", 6},    {L"simense300tcp", 7},      {L"simense300TCP", 7},
      {L"DanfossFCProtocol", 8}, {L"DB-SQLITE", 11},         {L"CO3P", 12},
      {L"DB-SQLSERVER", 13},     {L"web", 14},               {L"WEB", 14},
      {L"wireless", 15},         {L"ModbusEquipment", 16},   {L"ThirdParty", 17},
      {L"", 18},                 {L"PersagyController", 19}, {L"OPCUA", 20},
      {L"bacnet-py", 21},        {L"obix", 22},              {L"Obix", 22},
      {L"Logix", 23},            {L"logix", 23},             {L"MoxaTCPServer", 24},
      {L"CoreStation", 25},      {L"KNX", 26},               {L"DLT645", 27},
      {L"ABSLC", 28},            {L"abslc", 28},             {L"dcim", 29},
      {L"DCIM", 29},             {L"MitsublishPLC", 30},     {L"MQTTEquipment", 31},
  };
  std::set<int> produced;
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(Show(c.text));
    EXPECT_EQ(DecodePointSourceType(c.text), c.code);
    produced.insert(c.code);
  }
  // Every kind but the two unused codes has at least one text.
  EXPECT_EQ(produced.size(), 30u);
  EXPECT_EQ(produced.count(9), 0u);
  EXPECT_EQ(produced.count(10), 0u);
}

TEST(PointSourceTypeTest, NearMissesFallBackToOpc) {
  const wchar_t* const nearMisses[] = {
      L"Modbus",         L"MODBUS",          L" modbus",        L"modbus ",
      L"simense1200Tcp", L"simense1200tCP",  L"simense300Tcp",  L"Web",
      L" ",              L"DB-MYSQL",        L"db-mysql",       L"Bacnet",
      L"bacnet_py",      L"MitsubishiPLC",   L"Vpoint",         L"ModbusDirectReadinServer",
      L"OBIX",           L"LOGIX",           L"knx",            L"mqttequipment",
  };
  for (const wchar_t* text : nearMisses) {
    SCOPED_TRACE(Show(text));
    EXPECT_EQ(DecodePointSourceType(text), POINTTYPE_OPC);
  }
}

TEST(PointSourceTypeTest, RecordDecodesItsSourceType) {
  DataPointEntry entry;
  EXPECT_EQ(entry.GetPointSourceType(), POINTTYPE_NONE);
  entry.sourceType = L"bacnet-py";
  EXPECT_EQ(entry.GetPointSourceType(), POINTTYPE_BACNETPY);
  entry.sourceType = L"simense1200";
  EXPECT_EQ(entry.GetPointSourceType(), POINTTYPE_OPC);
}

TEST(StoreCycleTest, PeriodTexts) {
  struct Case {
    int cycle;
    const char* text;
  };
  const Case cases[] = {
      {0, "null"},  {1, "s5"}, {2, "m1"}, {3, "m1"},     {4, "m30"},   {5, "h1"},
      {6, "d1"},    {7, "w1"}, {8, "Month1"}, {9, "Year1"}, {10, "null"}, {-1, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycle " << c.cycle);
    EXPECT_STREQ(StoreCyclePeriodText(c.cycle), c.text);
  }
}

}  // namespace
