/*
 * Turns operator text into the VARIANT an OPC item write needs, names item types for display,
 * formats numbers as text and appends error lines to a daily log. TextToWriteValue is the entry
 * for writes: it sends scalar types to TextToVariant and array types to TextToArrayVariant, which
 * starts from a copy of the item's present array and overwrites only the elements the text gives.
 * The functions keep no state between calls. A conversion reports refusal by returning false,
 * while the log functions swallow their own exceptions.
 */
#include "dataengine/sources/opc/opc_functions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwctype>

#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::text::FormatW;
using platform::text::WideToDouble;
using platform::text::WideToInt;
using platform::text::WideToInt64;

namespace {

// Longest part of a write text that is looked at, and longest element in it.
constexpr std::size_t kArrayTextLimit = 257;
constexpr std::size_t kArrayElementLimit = 259;

// Must list the same types as the cases of StoreElement. Elements of other types, such as VT_BSTR,
// hold more than a plain number, so they keep what the array copy gave them.
bool ArrayElementConvertible(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_R8:
    case VT_I1:
    case VT_UI1:
      return true;
    default:
      return false;
  }
}

// Writes the element's raw bytes at p, which must have room for one element of type vt. Signed and
// unsigned types of one width share a case because the stored bits are the same: "-1" gives 0xFFFF
// for both VT_I2 and VT_UI2.
void StoreElement(VARTYPE vt, const std::wstring& text, void* p) {
  switch (vt) {
    case VT_I2:
    case VT_UI2: {
      const auto w = static_cast<uint16_t>(WideToInt(text));
      std::memcpy(p, &w, sizeof w);
      break;
    }
    case VT_I4:
    case VT_UI4: {
      // Parsed as 64 bits so that the upper half of the unsigned range, up to 4294967295, survives
      // the narrowing.
      const auto d = static_cast<uint32_t>(WideToInt64(text));
      std::memcpy(p, &d, sizeof d);
      break;
    }
    case VT_R4: {
      const auto f = static_cast<float>(WideToDouble(text));
      std::memcpy(p, &f, sizeof f);
      break;
    }
    case VT_R8: {
      const double d = WideToDouble(text);
      std::memcpy(p, &d, sizeof d);
      break;
    }
    case VT_I1:
    case VT_UI1: {
      const auto b = static_cast<uint8_t>(WideToInt(text));
      std::memcpy(p, &b, sizeof b);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// The array flag is masked off for the lookup and added back as a suffix: VT_ARRAY | VT_R4 gives
// "Float Array". Types without a case read "Native".
std::wstring GetOPCDataTypeName(VARTYPE type) {
  std::wstring name;
  switch (type & ~VT_ARRAY) {
    case VT_I2:
      name = L"Short";
      break;
    case VT_I4:
      name = L"Long";
      break;
    case VT_R4:
      name = L"Float";
      break;
    case VT_R8:
      name = L"Double";
      break;
    case VT_BSTR:
      name = L"String";
      break;
    case VT_BOOL:
      name = L"Boolean";
      break;
    case VT_I1:
      name = L"Char";
      break;
    case VT_UI1:
      name = L"Byte";
      break;
    case VT_UI2:
      name = L"Word";
      break;
    case VT_UI4:
      name = L"DWord";
      break;
    default:
      name = L"Native";
      break;
  }
  if (type & VT_ARRAY) name += L" Array";
  return name;
}

// The value must be initialized on entry because its old content is released first. On success the
// caller owns the result and has to clear it, which frees the string of a VT_BSTR.
bool TextToVariant(VARTYPE type, const std::wstring& text, VARIANT& value) {
  VariantClear(&value);
  switch (type) {
    case VT_I2:
      value.iVal = static_cast<int16_t>(WideToInt(text));
      break;
    case VT_UI2:
      value.uiVal = static_cast<uint16_t>(WideToInt(text));
      break;
    case VT_I4:
      value.lVal = WideToInt(text);
      break;
    case VT_UI4:
      value.ulVal = static_cast<uint32_t>(WideToInt64(text));
      break;
    case VT_R4:
      value.fltVal = static_cast<float>(WideToDouble(text));
      break;
    case VT_R8:
      value.dblVal = WideToDouble(text);
      break;
    case VT_BSTR:
      value.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
      if (!value.bstrVal) return false;
      break;
    case VT_BOOL:
      // Only the lowest 8 bits count: "256" is false.
      value.boolVal = (WideToInt(text) & 0xFF) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I1:
      value.cVal = static_cast<int8_t>(WideToInt(text));
      break;
    case VT_UI1:
      value.bVal = static_cast<uint8_t>(WideToInt(text));
      break;
    default:
      return false;
  }
  // Set last, so a refused type or a failed string allocation leaves the value empty instead of
  // typed without content.
  value.vt = type;
  return true;
}

// With two rows of three, "[1,2],[9]" writes elements 0, 1 and 3; elements 2, 4 and 5 keep their
// current values. The value must not be the same variant as current, since it is cleared before
// current is read.
bool TextToArrayVariant(const VARIANT& current, const std::wstring& text, VARIANT& value) {
  VariantClear(&value);
  if (!(current.vt & VT_ARRAY) || !current.parray || current.parray->cDims < 1 || current.parray->cDims > 2) {
    return false;
  }
  // The copy has its own array, so the stores below leave current unchanged.
  if (FAILED(VariantCopy(&value, &current))) return false;
  SAFEARRAY* array = value.parray;
  const auto vt = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
  uint32_t total = 0;
  SafeArrayElementCount(array, total);
  // With two dimensions, rgsabound[1] is the leftmost one, whose index runs fastest in memory, so
  // a row is a run of neighbouring elements.
  const uint32_t rowLength = array->cDims == 2 ? array->rgsabound[1].cElements : array->rgsabound[0].cElements;
  const std::wstring used = text.substr(0, kArrayTextLimit);
  std::size_t pos = 0;
  uint32_t index = 0;
  uint32_t inRow = 0;
  auto* data = static_cast<uint8_t*>(array->pvData);
  // A row skip can move index up to the total, so the bound is tested again before each store.
  while (index < total && pos < used.size()) {
    while (pos < used.size() && (used[pos] == L'[' || std::iswspace(used[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < used.size() && used[pos] != L',' && used[pos] != L']') ++pos;
    std::wstring element = used.substr(start, pos - start);
    while (!element.empty() && std::iswspace(element.back())) element.pop_back();
    if (element.size() > kArrayElementLimit) {
      VariantClear(&value);
      return false;
    }
    if (pos == used.size() && element.empty()) break;
    // An empty element still takes its place: "1,,3" leaves the second element as it was.
    if (!element.empty() && ArrayElementConvertible(vt)) {
      StoreElement(vt, element, data + static_cast<std::size_t>(index) * array->cbElements);
    }
    ++index;
    ++inRow;
    if (pos == used.size()) break;
    if (used[pos] == L']') {
      // The rest of the row keeps its values.
      ++pos;
      // A row of three closed after two elements moves index one further, to the start of the next
      // row.
      if (rowLength > 0 && inRow < rowLength) index += rowLength - inRow;
      inRow = 0;
      std::size_t next = pos;
      while (next < used.size() && std::iswspace(used[next])) ++next;
      // The comma between rows is consumed here; left in place, it would count as an empty element
      // and shift the next row by one.
      if (next < used.size() && used[next] == L',') pos = next + 1;
    } else {
      ++pos;  // ','
      // Lets a list without brackets run across rows, with inRow still counting from the start of
      // the current one.
      if (rowLength > 0 && inRow == rowLength) inRow = 0;
    }
  }
  return true;
}

// Only array types use current, as the source of shape and unchanged elements; for scalars it is
// ignored.
bool TextToWriteValue(VARTYPE type, const VARIANT& current, const std::wstring& text, VARIANT& value) {
  if (type & VT_ARRAY) return TextToArrayVariant(current, text, value);
  return TextToVariant(type, text, value);
}

// The console has its own try block, so a failure there still lets the line reach the log file.
void WriteOPCErrLog(const std::wstring& text) {
  try {
    platform::console::Write(text);
  } catch (...) {
  }
  AppendOPCErrLog(text);
}

void AppendOPCErrLog(const std::wstring& text) {
  try {
    std::wstring folder;
    GetModuleDirectory(folder);
    folder += L"/log";
    if (!CreateFolderIfMissing(folder)) return;
    // Read once, so the day in the file name and the time in the line belong to the same moment.
    const platform::time::SystemTime now = platform::time::LocalNow();
    const std::wstring path = FormatW(L"%ls/core_err_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
    platform::files::AppendLineCp936(platform::text::WideToUtf8(path),
                                     FormatW(L"%02d:%02d:%02d::", now.wHour, now.wMinute, now.wSecond) + text);
  } catch (...) {
  }
}

// Gives "3000000" for 3000000.0, where the shortest form below would be "3e+06". Fractions and
// larger values take that shortest form, which reads back as the same double.
std::wstring NumberText(double value) {
  // Integral values below 2^63 print as integers: item types that read integers stop at an exponent.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18) {
    return std::to_wstring(static_cast<int64_t>(value));
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc()) return {};
  return std::wstring(buffer, result.ptr);
}
