// Fuzz target of the OPC DA bridge codec: the input, after one byte that chooses how the stream is
// cut into reads, is what a bridge sends on a link. It goes through the frame assembler, the
// guarded JSON reader and the link's reply and callback handling into sinks that check what they
// are given. The codec's pieces are also checked on their own: frames never exceed their limit or
// what arrived, base64 decodes to at most three bytes per four characters and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/opcda/bridge_codec.h"
#include "platform/opcda/bridge_receive.h"
#include "platform/opcda/opc.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "opc_bridge invariant broken: %s\n", what);
    std::abort();
  }
}

std::size_t g_inputSize = 0;
volatile uint64_t g_sink = 0;  // keeps the reads of the values from being optimised away

void Touch(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
  g_sink = g_sink + sum;
}

void CheckVariant(const VARIANT& v) {
  if (v.vt & VT_ARRAY) {
    Check(v.parray != nullptr, "array variant without an array");
    uint32_t count = 0;
    Check(SafeArrayElementCount(v.parray, count), "array with an unreadable element count");
    // Every element came as at least one byte of JSON.
    Check(count <= g_inputSize, "more array elements than bytes arrived");
    if (count > 0) Touch(v.parray->pvData, static_cast<std::size_t>(count) * v.parray->cbElements);
  } else if (v.vt == VT_BSTR && v.bstrVal) {
    const uint32_t n = SysStringLen(v.bstrVal);
    Check(n <= g_inputSize, "text longer than what arrived");
    Touch(v.bstrVal, n * sizeof(wchar_t));
  }
}

class CSinks final : public IOPCDataCallback, public IOPCShutdown, public IAdviseSink {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT OnDataChange(uint32_t, OPCHANDLE, HRESULT, HRESULT, uint32_t count, OPCHANDLE* items, VARIANT* values,
                       uint16_t* qualities, FILETIME* times, HRESULT* errors) override {
    return Items(count, items, values, qualities, times, errors);
  }
  HRESULT OnReadComplete(uint32_t, OPCHANDLE, HRESULT, HRESULT, uint32_t count, OPCHANDLE* items, VARIANT* values,
                         uint16_t* qualities, FILETIME* times, HRESULT* errors) override {
    return Items(count, items, values, qualities, times, errors);
  }
  HRESULT OnWriteComplete(uint32_t, OPCHANDLE, HRESULT, uint32_t count, OPCHANDLE* items, HRESULT* errors) override {
    Check(count <= g_inputSize, "more written items than bytes arrived");
    if (count > 0) {
      Check(items && errors, "written items without their arrays");
      Touch(items, count * sizeof(OPCHANDLE));
      Touch(errors, count * sizeof(HRESULT));
    }
    return S_OK;
  }
  HRESULT OnCancelComplete(uint32_t, OPCHANDLE) override { return S_OK; }
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    if (reason) Check(std::wcslen(reason) <= g_inputSize, "reason longer than what arrived");
    return S_OK;
  }
  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
    Check(format && medium, "advise callback without format or medium");
    const std::size_t n = GlobalSize(medium->hGlobal);
    // Base64: three bytes for every four characters.
    Check(n <= g_inputSize, "medium larger than what arrived");
    if (n > 0) Touch(GlobalLock(medium->hGlobal), n);
  }
  void OnViewChange(uint32_t, int32_t) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}

 private:
  HRESULT Items(uint32_t count, OPCHANDLE* items, VARIANT* values, uint16_t* qualities, FILETIME* times,
                HRESULT* errors) {
    Check(count <= g_inputSize, "more items than bytes arrived");
    if (count == 0) return S_OK;
    Check(items && values && qualities && times && errors, "items without their arrays");
    for (uint32_t i = 0; i < count; ++i) {
      CheckVariant(values[i]);
      Touch(&items[i], sizeof items[i]);
      Touch(&qualities[i], sizeof qualities[i]);
      Touch(&times[i], sizeof times[i]);
      Touch(&errors[i], sizeof errors[i]);
    }
    return S_OK;
  }
};

void CheckAssembler(const uint8_t* data, std::size_t size, std::size_t piece) {
  constexpr uint32_t kMax = 1u << 20;
  opcda::CFrameAssembler assembler(kMax);
  std::size_t frameBytes = 0;
  std::string frame;
  for (std::size_t at = 0; at < size; at += piece) {
    assembler.Feed(data + at, std::min(piece, size - at));
    for (;;) {
      const auto result = assembler.Next(frame);
      if (result != opcda::CFrameAssembler::Result::kFrame) break;
      Check(!frame.empty() && frame.size() <= kMax, "frame length outside its bounds");
      frameBytes += 4 + frame.size();
      Check(frameBytes <= at + std::min(piece, size - at), "frames hold more than arrived");
    }
  }
}

void CheckBase64(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (!opcda::Base64Decode(text, bytes)) return;
  Check(bytes.size() <= text.size() / 4 * 3, "base64 decoded to more than three bytes per four");
  std::string again;
  Check(opcda::Base64Decode(opcda::Base64Encode(bytes), again) && again == bytes, "base64 does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::console::SetEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  // Pieces of 1 … 255 bytes, or 0: the whole stream in one read.
  const std::size_t piece = data[0];
  ++data;
  --size;
  g_inputSize = size;
  CheckAssembler(data, size, piece > 0 ? piece : std::max<std::size_t>(size, 1));
  CheckBase64(data, size);
  CSinks sinks;
  opcda::TestSinks registered;
  registered.data = static_cast<IOPCDataCallback*>(&sinks);
  registered.shutdown = static_cast<IOPCShutdown*>(&sinks);
  registered.advise = static_cast<IAdviseSink*>(&sinks);
  opcda::ReceiveBytesForTesting(data, size, piece, registered);
  return 0;
}
