// The Modbus pieces both masters share: grouping, RTU frames and CRC, TCP frames and the reply
// stream, data types. Golden frames are written out from the Modbus application protocol and
// serial-line documents.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dataengine/fieldbus/modbus_data_types.h"
#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_rtu.h"
#include "dataengine/fieldbus/modbus_tcp_frames.h"
#include "platform/text/text.h"
#include "tests/dataengine/fieldbus/modbus_test_support.h"

namespace {

using modbustest::Bytes;
using modbustest::Hex;
using modbustest::Point;

std::string GroupText(const std::vector<ModbusReadGroup>& groups) {
  std::string text;
  for (const ModbusReadGroup& g : groups) {
    if (!text.empty()) text += ' ';
    text += std::to_string(g.station) + "/" + std::to_string(g.function) + ":" + std::to_string(g.first) + "-" +
            std::to_string(g.last);
  }
  return text;
}

std::string Groups(const std::vector<DataPointEntry>& points, int span = kModbusDefaultSpanLimit) {
  std::vector<DataPointEntry> entries;
  std::vector<ModbusReadGroup> groups;
  BuildModbusReadGroups(points, span, entries, groups);
  return GroupText(groups);
}

std::vector<DataPointEntry> Consecutive(int count, int first, const std::wstring& function = L"3") {
  std::vector<DataPointEntry> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(Point(L"p" + std::to_wstring(i), L"1", std::to_wstring(first + i), function));
  }
  return points;
}

TEST(ModbusGroupingTest, GroupsAreGapFreeRunsOfOneStationAndConfiguredFunction) {
  struct Case {
    const char* what;
    std::vector<DataPointEntry> points;
    std::string groups;
  };
  std::vector<DataPointEntry> straddling = Consecutive(99, 1);
  straddling.push_back(Point(L"wide", L"1", L"100", L"3", L"3", L"2"));  // registers 100 and 101
  straddling.push_back(Point(L"after", L"1", L"102", L"3"));
  const Case cases[] = {
      {"a gap splits", {Point(L"a", L"1", L"40001", L"3"), Point(L"b", L"1", L"40002", L"3"),
                        Point(L"c", L"1", L"40004", L"3")}, "1/3:40001-40002 1/3:40004-40004"},
      {"150 registers: 100 and 50", Consecutive(150, 1), "1/3:1-100 1/3:101-150"},
      {"a point straddling the span limit stays whole", straddling, "1/3:1-101 1/3:102-102"},
      {"3 and 16 are separate groups", {Point(L"a", L"1", L"10", L"3"), Point(L"b", L"1", L"11", L"16")},
       "1/3:10-10 1/16:11-11"},
      {"sorted by station, function, address",
       {Point(L"a", L"2", L"5", L"3"), Point(L"b", L"1", L"7", L"4"), Point(L"c", L"1", L"6", L"4"),
        Point(L"d", L"1", L"9", L"3")}, "1/3:9-9 1/4:6-7 2/3:5-5"},
      {"code 11 takes two registers", {Point(L"a", L"1", L"20", L"3", L"11", L"7")}, "1/3:20-21"},
      {"duplicates merge", {Point(L"a", L"1", L"5", L"3"), Point(L"b", L"1", L"5", L"3", L"0", L"1")}, "1/3:5-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Groups(c.points), c.groups);
  }
}

TEST(ModbusGroupingTest, BitPointsShareTheirRegisterEntryByText) {
  std::vector<DataPointEntry> entries;
  std::vector<ModbusReadGroup> groups;
  BuildModbusReadGroups({Point(L"b0", L"1", L"1", L"3", L"2", L"0"), Point(L"b3", L"1", L"1", L"3", L"2", L"3")},
                        kModbusDefaultSpanLimit, entries, groups);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"b0");
  BuildModbusReadGroups({Point(L"b0", L"1", L"1", L"3", L"2", L"0"), Point(L"b3", L"1", L"01", L"3", L"2", L"3")},
                        kModbusDefaultSpanLimit, entries, groups);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(GroupText(groups), "1/3:1-1");
}

