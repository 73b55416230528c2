#pragma once
// Value texts of points and the check of dotted IPv4 connection texts, shared by the engines and
// the field-bus drivers.
#include <string>

// True when the text is exactly four decimal numbers 0 … 255 joined by '.', read the way
// "%d.%d.%d.%d%c" reads it: white space and a sign may precede each number, nothing may follow
// the fourth.
bool IsValidIPv4(const std::string& text);

// The value as text in general notation, keeping the whole integer part plus `decimals` digits
// after the point; trailing zeros are dropped (12.3456 -> "12.35", 100 -> "100" with 2 decimals).
// A minus sign and a leading "0" each take one of the digits.
std::wstring DoubleToWString(int decimals, double value);
