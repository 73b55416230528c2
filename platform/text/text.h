#pragma once
// Text encodings and number parsing. Inside the programs text is std::wstring (32-bit wchar_t holding
// code points); the databases, JSON, queues and HTTP carry UTF-8; files and most project-file columns
// carry code page 936 (the "system code page" of the installations). No function here throws: a
// conversion that fails yields an empty result.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// UTF-8 -> wide. Invalid sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view utf8);
// Wide -> UTF-8. Code points that are not valid (surrogates, > U+10FFFF) become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// The same, replacing the content of out (its capacity is reused: for loops over many values).
void Utf8ToWideInto(std::string_view utf8, std::wstring& out);
void WideToUtf8Into(std::wstring_view wide, std::string& out);

// Code page 936 (GBK) -> wide. Bytes that do not decode become U+FFFD.
std::wstring Cp936ToWide(std::string_view cp936);
// Wide -> code page 936. Characters the code page cannot hold become '?' (the code page's default).
std::string WideToCp936(std::wstring_view wide);

// Number of UTF-16 code units the text would occupy (characters above U+FFFF count twice).
std::size_t Utf16Length(std::wstring_view wide);

// C-runtime style parsing: leading white space skipped, the longest valid prefix read, 0 when no
// number starts the text. Out-of-range integers saturate like strtol. Floating texts follow strtod
// with '.' as the decimal point whatever the locale: "0x" hex, "inf" and "nan" are read, a value too
// large becomes +-HUGE_VAL and one too small 0.
double WideToDouble(std::wstring_view text);    // _wtof
int WideToInt(std::wstring_view text);          // _wtoi
int64_t WideToInt64(std::wstring_view text);    // _wtoi64
double NarrowToDouble(std::string_view text);   // atof
int NarrowToInt(std::string_view text);         // atoi
int64_t NarrowToInt64(std::string_view text);   // _atoi64

// Case-insensitive comparison of wide text (simple per-character case folding, as CString::CompareNoCase).
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToLower(std::wstring_view text);
std::wstring ToUpper(std::wstring_view text);
// Simple one-to-one case mapping of one character (Unicode's, independent of the process locale).
wchar_t ToLowerChar(wchar_t c);
wchar_t ToUpperChar(wchar_t c);

// The text with every line feed stored as CR LF, as Windows text files hold it; a line feed that
// already follows a carriage return is left alone ("\r\n" does not become "\r\r\n").
std::wstring ToCrLf(std::wstring_view text);

// printf-style formatting into wide and narrow text; empty for a null format or a formatting error.
// In a wide format a wide text argument is written %ls: %s there means a narrow (multibyte) text,
// which the C library converts in the process locale. A result of a million characters or more is
// taken as a formatting error.
std::wstring FormatW(const wchar_t* format, ...);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWV(const wchar_t* format, va_list args);
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform::text
