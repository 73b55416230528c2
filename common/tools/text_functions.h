#pragma once
// The system's free text, time and number functions. Wide text is std::wstring; "ANSI" text is the
// system code page (936); a null pointer argument counts as empty. None of them throws and none
// keeps state, so each may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

// ---- encoding conversions

// Code page 936 -> wide over the whole zero-terminated text.
std::wstring AnsiToWideString(const char* text);
// Wide -> code page 936; characters the code page cannot hold become '?'.
std::string WideToAnsiString(const wchar_t* text);
// Code page 936 -> wide; the result ends at the first zero byte of the input.
std::wstring AnsiToWide(std::string_view text);
// Wide -> code page 936; the result ends at the first zero character of the input.
std::string WideToAnsi(std::wstring_view text);
std::wstring Utf8ToWideString(const char* text);
// out is replaced by the converted input (empty for an empty input).
void Utf8StringToWide(std::string_view utf8, std::wstring& out);
void WideStringToUtf8(std::wstring_view wide, std::string& out);
// Empty for null, for an empty text and for a text of 2^30 characters or more.
std::string WideToUtf8String(const wchar_t* text);
// Code page 936 -> UTF-8.
std::string AnsiToUtf8String(const char* text);

// ---- time texts

// "2024-03-05 07:08:09" (milliseconds dropped).
std::string SystemTimeToText(const SystemTime& time);
// The same with the year padded by blanks to four places (" 800-01-02 03:04:05").
std::wstring SystemTimeToWideText(const SystemTime& time);
// A valid value as SystemTimeToWideText; an invalid or null one as the all-zero time.
std::wstring DateTimeToWideText(const platform::time::OleDateTime& time);
// Reads a UTF-8 date-time text; true and out set on success, false and out untouched otherwise.
bool ParseDateTimeText(SystemTime& out, std::string_view text);
// "<local time>--<text>" for a text shorter than 226 bytes, else empty.
std::string FormatTimestampedText(std::string_view text);

// ---- numbers

std::string Int64ToText(int64_t value);
std::wstring Int64ToWideText(int64_t value);

// ---- text lists

// out receives every piece between separators, empty pieces included; an empty text gives none.
void SplitString(const std::wstring& text, wchar_t separator, std::vector<std::wstring>& out);

// The leading number of a command text (blanks first, as atof reads it); false when there is none,
// so that a command without a number is refused rather than taken as 0.
bool ParseCommandNumber(const std::wstring& text, double& value);
// Replaces every occurrence of search, going on after each inserted replacement; an empty search
// text changes nothing. replaced tells whether anything was replaced.
std::wstring ReplaceAllW(std::wstring_view text, std::wstring_view search, std::wstring_view replacement,
                         bool& replaced);
