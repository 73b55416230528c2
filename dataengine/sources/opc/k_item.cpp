#include "dataengine/sources/opc/k_item.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

#include "dataengine/sources/opc/object_archive.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/text/text.h"

using platform::text::FormatW;

namespace {

constexpr uint32_t kSchema = 1;
// Quality with its two limit bits masked off.
constexpr uint16_t kQualityMask = 0xFC;

struct QualityText {
  uint16_t quality;
  const wchar_t* text;
};
constexpr QualityText kQualityTexts[] = {
    {0x00, L"Bad: Non-Specific"},
    {0x04, L"Bad: Configuration Error"},
    {0x08, L"Bad: Not Connected"},
    {0x0C, L"Bad: Device Failure"},
    {0x10, L"Bad: Sensor Failure"},
    {0x14, L"Bad: Last Know Value"},
    {0x18, L"Bad: Comm Failure"},
    {0x1C, L"Bad: Out of Service"},
    {0x40, L"UnCertain: Non-Specific"},
    {0x44, L"UnCertain: Last Usable Value"},
    {0x50, L"UnCertain: Sensor Not Accurate"},
    {0x54, L"UnCertain: Engineering Units Exceeded"},
    {0x58, L"UnCertain: Sub-Normal"},
    {0xC0, L"Good: Non-specific"},
    {0xD8, L"Good: Local Override"},
};
constexpr int kQualityTextCount = sizeof kQualityTexts / sizeof kQualityTexts[0];
// Entries after the quality texts.
enum : int { kNoArrayData = kQualityTextCount, kArrayOpen, kArrayClose };

std::once_flag g_stringsOnce;
std::wstring* g_strings = nullptr;

const std::wstring& Text(int index) {
  InitKItemStaticStrings();
  return g_strings[index];
}

// Registered during static initialisation, as the sinks expect them to be.
const OpcClipboardFormats g_formats{
    RegisterClipboardFormat(OPC_STMFORMATDATA),    RegisterClipboardFormat(OPC_STMFORMATDATATIME),
    RegisterClipboardFormat(OPC_STMFORMATWRITECOMPLETE), RegisterClipboardFormat(L"QCOpcClientServer"),
    RegisterClipboardFormat(L"QCOpcClientGroup"),  RegisterClipboardFormat(L"QCOpcClientItem"),
};
const bool g_stringsBuilt = (InitKItemStaticStrings(), true);
// The bridge client's own lines (bad frames, refused links) go to the error file as ours do.
const bool g_bridgeLog = (opcda::SetLogSink(&WriteOPCErrLog), true);

bool ArrayElementTypeHasText(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
      return true;
    default:
      return false;
  }
}

std::wstring ElementText(VARTYPE vt, uint32_t size, const uint8_t* p) {
  switch (size) {
    case 1:
      return vt == VT_UI1 ? FormatW(L"%u", static_cast<unsigned>(p[0]))
                          : FormatW(L"%d", static_cast<int>(static_cast<int8_t>(p[0])));
    case 2: {
      uint16_t w;
      std::memcpy(&w, p, 2);
      return vt == VT_UI2 ? FormatW(L"%u", static_cast<unsigned>(w)) : FormatW(L"%d", static_cast<int>(static_cast<int16_t>(w)));
    }
    case 4: {
      if (vt == VT_R4) {
        float f;
        std::memcpy(&f, p, 4);
        return FormatW(L"%f", static_cast<double>(f));
      }
      uint32_t d;
      std::memcpy(&d, p, 4);
      return vt == VT_UI4 ? FormatW(L"%u", d) : FormatW(L"%d", static_cast<int32_t>(d));
    }
    case 8: {
      double d;
      std::memcpy(&d, p, 8);
      return NumberText(d);
    }
    default:
      return {};
  }
}

