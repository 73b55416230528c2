// Type names, write texts, the error file and the archived forms of the OPC client objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/object_archive.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/support/test_env.h"

namespace {

struct Value {
  VARIANT v;
  Value() { VariantInit(&v); }
  ~Value() { VariantClear(&v); }
};

TEST(OpcDataTypeName, NamesWithArrayBit) {
  const struct {
    VARTYPE vt;
    const wchar_t* name;
  } cases[] = {
      {VT_I2, L"Short"},   {VT_I4, L"Long"},        {VT_R4, L"Float"},
      {VT_R8, L"Double"},  {VT_BSTR, L"String"},    {VT_BOOL, L"Boolean"},
      {VT_I1, L"Char"},    {VT_UI1, L"Byte"},       {VT_UI2, L"Word"},
      {VT_UI4, L"DWord"},  {VT_DATE, L"Native"},    {VT_ARRAY | VT_R4, L"Float Array"},
      {VT_ARRAY | VT_CY, L"Native Array"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOPCDataTypeName(c.vt), c.name) << c.vt;
}

TEST(OpcWriteText, ScalarConversions) {
  const struct {
    VARTYPE vt;
    const wchar_t* text;
    bool accepted;
    int64_t bits;  // expected bytes of the value (integers, booleans)
  } cases[] = {
      {VT_BOOL, L"256", true, 0},
      {VT_BOOL, L"1", true, static_cast<uint16_t>(VARIANT_TRUE)},
      {VT_BOOL, L"0", true, 0},
      {VT_I4, L"1.5", true, 1},
      {VT_I4, L"-7", true, static_cast<uint32_t>(-7)},
      {VT_UI4, L"4000000000", true, 4000000000u},
      {VT_I2, L"70000", true, static_cast<uint16_t>(70000 & 0xFFFF)},
      {VT_UI1, L"300", true, 44},
      {VT_I1, L"-1", true, 0xFF},
      {VT_DATE, L"45000", false, 0},
      {VT_EMPTY, L"1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vt << " " << platform::text::WideToUtf8(c.text));
    Value v;
    v.v.llVal = 0;
    ASSERT_EQ(TextToVariant(c.vt, c.text, v.v), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(v.v.vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(v.v.vt, c.vt);
    const std::size_t size = SafeArrayElementSize(c.vt);
    int64_t bits = 0;
    std::memcpy(&bits, &v.v.llVal, size);
    EXPECT_EQ(bits, c.bits);
  }
  Value real;
  ASSERT_TRUE(TextToVariant(VT_R8, L"2.25", real.v));
  EXPECT_EQ(real.v.dblVal, 2.25);
  Value text;
  ASSERT_TRUE(TextToVariant(VT_BSTR, L"run", text.v));
  EXPECT_EQ(std::wstring(text.v.bstrVal), L"run");
}

class OpcArrayWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    const SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
    m_current.v.vt = VT_ARRAY | VT_I2;
    m_current.v.parray = SafeArrayCreate(VT_I2, 2, bounds);
    const int16_t start[] = {5, 6, 7, 8};
    std::memcpy(m_current.v.parray->pvData, start, sizeof start);
  }
  std::vector<int16_t> Write(const std::wstring& text, bool expected = true) {
    Value out;
    EXPECT_EQ(TextToArrayVariant(m_current.v, text, out.v), expected);
    if (!expected) return {};
    const auto* p = static_cast<const int16_t*>(out.v.parray->pvData);
    return {p, p + 4};
  }
  Value m_current;
};

TEST_F(OpcArrayWrite, RowsAndPartialRows) {
  EXPECT_EQ(Write(L"[1, 2] [3, 4]"), (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(Write(L"[9]"), (std::vector<int16_t>{9, 6, 7, 8}));
  EXPECT_EQ(Write(L"[9] [10]"), (std::vector<int16_t>{9, 6, 10, 8}));
  EXPECT_EQ(Write(L"1, 2, 3"), (std::vector<int16_t>{1, 2, 3, 8}));
  EXPECT_EQ(Write(L"[, 2] [3, ]"), (std::vector<int16_t>{5, 2, 3, 8}));
  EXPECT_EQ(Write(L"[1, 2], [3, 4]"), (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(Write(L"[1.9, -2]"), (std::vector<int16_t>{1, -2, 7, 8}));
}

TEST_F(OpcArrayWrite, RefusedWrites) {
  // One element longer than 259 characters (the text is cut at 257 first, so it must start early).
  Write(L"[" + std::wstring(200, L'1') + L"]", true);
  Value scalar;
  scalar.v.vt = VT_I4;
  Value out;
  EXPECT_FALSE(TextToArrayVariant(scalar.v, L"[1]", out.v));
  EXPECT_FALSE(TextToWriteValue(VT_ARRAY | VT_I2, scalar.v, L"[1]", out.v));
  EXPECT_TRUE(TextToWriteValue(VT_ARRAY | VT_I2, m_current.v, L"[1]", out.v));
}

TEST(OpcErrorLog, AppendsTimedLineToTheDayFile) {
  const auto folder = testenv::ScratchDir("opc_err_log");
  platform::files::SetProgramFolderForTesting(folder.string());
  platform::time::FakeClock clock(platform::time::MakeSystemTime(2026, 3, 4, 5, 6, 7));
  platform::time::SetClock(&clock);
  platform::console::SetEnabled(false);
  WriteOPCErrLog(L"ERROR: OPCServer Can't read 温度(0x1)\r\n");
  WriteOPCErrLog(L"second\r\n");
  platform::console::SetEnabled(true);
  platform::time::SetClock(nullptr);
  platform::files::SetProgramFolderForTesting("");
  std::string bytes;
  ASSERT_TRUE(platform::files::ReadWholeFile((folder / "log" / "core_err_2026_03_04.log").string(), bytes));
  EXPECT_EQ(platform::text::Cp936ToWide(bytes),
            L"05:06:07::ERROR: OPCServer Can't read 温度(0x1)\r\n05:06:07::second\r\n");
}

// ---- archives --------------------------------------------------------------------------------------

CKItem* NewItem(CKGroup* group, const std::wstring& id, VARTYPE vt) {
  auto* item = new CKItem(group);
  item->m_itemId = id;
  item->m_accessPath = id == L"b" ? L"path" : L"";
  item->m_active = 1;
  item->m_dataType = vt;
  item->m_accessRights = 3;
  return item;
}

TEST(OpcArchive, ServerRoundTrip) {
  CObjectArchive store;
  {
    CKServer server(L"Vendor.Server.1", L"host-α");
    server.m_flags = 6;
    auto* group = new CKGroup(&server);
    group->m_name = L"zaftopc";
    group->m_updateRate = 250;
    group->m_deadband = 0.5f;
    group->m_timeBias = -60;
    group->m_updateMode = 1;
    group->m_forceRemove = 1;
    server.AddGroup(group, false);  // not connected: linked only
    CKItem* items[] = {NewItem(group, L"a", VT_R4), NewItem(group, L"b", VT_BSTR)};
    group->AddItems(items, 2, false);
    server.Serialize(store);
  }
  CObjectArchive load(store.Bytes());
  CKServer copy(L"", L"");
  copy.Serialize(load);
  ASSERT_EQ(load.GetError(), CObjectArchive::Error::kNone);
  EXPECT_EQ(copy.m_progId, L"Vendor.Server.1");
  EXPECT_EQ(copy.m_host, L"host-α");
  EXPECT_EQ(copy.m_flags, 6u);
  ASSERT_EQ(copy.GroupCount(), 1);
  const CKGroup* group = copy.FirstGroup();
  EXPECT_EQ(group->m_name, L"zaftopc");
  EXPECT_EQ(group->m_updateRate, 250u);
  EXPECT_EQ(group->m_deadband, 0.5f);
  EXPECT_EQ(group->m_timeBias, -60);
  EXPECT_EQ(group->m_updateMode, 1u);
  EXPECT_EQ(group->m_forceRemove, 1u);
  ASSERT_EQ(group->ItemCount(), 2);
  // Stored from the head ("b" was linked last), loaded by pushing at the head again.
  const CKItem* first = group->FirstItem();
  EXPECT_EQ(first->m_itemId, L"a");
  EXPECT_EQ(first->m_dataType, VT_R4);
  EXPECT_EQ(first->m_next->m_itemId, L"b");
  EXPECT_EQ(first->m_next->m_accessPath, L"path");
  EXPECT_EQ(first->m_next->m_accessRights, 3u);
  EXPECT_EQ(first->m_group, group);
}

TEST(OpcArchive, BadSchemaLoadsNothing) {
  CObjectArchive store;
  {
    CKServer server(L"P", L"");
    auto* group = new CKGroup(&server);
    server.AddGroup(group, false);
    CKItem* item = NewItem(group, L"a", VT_I4);
    group->AddItems(&item, 1, false);
    server.Serialize(store);
  }
  // The item record is the last: schema 4, empty path 4, id "a" 4 + 2, active 4, type 2, rights 4,
  // reserved 4 bytes.
  std::string bytes = store.Bytes();
  const std::size_t itemRecord = bytes.size() - (4 + 4 + 6 + 4 + 2 + 4 + 4);
  ASSERT_EQ(bytes[itemRecord], 1);
  bytes[itemRecord] = 2;
  CObjectArchive load(bytes);
  CKServer copy(L"before", L"");
  copy.Serialize(load);
  EXPECT_EQ(load.GetError(), CObjectArchive::Error::kBadSchema);
  EXPECT_EQ(copy.GroupCount(), 0);
  EXPECT_EQ(copy.m_progId, L"before");

  CObjectArchive truncated(store.Bytes().substr(0, store.Bytes().size() - 3));
  copy.Serialize(truncated);
  EXPECT_EQ(truncated.GetError(), CObjectArchive::Error::kEndOfFile);
  EXPECT_EQ(copy.GroupCount(), 0);

  CObjectArchive wrongServer(std::string("\x02\x00\x00\x00", 4));
  copy.Serialize(wrongServer);
  EXPECT_EQ(wrongServer.GetError(), CObjectArchive::Error::kBadSchema);
}

TEST(OpcArchive, ReadsNarrowAndLongStrings) {
  // MFC's narrow form (no Unicode marker) and a word-length Unicode text.
  std::string bytes("\x03" "abc", 4);
  CObjectArchive narrow(bytes);
  EXPECT_EQ(narrow.ReadString(), L"abc");
  CObjectArchive store;
  const std::wstring longText(300, L'x');
  store.WriteString(longText);
  CObjectArchive load(store.Bytes());
  EXPECT_EQ(load.ReadString(), longText);
  EXPECT_EQ(load.GetError(), CObjectArchive::Error::kNone);
  CObjectArchive lying(std::string("\xFF\xFE\xFF\xFF\x10\x00", 6));  // 16 characters promised, none there
  EXPECT_EQ(lying.ReadString(), L"");
  EXPECT_EQ(lying.GetError(), CObjectArchive::Error::kEndOfFile);
}

}  // namespace
