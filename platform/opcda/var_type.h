#pragma once
// Variant type codes with the values Windows gives them (VARENUM). Project files and OPC servers
// carry these numbers.
#include <cstdint>

enum VARENUM : int32_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_VARIANT = 12,
  VT_FILETIME = 64,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

// Mask of the type bits without the array and by-reference flags.
inline constexpr int32_t VT_TYPEMASK = 0x0FFF;

// A variant type code in its 16-bit form, as OPC items carry it.
using VARTYPE = uint16_t;