TEST(ModbusGroupingTest, ReadFunctionsChecksAndExceptionGroups) {
  const int readForms[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 1}, {15, 1}, {6, 3}, {16, 3}, {23, 3}, {7, 7}};
  for (const auto& f : readForms) EXPECT_EQ(ModbusReadFunction(f[0]), f[1]) << f[0];

  ModbusReadGroup group{L"g", 1, 10, 20, 23};
  EXPECT_TRUE(IsModbusGroupValid(group)) << "points configured with 23 are read as 3";
  group.function = 18;
  EXPECT_FALSE(IsModbusGroupValid(group));
  group.function = 3;
  group.last = 9;
  EXPECT_FALSE(IsModbusGroupValid(group));

  // A group is marked by the exception to the function it is read with, whatever code it is
  // configured with; an exception to a write marks no read group.
  const std::vector<ModbusReadGroup> groups = {{L"a", 1, 1, 10, 3},   {L"b", 1, 11, 20, 16}, {L"c", 2, 1, 10, 23},
                                               {L"d", 2, 11, 20, 6},  {L"e", 3, 1, 10, 5},   {L"f", 3, 11, 20, 15},
                                               {L"g", 3, 21, 30, 1}};
  const int marks[][4] = {
      // station, plain function, address, group
      {1, 3, 5, 0}, {1, 3, 15, 1}, {2, 3, 10, 2}, {2, 3, 11, 3}, {3, 1, 1, 4}, {3, 1, 20, 5}, {3, 1, 25, 6},
      {1, 16, 15, 7}, {2, 6, 11, 7}, {3, 5, 1, 7}, {3, 15, 11, 7}, {1, 4, 5, 7}, {1, 3, 21, 7},
  };
  for (const auto& m : marks) {
    EXPECT_EQ(FindModbusExceptionGroup(groups, m[0], m[1], m[2]), static_cast<std::size_t>(m[3]))
        << "station " << m[0] << " function " << m[1] << " address " << m[2];
  }

  const unsigned char frame[] = {0x01, 0xAB};
  EXPECT_EQ(FormatModbusFrameText(frame, 2), "01 AB ");
}

// ---- RTU frames

