#include "common/point/compact_point.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace {

// Every field of two entries, the time to the byte (its comparison skips the day of the week).
void ExpectSameEntry(const DataPointEntry& a, const DataPointEntry& b) {
  EXPECT_EQ(std::memcmp(&a.updateTime, &b.updateTime, sizeof(SystemTime)), 0);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.unit, b.unit);
  EXPECT_EQ(a.failCount, b.failCount);
  EXPECT_EQ(a.readWrite, b.readWrite);
  EXPECT_EQ(a.valueType, b.valueType);
  EXPECT_EQ(a.sourceType, b.sourceType);
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(a.GetParam(n), b.GetParam(n)) << "param" << n;
  EXPECT_EQ(a.valueText, b.valueText);
  EXPECT_EQ(std::memcmp(&a.value, &b.value, sizeof(double)), 0);
  EXPECT_EQ(a.limit1, b.limit1);
  EXPECT_EQ(a.limit2, b.limit2);
  EXPECT_EQ(a.limit3, b.limit3);
  EXPECT_EQ(a.limit4, b.limit4);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.groupFlag, b.groupFlag);
  EXPECT_EQ(a.extValue, b.extValue);
  EXPECT_EQ(a.extText1, b.extText1);
  EXPECT_EQ(a.extText2, b.extText2);
  EXPECT_EQ(a.extText3, b.extText3);
  EXPECT_EQ(a.storeCycle, b.storeCycle);
  EXPECT_EQ(a.opcClientIndex, b.opcClientIndex);
  EXPECT_EQ(a.rawWord, b.rawWord);
  EXPECT_EQ(a.pointEnd, b.pointEnd);
  EXPECT_EQ(a.lastInvokeId, b.lastInvokeId);
  EXPECT_EQ(a.lastAppTag, b.lastAppTag);
  EXPECT_EQ(a.enabled, b.enabled);
}

// Texts a record must give back exactly: CJK, above U+FFFF, a lone surrogate, values that are no
// code point at all, an embedded zero, and one long enough for a two-byte length.
std::vector<std::wstring> OddTexts() {
  std::wstring noCodePoints = L"x";
  noCodePoints += static_cast<wchar_t>(0x7FFFFFFF);
  noCodePoints += static_cast<wchar_t>(-1);
  noCodePoints += static_cast<wchar_t>(0x110000);
  noCodePoints += static_cast<wchar_t>(0x4000000);
  return {L"\u6CF5\u7AD9", L"\U00020000z", std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a", noCodePoints,
          std::wstring(L"a\0b", 3), std::wstring(300, L'q') + L"\u00e9"};
}

TEST(CompactPointTest, EveryFieldComesBackExactly) {
  std::vector<DataPointEntry> entries(3);
  // entries[0] stays fresh; entries[1] is a loaded row; entries[2] also carries run-time state.
  for (size_t i = 1; i < entries.size(); ++i) {
    DataPointEntry& e = entries[i];
    const std::vector<std::wstring> odd = OddTexts();
    e.id = 42;
    e.name = L"Pump_" + odd[i % odd.size()];
    e.description = odd[0];
    e.unit = odd[1];
    e.readWrite = 7;
    e.sourceType = L"modbus";
    for (int n = 0; n < 10; ++n) e.SetParam(odd[(n + i) % odd.size()] + std::to_wstring(n), n);
    e.limit1 = 1.5;
    e.limit3 = -2.25;
    e.extValue = -3;
    e.extText1 = odd[4];
    e.extText2 = odd[5];
    e.extText3 = odd[3];
    e.storeCycle = STORE_CYCLE_1HOUR;
  }
  DataPointEntry& state = entries[2];
  state.updateTime = platform::time::MakeSystemTime(2031, 5, 6, 7, 8, 9, 10);
  state.updateTime.wDayOfWeek = 6;  // not the day's own: kept as given
  state.failCount = 0;
  state.valueType = VT_R4;
  state.valueText = L"12.50";
  state.value = -0.0;
  state.limit2 = 3.0;
  state.limit4 = 4.0;
  state.status = -5;
  state.groupFlag = 9;
  state.opcClientIndex = 11;
  state.rawWord = 0xBEEF;
  state.pointEnd = false;
  state.lastInvokeId = 13;
  state.lastAppTag = 14;
  state.enabled = 0;

  // A plain row: its write flag and store cycle fit the record's header; another out of its range.
  DataPointEntry plain;
  plain.name = L"V1";
  plain.readWrite = 1;
  plain.storeCycle = STORE_CYCLE_1MIN;
  entries.push_back(plain);
  plain.storeCycle = static_cast<POINT_STORE_CYCLE>(300);
  plain.readWrite = -1;
  entries.push_back(plain);

  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const CompactPointRef record = CompactPoint::Make(entries[i]);
    EXPECT_EQ(record->StoreCycle(), entries[i].storeCycle);
    ExpectSameEntry(record->Expand(), entries[i]);
    // Expanding into a used entry leaves nothing of what it held.
    DataPointEntry reused = entries[2 - i % 3];
    record->ExpandInto(reused);
    ExpectSameEntry(reused, entries[i]);
    EXPECT_EQ(record->Kind(), entries[i].GetPointSourceType());
    EXPECT_EQ(record->WideName(), entries[i].name);
    EXPECT_EQ(record->WideText(CompactPoint::kParam4), entries[i].param4);
  }
  // Numbers as in a fresh entry take no room.
  EXPECT_LT(CompactPoint::Make(entries[1])->Size(), CompactPoint::Make(entries[2])->Size());
  EXPECT_LT(CompactPoint::Make(entries[3])->Size(), CompactPoint::Make(entries[4])->Size());
}

TEST(CompactPointTest, NamesAreStoredAsUtf8AndChangesMakeNewRecords) {
  DataPointEntry e;
  e.name = L"\u6CF5_1";
  e.sourceType = L"bacnet";
  e.param2 = L" AI ";
  const CompactPointRef record = CompactPoint::Make(e);
  EXPECT_EQ(record->Name(), platform::text::WideToUtf8(e.name));
  EXPECT_FALSE(record->AsciiName());

  const CompactPointRef trimmed = record->WithText(CompactPoint::kParam2, L"AI");
  const CompactPointRef moved = trimmed->WithText(CompactPoint::kSourceType, L"vpoint");
  const CompactPointRef indexed = moved->WithOpcClientIndex(3);
  DataPointEntry expected = e;
  EXPECT_EQ(record->Expand().param2, L" AI ");  // the original is untouched
  expected.param2 = L"AI";
  ExpectSameEntry(trimmed->Expand(), expected);
  EXPECT_EQ(trimmed->Kind(), POINTTYPE_BACNET);
  expected.sourceType = L"vpoint";
  ExpectSameEntry(moved->Expand(), expected);
  EXPECT_EQ(moved->Kind(), POINTTYPE_VPOINT);
  expected.opcClientIndex = 3;
  ExpectSameEntry(indexed->Expand(), expected);
  EXPECT_EQ(indexed->OpcClientIndex(), 3);
  // Back to the fresh index: the state takes no room again.
  EXPECT_EQ(indexed->WithOpcClientIndex(0)->Size(), moved->Size());
}

}  // namespace
