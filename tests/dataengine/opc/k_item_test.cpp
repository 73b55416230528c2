// Items and callback sinks of the OPC client without a server: value and quality texts, the
// OPC DA 2.0 callbacks, and OPC DA 1.0 streams built byte by byte from the published layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dataengine/sources/opc/client_handle_map.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace {

// A VARIANT that clears itself.
struct Value {
  VARIANT v;
  Value() { VariantInit(&v); }
  ~Value() { VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

Value* MakeArray(VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds, const void* data, std::size_t bytes) {
  auto* value = new Value;
  value->v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  value->v.parray = SafeArrayCreate(vt, static_cast<uint32_t>(bounds.size()), bounds.data());
  std::memcpy(value->v.parray->pvData, data, bytes);
  return value;
}

// A scalar of type vt: real for the floating types and dates, else the value's bytes as stored in
// the union.
void SetScalar(VARIANT& v, VARTYPE vt, int64_t bits, double real) {
  v.vt = vt;
  if (vt == VT_R4) {
    v.fltVal = static_cast<float>(real);
  } else if (vt == VT_R8 || vt == VT_DATE) {
    v.dblVal = real;
  } else {
    v.llVal = bits;
  }
}

// An item that is "added" and holds value.
std::unique_ptr<CKItem> AddedItem(const VARIANT& value, uint16_t quality = OPC_QUALITY_GOOD) {
  auto item = std::make_unique<CKItem>(nullptr);
  item->m_added = 1;
  item->SetValue(value, quality);
  return item;
}

std::wstring TextOf(const VARIANT& value) {
  std::wstring text;
  AddedItem(value)->GetValueText(text);
  return text;
}

class OpcItemTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::console::SetEnabled(false); }
  void TearDown() override { platform::console::SetEnabled(true); }
};

