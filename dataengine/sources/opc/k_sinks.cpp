#include "dataengine/sources/opc/k_sinks.h"

#include <bit>
#include <cstring>
#include <string>

#include "dataengine/sources/opc/k_item.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

using platform::text::FormatW;
using platform::time::OleDateTime;

static_assert(std::endian::native == std::endian::little, "OPC DA 1.0 streams are read as little-endian memory");

namespace {

template <class Interface>
HRESULT QueryOwn(Interface* self, REFIID own, REFIID iid, void** object) {
  if (!object) return E_INVALIDARG;
  if (iid == IID_IUnknown || iid == own) {
    *object = self;
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// ---- OPC DA 1.0 streams ------------------------------------------------------------------------------

// Group header: total size, item count, client group handle, transaction id, status.
constexpr uint64_t kGroupHeaderBytes = 20;
// Item header without time: client handle, value offset, quality, reserved.
constexpr uint64_t kItemHeaderBytes = 12;
// With time: the same and a FILETIME.
constexpr uint64_t kItemHeaderTimeBytes = 20;
// A VARIANT as it lies in the stream: type, three reserved words, 8 bytes of value.
constexpr uint32_t kStreamVariantBytes = 16;
constexpr uint32_t kStreamVariantValueOffset = 8;
// Array descriptor: dimensions, features, element size, lock count, data pointer, first bound.
constexpr uint32_t kArrayDescriptorBytes = 24;
constexpr uint32_t kArrayBoundBytes = 8;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

class CStreamReader {
 public:
  CStreamReader(IStream* stream, uint64_t size) : m_stream(stream), m_size(size) {}
  bool SeekTo(uint64_t position) {
    if (position > m_size) return false;
    if (FAILED(m_stream->Seek(static_cast<int64_t>(position), STREAM_SEEK_SET, nullptr))) return false;
    m_position = position;
    return true;
  }
  bool Read(void* out, uint64_t bytes) {
    if (bytes > Left()) return false;
    uint32_t got = 0;
    if (FAILED(m_stream->Read(out, static_cast<uint32_t>(bytes), &got)) || got != bytes) return false;
    m_position += bytes;
    return true;
  }
  uint64_t Left() const { return m_position < m_size ? m_size - m_position : 0; }

 private:
  IStream* m_stream;
  uint64_t m_size;
  uint64_t m_position = 0;
};

bool StreamArrayElementType(VARTYPE vt) {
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

// Types whose value is the 8 bytes of the VARIANT itself. Anything that would be a pointer in the
// sender's memory (interfaces, references, variants) cannot be taken from a stream.
bool StreamPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool ReadStreamString(CStreamReader& reader, VARIANT& out) {
  uint8_t raw[4];
  if (!reader.Read(raw, sizeof raw)) return false;
  const uint32_t count = U32(raw);
  if (count == 0) {
    out.vt = VT_BSTR;
    out.bstrVal = nullptr;
    return true;
  }
  // Characters and terminator, UTF-16.
  const uint64_t bytes = static_cast<uint64_t>(count) * 2 + 2;
  if (bytes > reader.Left()) return false;
  std::string units(static_cast<std::size_t>(bytes), '\0');
  if (!reader.Read(units.data(), bytes)) return false;
  std::wstring text;
  text.reserve(count);
  const auto* p = reinterpret_cast<const uint8_t*>(units.data());
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t u = U16(p + 2 * static_cast<std::size_t>(i));
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
      const uint32_t low = U16(p + 2 * static_cast<std::size_t>(i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    text.push_back(static_cast<wchar_t>(u));
  }
  out.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  if (!out.bstrVal) return false;
  out.vt = VT_BSTR;
  return true;
}

bool ReadStreamArray(CStreamReader& reader, VARTYPE vt, VARIANT& out) {
  const auto elementType = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  if (!StreamArrayElementType(elementType)) return false;
  uint8_t descriptor[kArrayDescriptorBytes];
  if (!reader.Read(descriptor, sizeof descriptor)) return false;
  const uint16_t dims = U16(descriptor);
  const uint32_t elementSize = U32(descriptor + 4);
  SAFEARRAYBOUND bounds[kSafeArrayMaxDims];
  bounds[0].cElements = U32(descriptor + 16);
  bounds[0].lLbound = static_cast<int32_t>(U32(descriptor + 20));
  // Arrays of more than two dimensions are skipped, as are descriptors that lie about the element size.
  if (dims == 0 || dims > kSafeArrayMaxDims || elementSize != SafeArrayElementSize(elementType)) return false;
  if (dims == 2) {
    uint8_t second[kArrayBoundBytes];
    if (!reader.Read(second, sizeof second)) return false;
    bounds[1].cElements = U32(second);
    bounds[1].lLbound = static_cast<int32_t>(U32(second + 4));
  }
  uint64_t count = bounds[0].cElements;
  if (dims == 2) count *= bounds[1].cElements;  // two 32-bit counts fit in 64 bits
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, static_cast<uint64_t>(elementSize), &bytes) || bytes > reader.Left()) return false;
  SAFEARRAY* array = SafeArrayCreate(elementType, dims, bounds);
  if (!array) return false;
  if (bytes > 0 && !reader.Read(array->pvData, bytes)) {
    SafeArrayDestroy(array);
    return false;
  }
  out.vt = vt;
  out.parray = array;
  return true;
}

// One VARIANT at the reader's position with what follows it (string, array).
bool ReadStreamValue(CStreamReader& reader, VARIANT& out) {
  VariantInit(&out);
  uint8_t raw[kStreamVariantBytes];
  if (!reader.Read(raw, sizeof raw)) return false;
  const VARTYPE vt = U16(raw);
  if (vt == VT_BSTR) return ReadStreamString(reader, out);
  if ((vt & VT_ARRAY) && !(vt & VT_BYREF)) return ReadStreamArray(reader, vt, out);
  if (!StreamPlainType(vt)) return false;
  out.vt = vt;
  std::memcpy(&out.llVal, raw + kStreamVariantValueOffset, sizeof out.llVal);
  return true;
}

void ParseDataStream(CStreamReader& reader, uint64_t size, bool withTime, CClientHandleMap& items) {
  uint8_t header[kGroupHeaderBytes];
  if (!reader.SeekTo(0) || !reader.Read(header, sizeof header)) return;
  const uint64_t itemHeaderBytes = withTime ? kItemHeaderTimeBytes : kItemHeaderBytes;
  uint64_t count = U32(header + 4);
  // Item headers that would lie beyond the medium are not looked for.
  const uint64_t fit = (size - kGroupHeaderBytes) / itemHeaderBytes;
  if (count > fit) count = fit;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t item[kItemHeaderTimeBytes];
    if (!reader.SeekTo(kGroupHeaderBytes + itemHeaderBytes * i) || !reader.Read(item, itemHeaderBytes)) continue;
    const OPCHANDLE client = U32(item);
    const uint32_t offset = U32(item + 4);
    const uint16_t quality = U16(item + 8);
    FILETIME time;
    if (withTime) {
      time.dwLowDateTime = U32(item + 12);
      time.dwHighDateTime = U32(item + 16);
    }
    VARIANT value;
    VariantInit(&value);
    if (!reader.SeekTo(offset) || !ReadStreamValue(reader, value)) {
      VariantClear(&value);
      continue;
    }
    items.With(client, [&](CKItem* target) {
      if (withTime) {
        target->SetValue(value, quality, time);
      } else {
        target->SetValue(value, quality);
      }
    });
    VariantClear(&value);
  }
}

}  // namespace

// ---- IKDataSink20 ----------------------------------------------------------------------------------

IKDataSink20::IKDataSink20(std::shared_ptr<CClientHandleMap> items)
    : m_items(std::move(items)), m_lastCallback(OleDateTime::GetCurrentTime()) {}

HRESULT IKDataSink20::QueryInterface(REFIID iid, void** object) {
  return QueryOwn<IOPCDataCallback>(this, IID_IOPCDataCallback, iid, object);
}
uint32_t IKDataSink20::AddRef() { return ++m_refs; }
uint32_t IKDataSink20::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}