void ArrayText(const VARIANT& value, std::wstring& text) {
  const auto vt = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
  const SAFEARRAY* array = value.parray;
  uint32_t count = 0;
  if (!array || !SafeArrayElementCount(array, count) || (count > 0 && !array->pvData)) {
    text = Text(kNoArrayData);
    return;
  }
  if (!ArrayElementTypeHasText(vt)) return;
  const uint32_t rowLength = array->cDims >= 2 ? array->rgsabound[1].cElements : array->rgsabound[0].cElements;
  text = Text(kArrayOpen);
  uint32_t inRow = 0;
  const auto* data = static_cast<const uint8_t*>(array->pvData);
  for (uint32_t i = 0; i < count; ++i) {
    if (inRow > 0) text += L", ";
    text += ElementText(vt, array->cbElements, data + static_cast<std::size_t>(i) * array->cbElements);
    ++inRow;
    if (rowLength > 0 && inRow == rowLength && i + 1 < count) {
      text += L" ] [ ";
      inRow = 0;
    }
  }
  text += Text(kArrayClose);
}

}  // namespace

void InitKItemStaticStrings() {
  std::call_once(g_stringsOnce, [] {
    static std::wstring table[kKItemStaticStrings];
    for (int i = 0; i < kQualityTextCount; ++i) table[i] = kQualityTexts[i].text;
    table[kNoArrayData] = L"???";
    table[kArrayOpen] = L"[ ";
    table[kArrayClose] = L" ]";
    g_strings = table;
  });
}

const OpcClipboardFormats& OpcFormats() { return g_formats; }

CKItem::CKItem(CKGroup* group) : m_group(group) {
  (void)g_stringsBuilt;
  (void)g_bridgeLog;
  GetSystemTimeAsFileTime(&m_timeStamp);
}

CKItem::~CKItem() {
  Project::Tools::ScopedLock guard(m_lock);
  VariantClear(&m_value);
}

void CKItem::SetValue(const VARIANT& value, uint16_t quality, const FILETIME& timeStamp) {
  Project::Tools::ScopedLock guard(m_lock);
  VariantCopy(&m_value, &value);
  m_quality = quality;
  m_hasTime = 1;
  m_timeStamp = timeStamp;
  ++m_updateCount;
  m_received = 1;
}

void CKItem::SetValue(const VARIANT& value, uint16_t quality) {
  Project::Tools::ScopedLock guard(m_lock);
  VariantCopy(&m_value, &value);
  m_quality = quality;
  m_hasTime = 0;
  ++m_updateCount;
  m_received = 1;
}

void CKItem::Reset() {
  Project::Tools::ScopedLock guard(m_lock);
  m_added = 0;
  m_quality = OPC_QUALITY_OUT_OF_SERVICE;
  m_updateCount = 0;
  m_hasTime = 0;
  VariantClear(&m_value);
  m_serverHandle = 0;
}

void CKItem::GetValueText(std::wstring& text) {
  Project::Tools::ScopedLock guard(m_lock);
  text.clear();
  if (!m_added) return;
  const VARIANT& v = m_value;
  if (v.vt & VT_ARRAY) {
    ArrayText(v, text);
    return;
  }
  switch (v.vt) {
    case VT_I2:
      text = FormatW(L"%d", static_cast<int>(v.iVal));
      break;
    case VT_I4:
      text = FormatW(L"%d", v.lVal);
      break;
    case VT_I1:
      text = FormatW(L"%d", static_cast<int>(v.cVal));
      break;
    case VT_UI1:
      text = FormatW(L"%u", static_cast<unsigned>(v.bVal));
      break;
    case VT_UI2:
      text = FormatW(L"%u", static_cast<unsigned>(v.uiVal));
      break;
    case VT_UI4:
      text = FormatW(L"%u", v.ulVal);
      break;
    case VT_R4:
      text = FormatW(L"%f", static_cast<double>(v.fltVal));
      break;
    case VT_R8:
      text = NumberText(v.dblVal);
      break;
    case VT_BSTR:
      if (v.bstrVal) text.assign(v.bstrVal, SysStringLen(v.bstrVal));
      break;
    case VT_BOOL:
      text = v.boolVal != 0 ? L"1" : L"0";
      break;
    default:
      break;
  }
}