TEST(ModbusRtuFrameTest, GoldenFramesAndCrc) {
  CModbusRTU rtu;
  int length = 0;
  EXPECT_EQ(Hex(rtu.BuildReadFrame(1, 1, 1, 3, length), 8), "01 03 00 00 00 01 84 0A");
  EXPECT_EQ(length, 8);
  // The serial-line document's example: read 2 registers from 0x006B of slave 0x11... as a CRC check
  // of a known frame: 11 03 00 6B 00 03 -> CRC 76 87.
  const std::vector<unsigned char> known = Bytes("11 03 00 6B 00 03");
  EXPECT_EQ(CModbusRTU::CalcCRC(known.data(), 6), 0x7687);
  EXPECT_EQ(CModbusRTU::CalcCRC(nullptr, 0), 0xFFFF);

  const std::string read = Hex(rtu.BuildReadFrame(1, 40001, 40010, 3, length), 8);
  EXPECT_EQ(read.substr(6, 11), "9C 40 00 0A");
  EXPECT_EQ(Hex(rtu.BuildWriteFrame(1, 10, 0x1234, 6, length), 8), "01 06 00 09 12 34 54 BF");
  EXPECT_EQ(Hex(rtu.BuildReadFrame(1, 0, 0, 3, length), 8).substr(6, 5), "FF FF");
  EXPECT_EQ(Hex(rtu.BuildWriteFrame(1, 1, 0x10000, 5, length), 8).substr(0, 17), "01 05 00 00 00 00");
  EXPECT_EQ(Hex(rtu.BuildWriteFrame(1, 1, 7, 1, length), 8).substr(0, 17), "01 05 00 00 FF 00");

  const std::vector<unsigned char> single = BuildRtuSingleRegisterFrame(1, 10, 0x1234);
  ASSERT_EQ(single.size(), 11u);
  EXPECT_EQ(Hex(single).substr(0, 26), "01 10 00 09 00 01 02 12 34");
  const std::vector<unsigned char> several = BuildRtuRegistersFrame(1, 10, 16, {0x0001, 0x0002});
  ASSERT_EQ(several.size(), 13u);
  EXPECT_EQ(Hex(several).substr(0, 32), "01 10 00 09 00 02 04 00 01 00 02");
  // Every frame ends with the CRC of what precedes it, low byte of the register first.
  for (const std::vector<unsigned char>* frame : {&single, &several}) {
    const uint16_t crc = CModbusRTU::CalcCRC(frame->data(), static_cast<uint16_t>(frame->size() - 2));
    EXPECT_EQ((*frame)[frame->size() - 2], crc >> 8);
    EXPECT_EQ((*frame)[frame->size() - 1], crc & 0xFF);
  }
  EXPECT_TRUE(BuildRtuRegistersFrame(1, 1, 16, std::vector<uint16_t>(124, 0)).empty());
  EXPECT_TRUE(BuildRtuRegistersFrame(1, 1, 16, {}).empty());
  EXPECT_TRUE(BuildRtuRegistersFrame(1, 1, 6, {1, 2}).empty()) << "function 6 carries one register";
  // Function 15, the serial-line example's coils: 10 coils from 20, CD 01, then the CRC.
  const std::vector<unsigned char> coils = BuildRtuRegistersFrame(0x11, 20, 15, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0});
  ASSERT_EQ(coils.size(), 11u);
  EXPECT_EQ(Hex(coils).substr(0, 26), "11 0F 00 13 00 0A 02 CD 01");
  const uint16_t coilCrc = CModbusRTU::CalcCRC(coils.data(), 9);
  EXPECT_EQ(coils[9], coilCrc >> 8);
  EXPECT_EQ(coils[10], coilCrc & 0xFF);
}

TEST(ModbusGroupingTest, AddressesOutsideTheRegisterSpaceAreInvalid) {
  struct Case {
    const wchar_t* address;
    const wchar_t* type;
    const wchar_t* count;
    bool valid;
  };
  const Case cases[] = {
      {L"1", L"0", L"", true},         {L"65536", L"0", L"", true},      {L"0", L"0", L"", false},
      {L"65537", L"0", L"", false},    {L"-1", L"0", L"", false},        {L"x", L"0", L"", false},
      {L"4294967297", L"0", L"", false},  // would read as 1 in 32 bits
      {L"65535", L"3", L"2", true},    {L"65536", L"3", L"2", false},    {L"65536", L"11", L"", false},
      {L"65500", L"9", L"37", true},   {L"65500", L"9", L"38", false},   {L"65536", L"2", L"15", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << platform::text::WideToUtf8(c.address) << " type "
                                    << platform::text::WideToUtf8(c.type) << " count "
                                    << platform::text::WideToUtf8(c.count));
    EXPECT_EQ(IsModbusAddressValid(Point(L"p", L"1", c.address, L"3", c.type, c.count)), c.valid);
  }
}

// ---- TCP frames and the reply stream