void IKDataSink20::Touch() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lastCallback = OleDateTime::GetCurrentTime();
}

OleDateTime IKDataSink20::LastCallback() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastCallback;
}

HRESULT IKDataSink20::OnDataChange(uint32_t transactionId, OPCHANDLE group, HRESULT, HRESULT, uint32_t count,
                                   OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities, FILETIME* timeStamps,
                                   HRESULT* errors) {
  if (group == 0 || count == 0 || !clientItems || !values || !qualities || !timeStamps || !errors) return E_INVALIDARG;
  try {
    if (transactionId != 0 || m_printEveryChange) {
      platform::console::Write(FormatW(L"INFO : OPC OnDataChange2.0 Update:%u(TransID:%u) \r\n", count, transactionId));
    }
    bool stored = false;
    int badHandles = 0;
    for (uint32_t i = 0; i < count; ++i) {
      try {
        const bool found = m_items->With(clientItems[i], [&](CKItem* item) {
          if (SUCCEEDED(errors[i])) {
            item->SetValue(values[i], qualities[i], timeStamps[i]);
            stored = true;
          } else if (m_reportItemErrors) {
            platform::console::Write(FormatW(L"ERROR : OPC OnDataChange2.0 item '%ls' fail(0x%x).\r\n",
                                             item->m_itemId.c_str(), static_cast<uint32_t>(errors[i])));
            bool expected = false;
            // Only the first failure of a read answer is taken for the reload.
            if (transactionId != 0 && m_failureRecorded.compare_exchange_strong(expected, true)) {
              item->m_active = 0;
              std::lock_guard<std::mutex> guard(m_lock);
              m_readFailed.insert(item);
            }
          } else if (!m_keepNoBadItems) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bad.insert(item);
          }
        });
        if (!found) ++badHandles;
      } catch (...) {
        ++badHandles;
      }
    }
    if (stored) {
      m_dataArrived = true;
      Touch();
    }
    if (badHandles > 0) {
      platform::console::Write(FormatW(L"ERROR : OPC OnDataChange2.0 bad item handles received %d.\r\n", badHandles));
    }
  } catch (...) {
  }
  return S_OK;
}

