#pragma once
// Free functions of the OPC client: type names, the value of a write from its text, and the
// error line written to the console and the day's core error file.
#include <string>

#include "platform/opcda/opc.h"

// "Short", "Long", "Float", … for the type (array bit masked off, " Array" appended when set);
// "Native" for any other type.
std::wstring GetOPCDataTypeName(VARTYPE type);

// The value of a write of text to an item of scalar type; false (value VT_EMPTY) when the type
// takes no text.
bool TextToVariant(VARTYPE type, const std::wstring& text, VARIANT& value);

// The value of a write of text to an item whose current value holds an array of one or two
// dimensions: a copy of that array with the elements the text names replaced; false when the
// current value holds no such array or an element is too long.
bool TextToArrayVariant(const VARIANT& current, const std::wstring& text, VARIANT& value);

// The value of a write of text to item type (the type of its current value, or its data type while
// it has none); false when the write is refused.
bool TextToWriteValue(VARTYPE type, const VARIANT& current, const std::wstring& text, VARIANT& value);

// Prints text on the console and appends "HH:MM:SS::" and text to log/core_err_Y_MM_DD.log beside
// the program (code page 936). Failures are dropped.
void WriteOPCErrLog(const std::wstring& text);
// The same line appended to the day's core error file only.
void AppendOPCErrLog(const std::wstring& text);

// A number as text that reads back as the same double: an integral value as an integer
// ("2000000", never "2e+06"), any other value in the shortest form that reads back exactly.
std::wstring NumberText(double value);