TEST(ModbusTcpFrameTest, RequestsCarryTheAddressInTheTransactionIdentifier) {
  unsigned char request[kModbusTcpRequestBytes];
  BuildModbusTcpReadRequest(1, 40001, 40010, 3, request);
  EXPECT_EQ(Hex(request, sizeof request), "41 9C 00 00 00 06 01 03 9C 40 00 0A");
  BuildModbusTcpReadRequest(2, 5, 5, 15, request);
  EXPECT_EQ(Hex(request, sizeof request), "05 00 00 00 00 06 02 01 00 04 00 01");

  EXPECT_EQ(Hex(BuildModbusTcpWriteFrame(1, 10, 0x1234, 16)), "0A 00 00 00 00 09 01 10 00 09 00 01 02 12 34");
  EXPECT_EQ(Hex(BuildModbusTcpWriteFrame(1, 10, 0x1234, 6)), "0A 00 00 00 00 06 01 06 00 09 12 34");
  EXPECT_EQ(Hex(BuildModbusTcpWriteFrame(1, 10, 0x10000, 5)), "0A 00 00 00 00 06 01 05 00 09 00 00");
  EXPECT_EQ(Hex(BuildModbusTcpWriteFrame(1, 10, 3, 1)), "0A 00 00 00 00 06 01 05 00 09 FF 00");
  EXPECT_EQ(Hex(BuildModbusTcpRegistersFrame(1, 10, 16, {0x3FF0, 0, 0, 0})),
            "0A 00 00 00 00 0F 01 10 00 09 00 04 08 3F F0 00 00 00 00 00 00");
  EXPECT_TRUE(BuildModbusTcpRegistersFrame(1, 10, 16, {}).empty());
  // The application protocol's example of function 15: ten coils from 20 (sent as 0x13), CD 01.
  const std::vector<uint16_t> coils = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  EXPECT_EQ(Hex(BuildModbusTcpRegistersFrame(1, 20, 15, coils)), "14 00 00 00 00 09 01 0F 00 13 00 0A 02 CD 01");
  // Only frames that carry what they are given: no other function, no more than the PDU holds.
  EXPECT_TRUE(BuildModbusTcpWriteFrame(1, 10, 1, 7).empty());
  EXPECT_TRUE(BuildModbusTcpWriteFrame(1, 10, 1, 15).empty());
  EXPECT_TRUE(BuildModbusTcpRegistersFrame(1, 10, 6, {1, 2}).empty());
  EXPECT_TRUE(BuildModbusTcpRegistersFrame(1, 10, 16, std::vector<uint16_t>(124, 0)).empty());
  EXPECT_EQ(BuildModbusTcpRegistersFrame(1, 10, 15, std::vector<uint16_t>(1968, 1)).size(), 13u + 246u);
  EXPECT_TRUE(BuildModbusTcpRegistersFrame(1, 10, 15, std::vector<uint16_t>(1969, 1)).empty());
}

TEST(ModbusTcpFrameTest, RepliesDecodeOnlyWhenEveryCountFits) {
  // Read reply of the application protocol's example (registers 108..110), to a request for 40001.
  const std::vector<unsigned char> good = Bytes("41 9C 00 00 00 09 01 03 06 02 2B 00 00 00 64");
  ModbusTcpReply reply;
  ASSERT_TRUE(DecodeModbusTcpReply(good.data(), good.size(), reply));
  EXPECT_EQ(reply.startAddress, 40001);
  EXPECT_EQ(reply.station, 1);
  EXPECT_EQ(reply.function, 3);
  EXPECT_EQ(reply.dataBytes, 6u);
  EXPECT_EQ(reply.data[0], 0x02);
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(DecodeModbusTcpReply(good.data(), cut, reply)) << "truncated to " << cut;
  }
  // A byte count reaching beyond the frame.
  const std::vector<unsigned char> overlong = Bytes("41 9C 00 00 00 09 01 03 08 02 2B 00 00 00 64");
  EXPECT_FALSE(DecodeModbusTcpReply(overlong.data(), overlong.size(), reply));
  const std::vector<unsigned char> exception = Bytes("01 00 00 00 00 03 01 83 02");
  ASSERT_TRUE(DecodeModbusTcpReply(exception.data(), exception.size(), reply));
  EXPECT_EQ(reply.function, 0x83);
  EXPECT_EQ(reply.exceptionCode, 2);
  const std::vector<unsigned char> ack = Bytes("0A 00 00 00 00 06 01 06 00 09 12 34");
  ASSERT_TRUE(DecodeModbusTcpReply(ack.data(), ack.size(), reply));
  EXPECT_EQ(reply.dataBytes, 0u);
}