HRESULT IKDataSink20::OnReadComplete(uint32_t, OPCHANDLE group, HRESULT, HRESULT, uint32_t count,
                                     OPCHANDLE* clientItems, VARIANT* values, uint16_t* qualities,
                                     FILETIME* timeStamps, HRESULT* errors) {
  if (group == 0 || count == 0 || !clientItems || !values || !qualities || !timeStamps || !errors) return E_INVALIDARG;
  bool stored = false;
  for (uint32_t i = 0; i < count; ++i) {
    try {
      // Failed items are stored too: their empty value and bad quality fail the next cached read.
      m_items->With(clientItems[i], [&](CKItem* item) {
        item->SetValue(values[i], qualities[i], timeStamps[i]);
        stored = true;
      });
    } catch (...) {
    }
  }
  if (stored) Touch();
  return S_OK;
}

HRESULT IKDataSink20::OnWriteComplete(uint32_t, OPCHANDLE group, HRESULT, uint32_t count, OPCHANDLE* clientItems,
                                      HRESULT* errors) {
  if (group == 0 || count == 0 || !clientItems || !errors) return E_INVALIDARG;
  bool completed = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (FAILED(errors[i])) continue;
    try {
      m_items->With(clientItems[i], [&](CKItem* item) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_writeCompleted.insert(item);
        completed = true;
      });
    } catch (...) {
    }
  }
  if (completed) Touch();
  return S_OK;
}

HRESULT IKDataSink20::OnCancelComplete(uint32_t, OPCHANDLE) { return S_OK; }

bool IKDataSink20::TakeSet(std::set<CKItem*>& set, std::vector<CKItem*>& items) {
  if (set.empty()) return false;
  items.assign(set.begin(), set.end());
  set.clear();
  return true;
}

bool IKDataSink20::TakeReadFailedItems(std::vector<CKItem*>& items) {
  items.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_readFailed.empty()) return false;
  if (m_reportItemErrors) items.assign(m_readFailed.begin(), m_readFailed.end());
  m_readFailed.clear();
  return true;
}

bool IKDataSink20::TakeBadItems(std::vector<CKItem*>& items) {
  if (m_failureRecorded) return true;
  items.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bad.empty()) return false;
  m_failureRecorded = true;
  return TakeSet(m_bad, items);
}

bool IKDataSink20::TakeWriteCompletedItems(std::vector<CKItem*>& items) {
  items.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  return TakeSet(m_writeCompleted, items);
}

void IKDataSink20::ForgetItem(CKItem* item) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_readFailed.erase(item);
  m_bad.erase(item);
  m_writeCompleted.erase(item);
}

// ---- CKAdviseSink ------------------------------------------------------------------------------------

CKAdviseSink::CKAdviseSink(std::shared_ptr<CClientHandleMap> items) : m_items(std::move(items)) {}

HRESULT CKAdviseSink::QueryInterface(REFIID iid, void** object) {
  return QueryOwn<IAdviseSink>(this, IID_IAdviseSink, iid, object);
}
uint32_t CKAdviseSink::AddRef() { return ++m_refs; }
uint32_t CKAdviseSink::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}

void CKAdviseSink::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
  if (!format || !medium) return;
  if (format->tymed != TYMED_HGLOBAL && medium->tymed != TYMED_HGLOBAL) return;
  try {
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(medium->hGlobal, false, &stream)) || !stream) return;
    const uint64_t size = GlobalSize(medium->hGlobal);
    CStreamReader reader(stream, size);
    const OpcClipboardFormats& formats = OpcFormats();
    if (format->cfFormat == formats.data) {
      ParseDataStream(reader, size, false, *m_items);
    } else if (format->cfFormat == formats.dataTime) {
      ParseDataStream(reader, size, true, *m_items);
    }
    // Write completions carry nothing the client keeps.
    stream->Release();
  } catch (...) {
  }
}

// ---- IKShutdownSink ----------------------------------------------------------------------------------

HRESULT IKShutdownSink::QueryInterface(REFIID iid, void** object) {
  return QueryOwn<IOPCShutdown>(this, IID_IOPCShutdown, iid, object);
}
uint32_t IKShutdownSink::AddRef() { return ++m_refs; }
uint32_t IKShutdownSink::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}
HRESULT IKShutdownSink::ShutdownRequest(LPCWSTR) { return S_OK; }
