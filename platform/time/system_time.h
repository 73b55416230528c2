#pragma once
// Calendar time as the system keeps it: the fields of a Windows SYSTEMTIME, in local time unless a
// caller says otherwise.
#include <compare>
#include <cstdint>

namespace platform::time {

struct SystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;

  // Ordering by the calendar fields (day of week ignored).
  friend bool operator==(const SystemTime& a, const SystemTime& b);
  friend std::strong_ordering operator<=>(const SystemTime& a, const SystemTime& b);
};

// Builds a SystemTime from its calendar fields; the day of week is computed.
SystemTime MakeSystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int milliseconds = 0);

// Calendar arithmetic on the proleptic Gregorian calendar, shared by the clock and the OLE dates.
constexpr int64_t kMsPerDay = 86'400'000;
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
// Days from 1970-01-01 to the given date (negative before it). Fields are not checked.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
int DayOfWeekFromDays(int64_t days);  // 0 = Sunday
// Whether the fields name a real date and time (year 1..9999, milliseconds 0..999; day of week ignored).
bool IsValidSystemTime(const SystemTime& time);
// The calendar fields as milliseconds since 1970-01-01 00:00 of the same zone, and back.
int64_t ToEpochMs(const SystemTime& time);
SystemTime FromEpochMs(int64_t ms);

}  // namespace platform::time

using platform::time::SystemTime;