TEST(ModbusTcpFrameTest, StreamCutsSplitAndJoinedReplies) {
  const std::vector<unsigned char> a = Bytes("01 00 00 00 00 05 01 03 02 00 07");
  const std::vector<unsigned char> b = Bytes("02 00 00 00 00 05 01 03 02 00 08");
  ModbusTcpStream stream;
  std::vector<unsigned char> frame;
  // Split: nothing until the last byte.
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    stream.Feed(&a[i], 1);
    EXPECT_FALSE(stream.Next(frame));
  }
  stream.Feed(&a.back(), 1);
  ASSERT_TRUE(stream.Next(frame));
  EXPECT_EQ(frame, a);
  // Joined, with half of a third one.
  std::vector<unsigned char> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), a.begin(), a.begin() + 4);
  stream.Feed(joined.data(), joined.size());
  ASSERT_TRUE(stream.Next(frame));
  EXPECT_EQ(frame, a);
  ASSERT_TRUE(stream.Next(frame));
  EXPECT_EQ(frame, b);
  EXPECT_FALSE(stream.Next(frame));
  EXPECT_EQ(stream.Buffered(), 4u);
  // A header that cannot start a frame drops the buffer.
  const std::vector<unsigned char> garbage = Bytes("00 00 00 01 00 05 01 03 02 00 07");
  stream.Clear();
  stream.Feed(garbage.data(), garbage.size());
  EXPECT_FALSE(stream.Next(frame));
  EXPECT_EQ(stream.Buffered(), 0u);
  const std::vector<unsigned char> huge = Bytes("00 00 00 00 01 00 01 03");
  stream.Feed(huge.data(), huge.size());
  EXPECT_FALSE(stream.Next(frame));
  EXPECT_EQ(stream.Buffered(), 0u);
}

// ---- data types

std::wstring Decode(const DataPointEntry& point, const std::vector<uint16_t>& words,
                    ModbusMaster master = ModbusMaster::kTcp, int precision = 2) {
  ModbusValueSet values;
  DecodeModbusValue(ModbusDataType(point), words.data(), words.size(), point, precision, master, values);
  if (values.empty()) return L"<none>";
  EXPECT_EQ(values[0].first, point.name);
  return values[0].second;
}

TEST(ModbusDataTypeTest, DecodesEveryCode) {
  struct Case {
    const wchar_t* type;
    const wchar_t* count;
    std::vector<uint16_t> words;
    const wchar_t* tcp;
    const wchar_t* rtu;
  };
  const Case cases[] = {
      {L"0", L"", {0xFFFF}, L"-1", L"-1"},
      {L"1", L"", {0xFFFF}, L"65535", L"65535"},
      {L"2", L"3", {0x0008}, L"1", L"1"},
      {L"2", L"", {0x0008}, L"0", L"0"},  // empty param7 is bit 1
      {L"2", L"16", {0xFFFF}, L"<none>", L"<none>"},
      {L"2", L"-1", {0xFFFF}, L"<none>", L"<none>"},
      {L"3", L"2", {0xFFFE, 0xFFFF}, L"-2", L"-2"},
      {L"4", L"2", {0xFFFF, 0xFFFE}, L"-2", L"-2"},
      {L"5", L"2", {0x0000, 0x3F80}, L"1", L"1"},
      {L"6", L"2", {0x4148, 0x0000}, L"12.5", L"12.5"},
      {L"6", L"", {0x4148}, L"<none>", L"<none>"},
      {L"7", L"4", {0x3FF0, 0, 0, 0}, L"1", L"1"},
      {L"8", L"4", {0, 0, 0, 0x3FF0}, L"1", L"1"},
      {L"8", L"4", {0, 0, 0x3FF0}, L"<none>", L"<none>"},
      {L"9", L"2", {0x4241, 0x0043}, L"ABC", L"ABC"},
      {L"10", L"2", {0x4142, 0x4300}, L"ABC", L"ABC"},
      {L"11", L"", {0xFFFE, 0xFFFF}, L"4294967294", L"4294967294"},
      {L"12", L"2", {0xFFFE, 0xFFFF}, L"4294967294", L"<none>"},
      {L"13", L"2", {0xFFFF, 0xFFFE}, L"4294967294", L"<none>"},
      {L"14", L"", {1}, L"<none>", L"<none>"},
      {L"-1", L"", {1}, L"<none>", L"<none>"},
      {L"", L"", {0xFFFF}, L"-1", L"-1"},  // empty code is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << std::string(c.type, c.type + wcslen(c.type)));
    const DataPointEntry point = Point(L"p", L"1", L"1", L"3", c.type, c.count);
    EXPECT_EQ(Decode(point, c.words, ModbusMaster::kTcp), c.tcp);
    EXPECT_EQ(Decode(point, c.words, ModbusMaster::kRtu), c.rtu);
  }
  EXPECT_EQ(Decode(Point(L"p", L"1", L"1", L"3", L"1", L"", L"h", L"10"), {125}), L"12.5") << "param4 divides";
  EXPECT_EQ(Decode(Point(L"p", L"1", L"1", L"3", L"1"), {}), L"<none>");
  EXPECT_EQ(Decode(Point(L"p", L"1", L"1", L"3", L"0", L"1"), {1}, ModbusMaster::kTcp, 6), L"1");
}