TEST_F(OpcItemTest, ScalarValueTexts) {
  struct Case {
    VARTYPE vt;
    int64_t bits;  // the value's bytes as stored in the union
    double real;
    const wchar_t* text;
  };
  const Case cases[] = {
      {VT_I2, static_cast<uint16_t>(-5), 0, L"-5"},
      {VT_I4, static_cast<uint32_t>(-70000), 0, L"-70000"},
      {VT_I1, static_cast<uint8_t>(-3), 0, L"-3"},
      {VT_UI1, 200, 0, L"200"},
      {VT_UI2, 65535, 0, L"65535"},
      {VT_UI4, 4000000000u, 0, L"4000000000"},
      {VT_BOOL, static_cast<uint16_t>(VARIANT_TRUE), 0, L"1"},
      {VT_BOOL, 0, 0, L"0"},
      {VT_R4, 0, 1.5, L"1.500000"},
      {VT_R8, 0, 0.1, L"0.1"},
      // Doubles read back exactly: integers as integers, others in their shortest exact form.
      {VT_R8, 0, 1234567.0, L"1234567"},
      {VT_R8, 0, 12345678.9, L"12345678.9"},
      {VT_R8, 0, 2000000.0, L"2000000"},
      {VT_R8, 0, -0.000123456789012, L"-0.000123456789012"},
      {VT_R8, 0, 1e300, L"1e+300"},
      {VT_DATE, 0, 45000.5, L""},
      {VT_EMPTY, 0, 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value value;
    SetScalar(value.v, c.vt, c.bits, c.real);
    EXPECT_EQ(TextOf(value.v), c.text);
  }
  Value text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(L"run");
  EXPECT_EQ(TextOf(text.v), L"run");
}

TEST_F(OpcItemTest, ArrayValueTexts) {
  const int16_t square[] = {1, 2, 3, 4};
  std::unique_ptr<Value> twoByTwo(MakeArray(VT_I2, {{2, 0}, {2, 0}}, square, sizeof square));
  EXPECT_EQ(TextOf(twoByTwo->v), L"[ 1, 2 ] [ 3, 4 ]");

  const int16_t six[] = {1, 2, 3, 4, 5, 6};
  std::unique_ptr<Value> twoByThree(MakeArray(VT_I2, {{2, 0}, {3, 0}}, six, sizeof six));
  EXPECT_EQ(TextOf(twoByThree->v), L"[ 1, 2, 3 ] [ 4, 5, 6 ]");

  const uint8_t bytes[] = {1, 255};
  std::unique_ptr<Value> row(MakeArray(VT_UI1, {{2, 0}}, bytes, sizeof bytes));
  EXPECT_EQ(TextOf(row->v), L"[ 1, 255 ]");

  const float reals[] = {0.5f, -2.0f};
  std::unique_ptr<Value> floats(MakeArray(VT_R4, {{2, 1}}, reals, sizeof reals));
  EXPECT_EQ(TextOf(floats->v), L"[ 0.500000, -2.000000 ]");

  const uint32_t big[] = {4000000000u};
  std::unique_ptr<Value> dwords(MakeArray(VT_UI4, {{1, 0}}, big, sizeof big));
  EXPECT_EQ(TextOf(dwords->v), L"[ 4000000000 ]");

  const int16_t flags[] = {-1, 0};
  std::unique_ptr<Value> bools(MakeArray(VT_BOOL, {{2, 0}}, flags, sizeof flags));
  EXPECT_EQ(TextOf(bools->v), L"");

  // An array variant without its array.
  CKItem item(nullptr);
  item.m_added = 1;
  {
    Project::Tools::ScopedLock guard(item.Lock());
    item.m_value.vt = VT_ARRAY | VT_I4;
    item.m_value.parray = nullptr;
  }
  std::wstring text;
  item.GetValueText(text);
  EXPECT_EQ(text, L"???");
}

// The number the engine takes without the text is, bit for bit, what the text reads as; types
// whose text is not a plain number say so.
TEST_F(OpcItemTest, ValueStateNumbersAreTheTextsNumbers) {
  struct Case {
    VARTYPE vt;
    int64_t bits;
    double real;
    bool hasNumber;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {VT_I2, static_cast<uint16_t>(-5), 0, true},
      {VT_I4, static_cast<uint32_t>(-70000), 0, true},
      {VT_I1, static_cast<uint8_t>(-3), 0, true},
      {VT_UI1, 200, 0, true},
      {VT_UI2, 65535, 0, true},
      {VT_UI4, 4000000000u, 0, true},
      {VT_BOOL, static_cast<uint16_t>(VARIANT_TRUE), 0, true},
      {VT_BOOL, 0, 0, true},
      // "%f" rounds to six decimals.
      {VT_R4, 0, 0.1, true},
      {VT_R4, 0, 1e-7, true},
      {VT_R4, 0, -2.5e-6, true},
      {VT_R4, 0, 3.0e38, true},
      {VT_R4, 0, inf, false},
      {VT_R8, 0, 0.1 + 0.2, true},
      {VT_R8, 0, -0.0, true},  // prints as "0"
      {VT_R8, 0, 8.9e18, true},
      {VT_R8, 0, 1e19, true},
      {VT_R8, 0, -1.7976931348623157e308, true},
      {VT_R8, 0, 4.9e-324, false},
      {VT_R8, 0, std::numeric_limits<double>::quiet_NaN(), false},
      {VT_DATE, 0, 45000.5, false},
      {VT_EMPTY, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vt << " " << c.real);
    Value value;
    SetScalar(value.v, c.vt, c.bits, c.real);
    const std::unique_ptr<CKItem> item = AddedItem(value.v);
    const CKItem::ValueState state = item->ReadValueState();
    EXPECT_TRUE(state.added);
    EXPECT_EQ(state.type, c.vt);
    ASSERT_EQ(state.hasNumber, c.hasNumber);
    if (!c.hasNumber) continue;
    std::wstring text;
    item->GetValueText(text);
    const double read = platform::text::WideToDouble(text);
    EXPECT_EQ(std::signbit(state.number), std::signbit(read));
    EXPECT_EQ(state.number, read) << platform::text::WideToUtf8(text);
  }
  Value text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(L"12");
  EXPECT_FALSE(AddedItem(text.v)->ReadValueState().hasNumber);
  CKItem notAdded(nullptr);
  notAdded.m_dataType = VT_R8;
  const CKItem::ValueState none = notAdded.ReadValueState();
  EXPECT_FALSE(none.added);
  EXPECT_FALSE(none.hasNumber);
  EXPECT_EQ(none.type, VT_R8);
}

TEST_F(OpcItemTest, QualityTextsAndItemsNotAdded) {
  const struct {
    uint16_t quality;
    const wchar_t* text;
  } cases[] = {
      {0xC0, L"Good: Non-specific"}, {0xC3, L"Good: Non-specific"}, {0xD8, L"Good: Local Override"},
      {0x14, L"Bad: Last Know Value"}, {0x1C, L"Bad: Out of Service"}, {0x58, L"UnCertain: Sub-Normal"},
      {0x56, L"UnCertain: Engineering Units Exceeded"}, {0xE4, L""}, {0x48, L""},
  };
  Value value;
  value.v.vt = VT_I4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    EXPECT_EQ(AddedItem(value.v, c.quality)->GetQualityText(), c.text);
  }
  CKItem fresh(nullptr);
  EXPECT_EQ(fresh.m_quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(fresh.GetQualityText(), L"");
  value.v.lVal = 7;
  fresh.SetValue(value.v, OPC_QUALITY_GOOD);
  std::wstring text;
  fresh.GetValueText(text);
  EXPECT_EQ(text, L"");
}

TEST_F(OpcItemTest, SetValueFormsKeepOrTakeTheTime) {
  CKItem item(nullptr);
  const FILETIME created = item.m_timeStamp;
  Value value;
  value.v.vt = VT_I4;
  value.v.lVal = 1;
  item.SetValue(value.v, OPC_QUALITY_GOOD);
  EXPECT_EQ(item.m_hasTime, 0);
  EXPECT_EQ(FileTimeToUInt64(item.m_timeStamp), FileTimeToUInt64(created));
  const FILETIME stamp = FileTimeFromUInt64(133000000000000000ULL);
  item.SetValue(value.v, 0xD8, stamp);
  EXPECT_EQ(item.m_hasTime, 1);
  EXPECT_EQ(FileTimeToUInt64(item.m_timeStamp), 133000000000000000ULL);
  EXPECT_EQ(item.m_quality, 0xD8);
  EXPECT_EQ(item.m_updateCount, 2u);
  EXPECT_EQ(item.m_received, 1);
  item.SetValue(value.v, OPC_QUALITY_GOOD);
  EXPECT_EQ(item.m_hasTime, 0);
  EXPECT_EQ(FileTimeToUInt64(item.m_timeStamp), 133000000000000000ULL);
}

// ---- OPC DA 2.0 callbacks ----------------------------------------------------------------------

class DataSinkTest : public OpcItemTest {
 protected:
  void SetUp() override {
    OpcItemTest::SetUp();
    m_items = std::make_shared<CClientHandleMap>();
    for (int i = 0; i < 3; ++i) {
      m_item[i] = std::make_unique<CKItem>(nullptr);
      m_item[i]->m_itemId = L"item" + std::to_wstring(i);
      m_item[i]->m_active = 1;
      m_item[i]->m_added = 1;
      m_handle[i] = m_items->Add(m_item[i].get());
    }
    m_sink = new IKDataSink20(m_items);
    m_sink->AddRef();
    for (auto& v : m_values) {
      v.vt = VT_I4;
      v.lVal = 42;
    }
  }
  void TearDown() override {
    m_sink->Release();
    OpcItemTest::TearDown();
  }

  HRESULT Change(uint32_t trans, OPCHANDLE group, std::vector<HRESULT> errors, bool read = false) {
    std::vector<uint16_t> qualities(errors.size(), OPC_QUALITY_GOOD);
    std::vector<FILETIME> times(errors.size(), FileTimeFromUInt64(1));
    auto call = read ? &IKDataSink20::OnReadComplete : &IKDataSink20::OnDataChange;
    return (m_sink->*call)(trans, group, S_OK, S_OK, static_cast<uint32_t>(errors.size()), m_handle, m_values,
                           qualities.data(), times.data(), errors.data());
  }

  std::shared_ptr<CClientHandleMap> m_items;
  std::unique_ptr<CKItem> m_item[3];
  OPCHANDLE m_handle[3] = {};
  VARIANT m_values[3];
  IKDataSink20* m_sink = nullptr;
};

TEST_F(DataSinkTest, RefusesBadArgumentsAndUnknownInterfaces) {
  EXPECT_EQ(Change(0, 0, {S_OK}), E_INVALIDARG);
  EXPECT_EQ(m_item[0]->m_updateCount, 0u);
  EXPECT_EQ(m_sink->OnDataChange(0, 1, S_OK, S_OK, 0, m_handle, m_values, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_sink->OnWriteComplete(0, 0, S_OK, 1, m_handle, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_sink->QueryInterface(IID_IOPCDataCallback, nullptr), E_INVALIDARG);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_sink->QueryInterface(IID_IAdviseSink, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(m_sink->QueryInterface(IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
}

TEST_F(DataSinkTest, FailedItemsGoToTheBadSetWhileErrorsAreNotReported) {
  const auto before = m_sink->LastCallback();
  EXPECT_EQ(Change(0, 7, {E_FAIL, E_FAIL, E_FAIL}), S_OK);
  EXPECT_FALSE(m_sink->m_dataArrived);
  EXPECT_EQ(m_sink->LastCallback().GetDate(), before.GetDate());
  std::vector<CKItem*> bad;
  ASSERT_TRUE(m_sink->TakeBadItems(bad));
  EXPECT_EQ(bad.size(), 3u);
  // The hand-over counts as the recorded failure: later takes answer true and leave the array alone.
  Change(0, 7, {E_FAIL, S_OK, S_OK});
  bad = {nullptr};
  EXPECT_TRUE(m_sink->TakeBadItems(bad));
  EXPECT_EQ(bad, std::vector<CKItem*>{nullptr});
  EXPECT_TRUE(m_sink->m_dataArrived);
  EXPECT_EQ(m_item[1]->m_updateCount, 1u);
}

TEST_F(DataSinkTest, FirstFailureOfAReadAnswerIsRecordedOnce) {
  m_sink->m_reportItemErrors = true;
  Change(5, 7, {S_OK, E_FAIL, E_FAIL});
  EXPECT_EQ(m_item[0]->m_updateCount, 1u);
  EXPECT_EQ(m_item[1]->m_active, 0);
  EXPECT_EQ(m_item[2]->m_active, 1);  // only printed
  Change(6, 7, {E_FAIL, S_OK, S_OK});
  EXPECT_EQ(m_item[0]->m_active, 1);
  std::vector<CKItem*> failed;
  ASSERT_TRUE(m_sink->TakeReadFailedItems(failed));
  EXPECT_EQ(failed, std::vector<CKItem*>{m_item[1].get()});
  EXPECT_FALSE(m_sink->TakeReadFailedItems(failed));
  EXPECT_TRUE(failed.empty());
  std::vector<CKItem*> bad;
  EXPECT_TRUE(m_sink->TakeBadItems(bad));  // failure recorded
  EXPECT_TRUE(bad.empty());
}

TEST_F(DataSinkTest, UnknownHandlesAreBadHandlesNotPointers) {
  m_handle[1] = 0xDEADBEEF;
  EXPECT_EQ(Change(0, 7, {S_OK, S_OK, S_OK}), S_OK);
  EXPECT_EQ(m_item[0]->m_updateCount, 1u);
  EXPECT_EQ(m_item[2]->m_updateCount, 1u);
  // A removed item is no longer reachable.
  m_items->Remove(m_handle[2]);
  Change(0, 7, {S_OK, S_OK, S_OK});
  EXPECT_EQ(m_item[2]->m_updateCount, 1u);
}

TEST_F(DataSinkTest, ReadCompletionStoresFailedItemsToo) {
  const auto before = m_sink->LastCallback();
  m_values[1].vt = VT_EMPTY;
  EXPECT_EQ(Change(9, 7, {S_OK, OPC_E_BADRIGHTS, S_OK}, true), S_OK);
  for (auto& item : m_item) EXPECT_EQ(item->m_updateCount, 1u);
  EXPECT_EQ(m_item[1]->m_value.vt, VT_EMPTY);
  EXPECT_FALSE(m_sink->m_dataArrived);
  EXPECT_GE(m_sink->LastCallback().GetDate(), before.GetDate());
}

TEST_F(DataSinkTest, WriteCompletionsAreTakenOnce) {
  HRESULT errors[] = {S_OK, E_FAIL, S_OK};
  EXPECT_EQ(m_sink->OnWriteComplete(3, 7, S_OK, 3, m_handle, errors), S_OK);
  std::vector<CKItem*> done;
  ASSERT_TRUE(m_sink->TakeWriteCompletedItems(done));
  EXPECT_EQ(done.size(), 2u);
  EXPECT_FALSE(m_sink->TakeWriteCompletedItems(done));
  EXPECT_EQ(m_sink->OnCancelComplete(3, 7), S_OK);
}

// ---- OPC DA 1.0 streams ------------------------------------------------------------------------

// Little-endian bytes of a stream, written field by field.
class StreamBytes {
 public:
  StreamBytes& U16(uint16_t v) {
    m_bytes.push_back(static_cast<char>(v & 0xFF));
    m_bytes.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  StreamBytes& U32(uint32_t v) { return U16(static_cast<uint16_t>(v & 0xFFFF)).U16(static_cast<uint16_t>(v >> 16)); }
  StreamBytes& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  // The 20-byte stream header: total size, item count, group handle 1, two reserved words.
  StreamBytes& Header(uint32_t total, uint32_t count) { return U32(total).U32(count).U32(1).U32(0).U32(0); }
  // An item header: client handle, value offset, quality, reserved word (a time stream's headers
  // go on with the time stamp).
  StreamBytes& Item(uint32_t handle, uint32_t offset, uint16_t quality) {
    return U32(handle).U32(offset).U16(quality).U16(0);
  }
  // A 16-byte VARIANT: type, three reserved words, 8 value bytes.
  StreamBytes& Variant(uint16_t vt, uint64_t valueBytes) { return U16(vt).U16(0).U16(0).U16(0).U64(valueBytes); }
  std::size_t Size() const { return m_bytes.size(); }
  std::string& Bytes() { return m_bytes; }

 private:
  std::string m_bytes;
};

class AdviseSinkTest : public OpcItemTest {
 protected:
  void SetUp() override {
    OpcItemTest::SetUp();
    Fresh();
  }
  void TearDown() override {
    m_sink->Release();
    OpcItemTest::TearDown();
  }

  // New items and a new sink, for each case of a table.
  void Fresh() {
    if (m_sink) m_sink->Release();
    m_items = std::make_shared<CClientHandleMap>();
    for (int i = 0; i < 4; ++i) {
      m_item[i] = std::make_unique<CKItem>(nullptr);
      m_item[i]->m_added = 1;
      m_handle[i] = m_items->Add(m_item[i].get());
    }
    m_sink = new CKAdviseSink(m_items);
    m_sink->AddRef();
  }

  void Deliver(const std::string& bytes, CLIPFORMAT format, uint32_t tymed = TYMED_HGLOBAL) {
    STGMEDIUM medium;
    medium.tymed = tymed;
    medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!bytes.empty()) std::memcpy(GlobalLock(medium.hGlobal), bytes.data(), bytes.size());
    FORMATETC etc{format, nullptr, DVASPECT_CONTENT, -1, tymed};
    m_sink->OnDataChange(&etc, &medium);
    GlobalFree(medium.hGlobal);
  }

  std::wstring Text(int i) {
    std::wstring text;
    m_item[i]->GetValueText(text);
    return text;
  }

  // A time stream: item 0 VT_I4 123 (quality 0xC0), item 1 VT_BSTR "hi" (0xD8), item 2 a 2x2
  // VT_I2 array, item 3 VT_BSTR with count 0.
  std::string TimeStream(uint32_t declaredCount = 4) {
    constexpr uint32_t kHeaders = 20 + 4 * 20;
    const uint32_t v0 = kHeaders;
    const uint32_t v1 = v0 + 16;
    const uint32_t v2 = v1 + 16 + 4 + 6;
    const uint32_t v3 = v2 + 16 + 24 + 8 + 8;
    const uint32_t total = v3 + 16 + 4;
    StreamBytes s;
    s.Header(total, declaredCount);
    const uint32_t offsets[] = {v0, v1, v2, v3};
    const uint16_t qualities[] = {0xC0, 0xD8, 0xC0, 0xC0};
    for (int i = 0; i < 4; ++i) s.Item(m_handle[i], offsets[i], qualities[i]).U64(kStamp + i);
    s.Variant(VT_I4, 123);
    s.Variant(VT_BSTR, 0).U32(2).U16('h').U16('i').U16(0);
    s.Variant(VT_ARRAY | VT_I2, 0);
    s.U16(2).U16(0).U32(2).U32(0).U32(0).U32(2).U32(0);  // descriptor with the first bound
    s.U32(2).U32(0);                                      // second bound
    s.U16(1).U16(2).U16(3).U16(4);
    s.Variant(VT_BSTR, 0).U32(0);
    EXPECT_EQ(s.Size(), total);
    return s.Bytes();
  }

  static constexpr uint64_t kStamp = 133000000000000000ULL;
  std::shared_ptr<CClientHandleMap> m_items;
  std::unique_ptr<CKItem> m_item[4];
  OPCHANDLE m_handle[4] = {};
  CKAdviseSink* m_sink = nullptr;
};

TEST_F(AdviseSinkTest, DataStreamWithoutTimeStamps) {
  StreamBytes s;
  // Header, two 12-byte item headers, then the values.
  s.Header(20 + 24 + 16 + 16, 2);
  s.Item(m_handle[0], 44, 0xC0);
  s.Item(m_handle[1], 60, 0x18);
  double real = 2.5;
  uint64_t bits = 0;
  std::memcpy(&bits, &real, sizeof bits);
  s.Variant(VT_R8, bits);
  s.Variant(VT_UI2, 65535);
  const FILETIME created = m_item[0]->m_timeStamp;
  Deliver(s.Bytes(), OpcFormats().data);
  EXPECT_EQ(Text(0), L"2.5");
  EXPECT_EQ(Text(1), L"65535");
  EXPECT_EQ(m_item[1]->m_quality, 0x18);
  EXPECT_EQ(m_item[0]->m_hasTime, 0);
  EXPECT_EQ(FileTimeToUInt64(m_item[0]->m_timeStamp), FileTimeToUInt64(created));
}

TEST_F(AdviseSinkTest, TimeStreamWithStringsAndArrays) {
  Deliver(TimeStream(), OpcFormats().dataTime);
  EXPECT_EQ(Text(0), L"123");
  EXPECT_EQ(Text(1), L"hi");
  EXPECT_EQ(m_item[1]->m_quality, 0xD8);
  EXPECT_EQ(Text(2), L"[ 1, 2 ] [ 3, 4 ]");
  EXPECT_EQ(m_item[3]->m_value.vt, VT_BSTR);
  EXPECT_EQ(m_item[3]->m_value.bstrVal, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m_item[i]->m_hasTime, 1);
    EXPECT_EQ(FileTimeToUInt64(m_item[i]->m_timeStamp), kStamp + i);
  }
}

TEST_F(AdviseSinkTest, EveryTruncationStoresOnlyWhatIsWhole) {
  const std::string full = TimeStream();
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    Fresh();
    Deliver(full.substr(0, length), OpcFormats().dataTime);
    // Whatever was stored is the right value; the last item's count-0 string needs all bytes.
    const std::wstring expected[] = {L"123", L"hi", L"[ 1, 2 ] [ 3, 4 ]"};
    for (int i = 0; i < 3; ++i) {
      if (m_item[i]->m_updateCount > 0) {
        EXPECT_EQ(Text(i), expected[i]);
      }
    }
    EXPECT_EQ(m_item[3]->m_updateCount, 0u);
  }
}

TEST_F(AdviseSinkTest, HostileStreamsAreSkippedItemByItem) {
  // A count far beyond the medium: only the headers that fit are looked at.
  Deliver(TimeStream(0xFFFFFFFF), OpcFormats().dataTime);
  EXPECT_EQ(Text(0), L"123");

  struct Case {
    const char* name;
    uint16_t vt;
    std::string tail;  // bytes after the 16-byte VARIANT
  };
  auto bytes = [](StreamBytes s) { return s.Bytes(); };
  const Case cases[] = {
      {"string longer than the medium", VT_BSTR, bytes(StreamBytes().U32(0x7FFFFFFF).U16('x'))},
      {"array element count overflowing", static_cast<uint16_t>(VT_ARRAY | VT_I4),
       bytes(StreamBytes().U16(2).U16(0).U32(4).U32(0).U32(0).U32(0xFFFFFFFF).U32(0).U32(0xFFFFFFFF).U32(0))},
      {"three dimensions", static_cast<uint16_t>(VT_ARRAY | VT_I2),
       bytes(StreamBytes().U16(3).U16(0).U32(2).U32(0).U32(0).U32(1).U32(0).U32(1).U32(0).U32(1).U32(0).U16(7))},
      {"element size lie", static_cast<uint16_t>(VT_ARRAY | VT_I2),
       bytes(StreamBytes().U16(1).U16(0).U32(8).U32(0).U32(0).U32(1).U32(0).U64(1))},
      {"array of strings", static_cast<uint16_t>(VT_ARRAY | VT_BSTR),
       bytes(StreamBytes().U16(1).U16(0).U32(4).U32(0).U32(0).U32(1).U32(0).U32(0))},
      {"interface pointer", VT_UNKNOWN, ""},
      {"by reference", static_cast<uint16_t>(VT_BYREF | VT_I4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    StreamBytes s;
    s.Header(0, 2);
    s.Item(m_handle[0], 44, 0xC0);
    s.Item(m_handle[1], 60, 0xC0);
    s.Variant(VT_I4, 9);
    s.Variant(c.vt, 0xFFFFFFFFFFFFFFFFULL);
    s.Bytes() += c.tail;
    Deliver(s.Bytes(), OpcFormats().data);
    EXPECT_EQ(Text(0), L"9");
    EXPECT_EQ(m_item[1]->m_updateCount, 0u);
  }
}

TEST_F(AdviseSinkTest, OffsetsAndHandlesOutsideTheStreamAreSkipped) {
  StreamBytes s;
  s.Header(0, 3);
  s.Item(m_handle[0], 0xFFFFFFF0, 0xC0);  // offset past the end
  s.Item(0x12345678, 56, 0xC0);           // handle of no item
  s.Item(m_handle[2], 56, 0xC0);
  s.Variant(VT_I2, 5);
  Deliver(s.Bytes(), OpcFormats().data);
  EXPECT_EQ(m_item[0]->m_updateCount, 0u);
  EXPECT_EQ(Text(2), L"5");
}

TEST_F(AdviseSinkTest, RandomStreamsAreReadWithinTheirBounds) {
  std::mt19937 random(23);
  const std::string valid = TimeStream();
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = valid;
    // Flip a few bytes anywhere, often in the headers and descriptors, sometimes cut the end.
    const int flips = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    Deliver(bytes, random() % 2 ? OpcFormats().dataTime : OpcFormats().data);
  }
  for (auto& item : m_item) {
    std::wstring text;
    item->GetValueText(text);  // whatever was stored is a well-formed value
  }
}

TEST_F(AdviseSinkTest, OtherFormatsAndMediaAreIgnored) {
  const std::string stream = TimeStream();
  Deliver(stream, OpcFormats().writeComplete);
  Deliver(stream, OpcFormats().dataTime, TYMED_NULL);
  m_sink->OnDataChange(nullptr, nullptr);
  for (auto& item : m_item) EXPECT_EQ(item->m_updateCount, 0u);
}

TEST(OpcClipboardFormats, RegisteredAtStartAndStable) {
  const OpcClipboardFormats& formats = OpcFormats();
  EXPECT_EQ(formats.data, RegisterClipboardFormat(L"OPCSTMFORMATDATA"));
  EXPECT_EQ(formats.dataTime, RegisterClipboardFormat(L"opcstmformatdatatime"));
  EXPECT_EQ(ClipboardFormatName(formats.item), L"QCOpcClientItem");
  EXPECT_GE(formats.writeComplete, 0xC000);
  EXPECT_NE(formats.server, formats.group);
}

}  // namespace
