#include "platform/time/system_time.h"

#include <tuple>

namespace platform::time {

namespace {

auto CalendarFields(const SystemTime& t) {
  return std::tie(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool operator==(const SystemTime& a, const SystemTime& b) { return CalendarFields(a) == CalendarFields(b); }

std::strong_ordering operator<=>(const SystemTime& a, const SystemTime& b) {
  return CalendarFields(a) <=> CalendarFields(b);
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

// Era-based conversion: a 400-year era of the Gregorian calendar has exactly 146097 days, and
// counting the year from March puts the leap day at the end of the year.
int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                   // 0..399
  const int64_t mp = (month + 9) % 12;                                 // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;                    // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // 0..146096
  return era * 146097 + doe - 719468;                                  // 719468: 0000-03-01 to 1970-01-01
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

int DayOfWeekFromDays(int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

bool IsValidSystemTime(const SystemTime& t) {
  return t.wYear >= 1 && t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

SystemTime MakeSystemTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  SystemTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  t.wSecond = static_cast<uint16_t>(second);
  t.wMilliseconds = static_cast<uint16_t>(milliseconds);
  t.wDayOfWeek = static_cast<uint16_t>(DayOfWeekFromDays(DaysFromCivil(year, month, day)));
  return t;
}

int64_t ToEpochMs(const SystemTime& t) {
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
  return days * kMsPerDay + ((int64_t{t.wHour} * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
}

SystemTime FromEpochMs(int64_t ms) {
  const int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  SystemTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wDayOfWeek = static_cast<uint16_t>(DayOfWeekFromDays(days));
  t.wMilliseconds = static_cast<uint16_t>(rest % 1000);
  rest /= 1000;
  t.wSecond = static_cast<uint16_t>(rest % 60);
  rest /= 60;
  t.wMinute = static_cast<uint16_t>(rest % 60);
  t.wHour = static_cast<uint16_t>(rest / 60);
  return t;
}

}  // namespace platform::time
