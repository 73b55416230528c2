#include "common/s7/s7_address.h"

#include <gtest/gtest.h>

#include <string>

using namespace s7address;

namespace {

// Entry values that no parse produces, so a kept output is visible.
constexpr int kEntryDb = 77;
constexpr int kEntryByte = 55;
constexpr int kEntryBit = 6;
constexpr int kEntryArea = 0x99;

struct Parsed {
  int db = kEntryDb;
  int byte = kEntryByte;
  int bit = kEntryBit;
  int area = kEntryArea;
  VARENUM type = VT_EMPTY;
};

Parsed Parse(const std::wstring& address, VARENUM defaultType) {
  Parsed p;
  p.type = GetPointDBPos(address, p.db, p.byte, p.bit, p.area, defaultType);
  return p;
}

struct Case {
  const wchar_t* address;
  VARENUM defaultType;
  VARENUM type;
  int area;
  int db;
  int byte;
  int bit;
};

TEST(S7AddressGrammar, ParsesEveryForm) {
  const Case cases[] = {
      // data-block form: the default type is ignored
      {L"DB10,REAL4", VT_EMPTY, VT_R4, 0x84, 10, 4, kEntryBit},
      {L"DB3,X12.5", VT_R8, VT_BOOL, 0x84, 3, 12, 5},
      {L"DB2,UDINT8", VT_EMPTY, VT_UI4, 0x84, 2, 8, kEntryBit},
      {L"DB2,DWORD8", VT_EMPTY, VT_UI4, 0x84, 2, 8, kEntryBit},
      {L"DB4,INT6", VT_EMPTY, VT_INT, 0x84, 4, 6, kEntryBit},
      {L"DB4,DINT6", VT_EMPTY, VT_I4, 0x84, 4, 6, kEntryBit},
      {L"DB4,SINT1", VT_EMPTY, VT_I1, 0x84, 4, 1, kEntryBit},
      {L"DB4,UINT2", VT_EMPTY, VT_UINT, 0x84, 4, 2, kEntryBit},
      {L"DB4,USINT3", VT_EMPTY, VT_UI1, 0x84, 4, 3, kEntryBit},
      {L"DB4,BYTE3", VT_EMPTY, VT_UI1, 0x84, 4, 3, kEntryBit},
      {L"DB4,WORD2", VT_EMPTY, VT_UI2, 0x84, 4, 2, kEntryBit},
      {L"DB,INT4", VT_EMPTY, VT_INT, 0x84, 0, 4, kEntryBit},
      // no dot after X: byte and bit keep their entry values
      {L"DB1,X7", VT_EMPTY, VT_BOOL, 0x84, 1, kEntryByte, kEntryBit},
      // no keyword: VT_INT, DB and byte kept
      {L"DB5", VT_R4, VT_INT, 0x84, kEntryDb, kEntryByte, kEntryBit},
      {L"DB5,LREAL0", VT_R4, VT_INT, 0x84, kEntryDb, kEntryByte, kEntryBit},
      // area forms with the type from the size letter
      {L"VW100", VT_NULL, VT_UI2, 0x84, 1, 100, 0},
      {L"VD4", VT_NULL, VT_R4, 0x84, 1, 4, 0},
      {L"VB7", VT_NULL, VT_UI1, 0x84, 1, 7, 0},
      {L"M10.2", VT_NULL, VT_BOOL, 0x83, 0, 10, 2},
      {L"F1.1", VT_NULL, VT_BOOL, 0x83, 0, 1, 1},
      {L"I0.3", VT_NULL, VT_BOOL, 0x81, 0, 0, 3},
      {L"EB2", VT_NULL, VT_UI1, 0x81, 0, 2, 0},
      {L"QW4", VT_NULL, VT_UI2, 0x82, 0, 4, 0},
      {L"SMB28", VT_NULL, VT_UI1, 0x05, 0, 28, 0},
      {L"SM0.1", VT_NULL, VT_BOOL, 0x05, 0, 0, 1},
      {L"SFW2", VT_NULL, VT_UI2, 0x05, 0, 2, 0},
      {L"S3.4", VT_NULL, VT_BOOL, 0x86, 0, 3, 4},
      {L"AIW0", VT_NULL, VT_UI2, 0x06, 0, 0, 0},
      {L"AEW6", VT_NULL, VT_UI2, 0x06, 0, 6, 0},
      {L"AQW2", VT_NULL, VT_UI2, 0x07, 0, 2, 0},
      {L"AAW4", VT_NULL, VT_UI2, 0x07, 0, 4, 0},
      {L"PIW256", VT_NULL, VT_UI2, 0x80, 0, 256, 0},
      {L"PEB1", VT_NULL, VT_UI1, 0x80, 0, 1, 0},
      {L"T37", VT_NULL, VT_UI2, 0x1F, 0, 37, 0},
      {L"C5", VT_NULL, VT_UI2, 0x1E, 0, 5, 0},
      {L"Z10", VT_NULL, VT_UI2, 0x1E, 0, 10, 0},
      // the configured type wins over the size letter; an empty param2 gives VT_EMPTY everywhere
      {L"VW100", VT_R4, VT_R4, 0x84, 1, 100, 0},
      {L"T37", VT_I4, VT_I4, 0x1F, 0, 37, 0},
      {L"M10.2", VT_EMPTY, VT_EMPTY, 0x83, 0, 10, 2},
      {L"SMB28", VT_EMPTY, VT_EMPTY, 0x05, 0, 28, 0},
      // bit form without a dot: nothing set
      {L"V100", VT_NULL, VT_BOOL, 0x84, 1, kEntryByte, 0},
      // not recognised: default (VT_INT for VT_NULL), area 0x84, bit 0, DB and byte kept
      {L"A0.0", VT_NULL, VT_INT, 0x84, kEntryDb, kEntryByte, 0},
      {L"PQW0", VT_NULL, VT_INT, 0x84, kEntryDb, kEntryByte, 0},
      {L"PQW0", VT_UI2, VT_UI2, 0x84, kEntryDb, kEntryByte, 0},
      {L"db10,real4", VT_NULL, VT_INT, 0x84, kEntryDb, kEntryByte, 0},
      {L"db10,real4", VT_R4, VT_R4, 0x84, kEntryDb, kEntryByte, 0},
      {L"mw4", VT_NULL, VT_INT, 0x84, kEntryDb, kEntryByte, 0},
      {L"", VT_NULL, VT_INT, 0x84, kEntryDb, kEntryByte, 0},
      // numbers read like _wtoi
      {L"DB 7,REAL-2", VT_EMPTY, VT_R4, 0x84, 7, -2, kEntryBit},
      {L"DB12a,INT", VT_EMPTY, VT_INT, 0x84, 12, 0, kEntryBit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address, c.address + std::wcslen(c.address)) + " default " +
                 std::to_string(c.defaultType));
    const Parsed p = Parse(c.address, c.defaultType);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.area, c.area);
    EXPECT_EQ(p.db, c.db);
    EXPECT_EQ(p.byte, c.byte);
    EXPECT_EQ(p.bit, c.bit);
  }
}

