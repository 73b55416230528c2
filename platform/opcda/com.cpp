#include "platform/opcda/com.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/text/text.h"

const IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IStream{0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- GUIDs -------------------------------------------------------------------------------------

std::wstring GuidToString(const GUID& g) {
  return platform::text::FormatW(L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                                 g.Data4[6], g.Data4[7]);
}

namespace {

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool ReadHex(std::wstring_view text, std::size_t& pos, int digits, uint64_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    if (pos >= text.size()) return false;
    const int d = HexDigit(text[pos++]);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

bool Expect(std::wstring_view text, std::size_t& pos, wchar_t c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

bool GuidFromString(std::wstring_view text, GUID& out) {
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  std::size_t pos = 0;
  uint64_t v = 0;
  GUID g;
  if (!ReadHex(text, pos, 8, v) || !Expect(text, pos, L'-')) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, pos, 4, v) || !Expect(text, pos, L'-')) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, pos, 4, v) || !Expect(text, pos, L'-')) return false;
  g.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !Expect(text, pos, L'-')) return false;
    if (!ReadHex(text, pos, 2, v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  out = g;
  return pos == text.size();
}

// ---- task allocator ------------------------------------------------------------------------------

void* CoTaskMemAlloc(std::size_t bytes) { return bytes == 0 ? nullptr : std::malloc(bytes); }
void* CoTaskMemRealloc(void* block, std::size_t bytes) { return std::realloc(block, bytes); }
void CoTaskMemFree(void* block) { std::free(block); }

LPWSTR CoTaskMemStrDup(std::wstring_view text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  std::wmemcpy(copy, text.data(), text.size());
  copy[text.size()] = L'\0';
  return copy;
}

LPWSTR CoTaskMemStrDup(LPCWSTR text) { return text ? CoTaskMemStrDup(std::wstring_view(text)) : nullptr; }

// ---- BSTR ----------------------------------------------------------------------------------------

namespace {
// The length word sits before the characters; keep the characters aligned for wchar_t.
constexpr std::size_t kBstrHeader = sizeof(uint64_t);
}  // namespace

BSTR SysAllocStringLen(LPCWSTR text, uint32_t length) {
  const std::size_t bytes = kBstrHeader + (static_cast<std::size_t>(length) + 1) * sizeof(wchar_t);
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  if (!block) return nullptr;
  const uint64_t stored = length;
  std::memcpy(block, &stored, sizeof stored);
  auto* chars = reinterpret_cast<wchar_t*>(block + kBstrHeader);
  if (text) {
    std::wmemcpy(chars, text, length);
  } else {
    std::wmemset(chars, L'\0', length);
  }
  chars[length] = L'\0';
  return chars;
}

BSTR SysAllocString(LPCWSTR text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<uint8_t*>(text) - kBstrHeader);
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint64_t stored = 0;
  std::memcpy(&stored, reinterpret_cast<uint8_t*>(text) - kBstrHeader, sizeof stored);
  return static_cast<uint32_t>(stored);
}

// ---- FILETIME ------------------------------------------------------------------------------------

void GetSystemTimeAsFileTime(FILETIME* now) {
  if (!now) return;
  // 1601-01-01 to 1970-01-01 in 100-ns intervals.
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  *now = FileTimeFromUInt64(kEpochDifference + static_cast<uint64_t>(since1970 / 100));
}

// ---- SAFEARRAY -----------------------------------------------------------------------------------

uint32_t SafeArrayElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
      return 8;
    default:
      return 0;
  }
}

bool SafeArrayElementCount(const SAFEARRAY* array, uint32_t& count) {
  count = 0;
  if (!array || array->cDims == 0 || array->cDims > kSafeArrayMaxDims) return false;
  uint64_t total = 1;
  for (uint16_t i = 0; i < array->cDims; ++i) {
    total *= array->rgsabound[i].cElements;
    if (total > std::numeric_limits<uint32_t>::max()) return false;
  }
  count = static_cast<uint32_t>(total);
  return true;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds) {
  const uint32_t elementSize = SafeArrayElementSize(vt);
  if (elementSize == 0 || dims == 0 || dims > kSafeArrayMaxDims || !bounds) return nullptr;
  auto* array = new (std::nothrow) SAFEARRAY;
  if (!array) return nullptr;
  array->cDims = static_cast<uint16_t>(dims);
  array->cbElements = elementSize;
  array->vt = vt;
  for (uint32_t i = 0; i < dims; ++i) array->rgsabound[i] = bounds[i];
  uint32_t count = 0;
  if (!SafeArrayElementCount(array, count) ||
      static_cast<uint64_t>(count) * elementSize > std::numeric_limits<uint32_t>::max()) {
    delete array;
    return nullptr;
  }
  if (count > 0) {
    array->pvData = std::calloc(count, elementSize);
    if (!array->pvData) {
      delete array;
      return nullptr;
    }
  }
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* source, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!source) return S_OK;
  SAFEARRAY* made = SafeArrayCreate(source->vt, source->cDims, source->rgsabound);
  if (!made) return E_OUTOFMEMORY;
  uint32_t count = 0;
  SafeArrayElementCount(source, count);
  if (count > 0 && source->pvData) std::memcpy(made->pvData, source->pvData, static_cast<std::size_t>(count) * made->cbElements);
  made->fFeatures = source->fFeatures;
  *copy = made;
  return S_OK;
}