CKItem::ValueState CKItem::ReadValueState() {
  Project::Tools::ScopedLock guard(m_lock);
  ValueState state;
  state.added = m_added != 0;
  state.fresh = m_received != 0 && m_active != 0;
  state.type = m_value.vt != VT_EMPTY ? m_value.vt : m_dataType;
  if (!state.added) return state;
  const VARIANT& v = m_value;
  double number = 0.0;
  switch (v.vt) {
    // The integer texts read back exactly.
    case VT_I2:
      number = v.iVal;
      break;
    case VT_I4:
      number = v.lVal;
      break;
    case VT_I1:
      number = static_cast<int>(v.cVal);
      break;
    case VT_UI1:
      number = v.bVal;
      break;
    case VT_UI2:
      number = v.uiVal;
      break;
    case VT_UI4:
      number = v.ulVal;
      break;
    case VT_BOOL:
      number = v.boolVal != 0 ? 1.0 : 0.0;
      break;
    case VT_R4: {
      // The "%f" text (six decimals) rounds the value: it is read back as the text path reads it.
      const double f = static_cast<double>(v.fltVal);
      if (!std::isfinite(f)) return state;
      char text[64];
      const auto result = std::to_chars(text, text + sizeof text, f, std::chars_format::fixed, 6);
      if (result.ec != std::errc()) return state;
      wchar_t wide[64];
      const auto length = static_cast<size_t>(result.ptr - text);
      for (size_t i = 0; i < length; ++i) wide[i] = static_cast<wchar_t>(text[i]);
      number = platform::text::WideToDouble(std::wstring_view(wide, length));
      break;
    }
    case VT_R8: {
      // NumberText: an integral value prints as an integer (so -0 reads as 0), any other finite one
      // in its shortest exact form, which reads back as the same number. Subnormal and non-finite
      // values take the text path.
      const double d = v.dblVal;
      if (!std::isfinite(d)) return state;
      if (d == std::trunc(d) && std::fabs(d) < 9.0e18) {
        number = static_cast<double>(static_cast<int64_t>(d));
      } else if (std::fpclassify(d) == FP_NORMAL) {
        number = d;
      } else {
        return state;
      }
      break;
    }
    default:
      return state;
  }
  state.hasNumber = true;
  state.number = number;
  return state;
}

std::wstring CKItem::GetQualityText() {
  Project::Tools::ScopedLock guard(m_lock);
  if (!m_added) return {};
  const uint16_t masked = m_quality & kQualityMask;
  for (int i = 0; i < kQualityTextCount; ++i) {
    if (kQualityTexts[i].quality == masked) return Text(i);
  }
  return {};
}

void CKItem::Serialize(CObjectArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteU32(kSchema);
    archive.WriteString(m_accessPath);
    archive.WriteString(m_itemId);
    archive.WriteU32(static_cast<uint32_t>(m_active.load()));
    archive.WriteU16(m_dataType);
    archive.WriteU32(m_accessRights);
    archive.WriteU32(m_reserved);
    return;
  }
  if (archive.ReadU32() != kSchema) {
    archive.SetError(CObjectArchive::Error::kBadSchema);
    return;
  }
  std::wstring path = archive.ReadString();
  std::wstring id = archive.ReadString();
  const uint32_t active = archive.ReadU32();
  const uint16_t type = archive.ReadU16();
  const uint32_t rights = archive.ReadU32();
  const uint32_t reserved = archive.ReadU32();
  if (archive.GetError() != CObjectArchive::Error::kNone) return;
  m_accessPath = std::move(path);
  m_itemId = std::move(id);
  m_active = static_cast<BOOL>(active);
  m_dataType = type;
  m_accessRights = rights;
  m_reserved = reserved;
}