TEST(S7AddressGrammar, SizeReadersLookAfterTheirPrefix) {
  int byte = 9, bit = 9;
  EXPECT_EQ(GetPointPos_200(L"VW12", byte, bit, VT_NULL), VT_UI2);
  EXPECT_EQ(byte, 12);
  EXPECT_EQ(bit, 9);
  EXPECT_EQ(GetPointPos_200_(L"SM3.7", byte, bit, VT_NULL), VT_BOOL);
  EXPECT_EQ(byte, 3);
  EXPECT_EQ(bit, 7);
  // The two-letter reader takes the third character as the size letter.
  EXPECT_EQ(GetPointPos_200_(L"AIW8", byte, bit, VT_I4), VT_I4);
  EXPECT_EQ(byte, 8);
}

TEST(S7AddressNormalize, UpperCasesDataBlockParts) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"db1,real4", L"DB1,REAL4"}, {L"Db1,X0.1", L"DB1,X0.1"},  {L"dB2,Int6", L"DB2,INT6"},
      {L"DB1,REAL4", L"DB1,REAL4"}, {L"M10,real", L"M10,real"},  {L"db3,word2", L"db3,word2"},
      {L"VW100", L"VW100"},         {L"DB1,x0.1", L"DB1,X0.1"},  {L"", L""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NormalizeS7Address(in), out) << std::string(in, in + std::wcslen(in));
  }
}

TEST(S7AddressPlcList, MatchesAllThreeFields) {
  const std::vector<S7PlcEntry> list = {{L"192.168.0.1", 0, 2}, {L"192.168.0.2", 0, 1}};
  EXPECT_TRUE(IsExistPLC(list, {L"192.168.0.1", 0, 2}));
  EXPECT_FALSE(IsExistPLC(list, {L"192.168.0.1", 0, 1}));
  EXPECT_FALSE(IsExistPLC(list, {L"192.168.0.1", 1, 2}));
  EXPECT_FALSE(IsExistPLC(list, {L"192.168.0.3", 0, 2}));
  EXPECT_FALSE(IsExistPLC({}, {L"192.168.0.1", 0, 2}));
}

}  // namespace