uint32_t SafeArrayGetDim(const SAFEARRAY* array) { return array ? array->cDims : 0; }
uint32_t SafeArrayGetElemsize(const SAFEARRAY* array) { return array ? array->cbElements : 0; }

// ---- VARIANT -------------------------------------------------------------------------------------

void VariantInit(VARIANT* value) {
  if (!value) return;
  *value = VARIANT{};
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt & VT_ARRAY) {
    SafeArrayDestroy(value->parray);
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal) {
    value->punkVal->Release();
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (!dest || !source) return E_INVALIDARG;
  if (dest == source) return S_OK;
  VariantClear(dest);
  if (source->vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (source->vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    const HRESULT hr = SafeArrayCopy(source->parray, &copy);
    if (FAILED(hr)) return hr;
    dest->vt = source->vt;
    dest->parray = copy;
    return S_OK;
  }
  if (source->vt == VT_BSTR) {
    BSTR copy = nullptr;
    if (source->bstrVal) {
      copy = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (!copy) return E_OUTOFMEMORY;
    }
    dest->vt = VT_BSTR;
    dest->bstrVal = copy;
    return S_OK;
  }
  *dest = *source;
  if ((dest->vt == VT_UNKNOWN || dest->vt == VT_DISPATCH) && dest->punkVal) dest->punkVal->AddRef();
  return S_OK;
}

// ---- COM start -----------------------------------------------------------------------------------

HRESULT CoInitializeEx(void*, uint32_t) { return S_OK; }
void CoUninitialize() {}

// ---- clipboard formats ---------------------------------------------------------------------------

namespace {

constexpr CLIPFORMAT kFirstRegisteredFormat = 0xC000;

struct FormatTable {
  std::mutex lock;
  std::vector<std::wstring> names;  // index + kFirstRegisteredFormat
};

FormatTable& Formats() {
  static FormatTable table;
  return table;
}

}  // namespace

CLIPFORMAT RegisterClipboardFormat(LPCWSTR name) {
  if (!name || !*name) return 0;
  FormatTable& table = Formats();
  std::lock_guard<std::mutex> guard(table.lock);
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    if (platform::text::EqualsNoCase(table.names[i], name)) return static_cast<CLIPFORMAT>(kFirstRegisteredFormat + i);
  }
  if (table.names.size() >= 0x4000) return 0;
  table.names.emplace_back(name);
  return static_cast<CLIPFORMAT>(kFirstRegisteredFormat + table.names.size() - 1);
}

std::wstring ClipboardFormatName(CLIPFORMAT format) {
  if (format < kFirstRegisteredFormat) return {};
  FormatTable& table = Formats();
  std::lock_guard<std::mutex> guard(table.lock);
  const std::size_t index = format - kFirstRegisteredFormat;
  return index < table.names.size() ? table.names[index] : std::wstring();
}

// ---- global memory and streams -------------------------------------------------------------------

struct GlobalBlock {
  std::vector<uint8_t> bytes;
};

HGLOBAL GlobalAlloc(uint32_t, std::size_t bytes) {
  try {
    auto* block = new GlobalBlock;
    block->bytes.assign(bytes, 0);
    return block;
  } catch (...) {
    return nullptr;
  }
}

HGLOBAL GlobalFree(HGLOBAL block) {
  delete block;
  return nullptr;
}

std::size_t GlobalSize(HGLOBAL block) { return block ? block->bytes.size() : 0; }
void* GlobalLock(HGLOBAL block) { return block && !block->bytes.empty() ? block->bytes.data() : nullptr; }
bool GlobalUnlock(HGLOBAL) { return false; }

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    GlobalFree(medium->hGlobal);
  }
  *medium = STGMEDIUM{};
}

namespace {

class CGlobalStream final : public IStream {
 public:
  CGlobalStream(HGLOBAL block, bool owns) : m_block(block), m_owns(owns) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IStream) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buffer, uint32_t bytes, uint32_t* bytesRead) override {
    if (bytesRead) *bytesRead = 0;
    if (!buffer && bytes > 0) return STG_E_INVALIDPOINTER;
    const std::size_t size = GlobalSize(m_block);
    const std::size_t left = m_position < size ? size - static_cast<std::size_t>(m_position) : 0;
    const std::size_t take = bytes < left ? bytes : left;
    if (take > 0) std::memcpy(buffer, m_block->bytes.data() + m_position, take);
    m_position += take;
    if (bytesRead) *bytesRead = static_cast<uint32_t>(take);
    return S_OK;
  }

  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override {
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<int64_t>(m_position);
        break;
      case STREAM_SEEK_END:
        base = static_cast<int64_t>(GlobalSize(m_block));
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    if ((move < 0 && base + move < 0) || (move > 0 && base > std::numeric_limits<int64_t>::max() - move)) {
      return STG_E_INVALIDFUNCTION;
    }
    m_position = static_cast<uint64_t>(base + move);
    if (newPosition) *newPosition = m_position;
    return S_OK;
  }

 private:
  ~CGlobalStream() override {
    if (m_owns) GlobalFree(m_block);
  }

  HGLOBAL m_block;
  bool m_owns;
  uint64_t m_position = 0;
  std::atomic<uint32_t> m_refs{1};
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL block, bool deleteOnRelease, IStream** stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  if (!block) return E_INVALIDARG;
  *stream = new (std::nothrow) CGlobalStream(block, deleteOnRelease);
  return *stream ? S_OK : E_OUTOFMEMORY;
}
