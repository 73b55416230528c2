#pragma once
// The COM basics the OPC DA client uses, with the names, values and rules of their Windows
// originals: HRESULTs, GUIDs, BSTR, VARIANT with one- and two-dimension SAFEARRAYs, FILETIME, the
// task allocator, clipboard formats, FORMATETC/STGMEDIUM over a global memory block and a stream
// over such a block. Objects follow the IUnknown rules: reference counts, QueryInterface, memory
// handed out by a callee is freed by the caller with CoTaskMemFree (texts, arrays) or the
// matching free function (SysFreeString, VariantClear, SafeArrayDestroy).
// Text is wide (wchar_t, 32 bits); the wire forms convert at the bridge.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/opcda/var_type.h"

using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = uint32_t;
using OPCHANDLE = uint32_t;
using CLIPFORMAT = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;
using BOOL = int32_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CO_S_NOTALLINTERFACES = 0x00080012;
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
// Transport failures of remote calls.
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT HRESULT_RPC_S_CALL_FAILED = static_cast<HRESULT>(0x800706BE);
inline constexpr HRESULT HRESULT_RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- GUIDs -------------------------------------------------------------------------------------

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
inline constexpr GUID GUID_NULL{};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case.
std::wstring GuidToString(const GUID& guid);
// Parses that form (braces optional, either case). False for anything else.
bool GuidFromString(std::wstring_view text, GUID& out);

// ---- task allocator ------------------------------------------------------------------------------

// Memory handed between caller and callee. CoTaskMemAlloc gives null on failure or for 0 bytes;
// CoTaskMemFree accepts null.
void* CoTaskMemAlloc(std::size_t bytes);
void* CoTaskMemRealloc(void* block, std::size_t bytes);
void CoTaskMemFree(void* block);
// A copy of text in task memory (null for null text or when out of memory).
LPWSTR CoTaskMemStrDup(LPCWSTR text);
LPWSTR CoTaskMemStrDup(std::wstring_view text);

// ---- BSTR ----------------------------------------------------------------------------------------

// A BSTR points at its characters; its length (characters) sits before them and a terminator after.
// Null is the empty string.
using BSTR = wchar_t*;
BSTR SysAllocString(LPCWSTR text);
// length characters from text (zero-filled when text is null); null when out of memory.
BSTR SysAllocStringLen(LPCWSTR text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

// ---- FILETIME ------------------------------------------------------------------------------------

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};
// 100-ns intervals since 1601-01-01 UTC.
inline uint64_t FileTimeToUInt64(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME FileTimeFromUInt64(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value & 0xFFFFFFFFu), static_cast<uint32_t>(value >> 32)};
}
void GetSystemTimeAsFileTime(FILETIME* now);

// ---- SAFEARRAY -----------------------------------------------------------------------------------

struct SAFEARRAYBOUND {
  uint32_t cElements = 0;
  int32_t lLbound = 0;
};
// Arrays of one or two dimensions of fixed-size elements (the numeric types and VT_BOOL). The
// bounds are kept in the order they were given: rgsabound[0] first, rgsabound[1] the second
// (whose count is the row length of a two-dimension array).
inline constexpr uint16_t kSafeArrayMaxDims = 2;
struct SAFEARRAY {
  uint16_t cDims = 0;
  uint16_t fFeatures = 0;
  uint32_t cbElements = 0;
  uint32_t cLocks = 0;
  void* pvData = nullptr;
  SAFEARRAYBOUND rgsabound[kSafeArrayMaxDims];
  VARTYPE vt = VT_EMPTY;  // element type
};
// Size in bytes of one element of type vt; 0 for types an array cannot hold.
uint32_t SafeArrayElementSize(VARTYPE vt);
// A zero-filled array; null for an unsupported type, 0 or more than two dimensions, a size that
// overflows or does not fit in memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(const SAFEARRAY* source, SAFEARRAY** copy);
uint32_t SafeArrayGetDim(const SAFEARRAY* array);
uint32_t SafeArrayGetElemsize(const SAFEARRAY* array);
// Number of elements (product of the counts); false when it overflows 32 bits or the array is null.
bool SafeArrayElementCount(const SAFEARRAY* array, uint32_t& count);

// ---- VARIANT -------------------------------------------------------------------------------------

class IUnknown;
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t wReserved1 = 0;
  uint16_t wReserved2 = 0;
  uint16_t wReserved3 = 0;
  union {
    int64_t llVal = 0;
    uint64_t ullVal;
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    SAFEARRAY* parray;
    IUnknown* punkVal;
  };
};
void VariantInit(VARIANT* value);
// Frees what the variant owns (string, array, interface) and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);
// Deep copy; dest is cleared first. E_OUTOFMEMORY / DISP_E_BADVARTYPE leave dest VT_EMPTY.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// ---- IUnknown --------------------------------------------------------------------------------------

extern const IID IID_IUnknown;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// ---- COM start, classes ------------------------------------------------------------------------------

inline constexpr uint32_t COINIT_MULTITHREADED = 0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 2;
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr uint32_t CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Nothing to set up on Linux: both succeed and do nothing.
HRESULT CoInitializeEx(void* reserved, uint32_t mode);
void CoUninitialize();

// ---- clipboard formats, global memory, streams, data transfer ------------------------------------------

// Registers a format name process-wide: the same name (without regard to case) gives the same
// number, from 0xC000 up. 0 for a null or empty name.
CLIPFORMAT RegisterClipboardFormat(LPCWSTR name);
// The registered name of a format; empty for an unknown number.
std::wstring ClipboardFormatName(CLIPFORMAT format);

struct GlobalBlock;
using HGLOBAL = GlobalBlock*;
inline constexpr uint32_t GMEM_MOVEABLE = 0x2;
// A block of bytes (zero-filled); null when out of memory.
HGLOBAL GlobalAlloc(uint32_t flags, std::size_t bytes);
// Returns null on success, the block otherwise (as Windows does).
HGLOBAL GlobalFree(HGLOBAL block);
std::size_t GlobalSize(HGLOBAL block);
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);

inline constexpr uint32_t TYMED_NULL = 0;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t DVASPECT_CONTENT = 1;

struct FORMATETC {
  CLIPFORMAT cfFormat = 0;
  void* ptd = nullptr;  // target device: always none here
  uint32_t dwAspect = 0;
  int32_t lindex = 0;
  uint32_t tymed = 0;
};
struct STGMEDIUM {
  uint32_t tymed = TYMED_NULL;
  HGLOBAL hGlobal = nullptr;
  IUnknown* pUnkForRelease = nullptr;
};
// Frees the medium's block unless another object owns it (pUnkForRelease, which is released).
void ReleaseStgMedium(STGMEDIUM* medium);

inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

extern const IID IID_IStream;
// A byte stream. Read copies at most the bytes left and reports how many (S_OK even when fewer
// than asked); a seek to before the start fails with STG_E_INVALIDFUNCTION, one past the end is
// allowed (a later read then gives 0 bytes).
class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* buffer, uint32_t bytes, uint32_t* bytesRead) = 0;
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) = 0;
};
// A stream over the bytes of block (which must outlive the stream unless deleteOnRelease is set,
// in which case the stream frees it). E_INVALIDARG for a null block.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, bool deleteOnRelease, IStream** stream);