TEST(ModbusDataTypeTest, RegisterCountsAndTextLimits) {
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"2", L"9")), 1);
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"11", L"9")), 2);
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"6", L"")), 1);
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"0", L"0")), 1);
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"7", L"4.9")), 4);
  EXPECT_EQ(ModbusRegisterCount(Point(L"p", L"1", L"1", L"3", L"9", L"300")), kModbusMaxTextRegisters);
  // A text filling all 127 registers has no terminating zero in its words and still ends.
  std::vector<uint16_t> words(kModbusMaxTextRegisters, 0x4141);
  EXPECT_EQ(Decode(Point(L"p", L"1", L"1", L"3", L"9", L"127"), words), std::wstring(254, L'A'));
}

TEST(ModbusDataTypeTest, EncodesValuesAsTheDecoderReadsThem) {
  struct Case {
    const wchar_t* type;
    double value;
    std::vector<uint16_t> words;
  };
  const Case cases[] = {
      {L"0", -1.9, {0xFFFF}},
      {L"1", 65536.0 + 5, {5}},
      {L"3", -2.0, {0xFFFE, 0xFFFF}},
      {L"4", -2.0, {0xFFFF, 0xFFFE}},
      {L"5", 1.0, {0x0000, 0x3F80}},
      {L"6", 12.5, {0x4148, 0x0000}},
      {L"7", 1.0, {0x3FF0, 0, 0, 0}},
      {L"8", 1.0, {0, 0, 0, 0x3FF0}},
      {L"11", 7.25, {7, 0, 25}},
      {L"11", 70000.5, {70000 & 0xFFFF, 1, 50}},
      // The hundredths are the value's, rounded: 1.15 and 2.3 are a hair below as doubles.
      {L"11", 1.15, {1, 0, 15}},
      {L"11", 2.3, {2, 0, 30}},
      {L"11", 0.29, {0, 0, 29}},
      {L"11", 1.999, {2, 0, 0}},
      {L"11", 4294967295.999, {}},
      {L"11", -1.0, {}},
      {L"2", 1.0, {}},
      {L"9", 1.0, {}},
      {L"10", 1.0, {}},
      {L"12", 1.0, {}},
      {L"13", 1.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    EXPECT_EQ(EncodeModbusValue(Point(L"p", L"1", L"1", L"3", c.type, L"4"), c.value), c.words);
  }
  for (const wchar_t* type : {L"3", L"4", L"5", L"6", L"7", L"8"}) {
    const DataPointEntry point = Point(L"p", L"1", L"1", L"3", type, L"4");
    const std::vector<uint16_t> words = EncodeModbusValue(point, -1234.5);
    EXPECT_EQ(Decode(point, words, ModbusMaster::kTcp, 2), type[0] < L'5' ? L"-1234" : L"-1234.5");
  }
  EXPECT_TRUE(std::isnan(ParseBitTextAsDouble(std::string(64, '1'))));
  EXPECT_EQ(ParseBitTextAsDouble("0011111111110000" + std::string(48, '0')), 1.0);
}

TEST(ModbusDataTypeTest, WriteKindAndFunctionFollowTypeAndConfiguredCode) {
  EXPECT_EQ(ChooseModbusWrite(Point(L"p", L"1", L"1", L"3", L"2", L"5")), ModbusWriteKind::kBit);
  EXPECT_EQ(ChooseModbusWrite(Point(L"p", L"1", L"1", L"3", L"0", L"")), ModbusWriteKind::kSingle);
  EXPECT_EQ(ChooseModbusWrite(Point(L"p", L"1", L"1", L"3", L"0", L"0")), ModbusWriteKind::kSingle);
  EXPECT_EQ(ChooseModbusWrite(Point(L"p", L"1", L"1", L"3", L"3", L"2")), ModbusWriteKind::kRegisters);
  EXPECT_EQ(ChooseModbusWrite(Point(L"p", L"1", L"1", L"3", L"0", L"-1")), ModbusWriteKind::kNone);
  // Coils are written with 5 (15 for several), holding registers with 6 (16 when configured so)
  // and 16 for several; the input tables and codes outside the tables are not written.
  const int functions[][3] = {
      // configured, single, several
      {1, 5, 15}, {5, 5, 15}, {15, 5, 15}, {3, 6, 16}, {6, 6, 16}, {16, 16, 16}, {23, 6, 16},
      {2, 0, 0},  {4, 0, 0},  {7, 0, 0},   {17, 0, 0}, {0, 0, 0},
  };
  for (const auto& f : functions) {
    EXPECT_EQ(ModbusSingleWriteFunction(f[0]), f[1]) << f[0];
    EXPECT_EQ(ModbusRegistersWriteFunction(f[0]), f[2]) << f[0];
  }
  EXPECT_EQ(ModbusSingleWord(0x12345), 0x2345);
  EXPECT_EQ(ModbusSingleWord(-1.5), 0xFFFF);
}

}  // namespace

namespace {

// Bytes of any shape: the stream and the decoder take what fits and drop the rest, never reading
// past what they were given.
TEST(ModbusTcpFrameTest, RandomStreamsAreCutAndDecodedWithinTheirBytes) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  ModbusTcpStream stream;
  std::vector<unsigned char> frame;
  int decoded = 0;
  for (int block = 0; block < 20000; ++block) {
    std::vector<unsigned char> bytes(1 + next() % 40);
    for (unsigned char& b : bytes) b = next();
    // Mostly plausible headers, so that frames get through to the decoder.
    if (bytes.size() >= 7 && next() % 2) {
      bytes[2] = bytes[3] = 0;
      bytes[4] = 0;
      bytes[5] = static_cast<unsigned char>(2 + next() % (bytes.size() - 5));
    }
    stream.Feed(bytes.data(), bytes.size());
    while (stream.Next(frame)) {
      ASSERT_LE(frame.size(), kModbusTcpMaxFrameBytes);
      ModbusTcpReply reply;
      if (!DecodeModbusTcpReply(frame.data(), frame.size(), reply)) continue;
      ++decoded;
      if (reply.data != nullptr) {
        ASSERT_GE(reply.data, frame.data());
        ASSERT_LE(reply.data + reply.dataBytes, frame.data() + frame.size());
      }
    }
    ASSERT_LE(stream.Buffered(), kModbusTcpMaxFrameBytes + 40);
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace
