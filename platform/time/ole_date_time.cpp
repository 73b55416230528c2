/*
 * Dates are held as DATE doubles, but range checks, arithmetic and comparisons first turn them
 * into a linear day count, because a DATE before day zero does not grow evenly with time. Setters
 * funnel into SetSystemTime, which packs calendar fields into the double, and the component
 * getters and Format unpack them through Fields. A status travels beside each number and is merged
 * by the operators, so a result from an invalid or null operand is marked as such.
 */
#include "platform/time/ole_date_time.h"

#include <cmath>
#include <ctime>
#include <cwchar>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/date_parse.h"

namespace platform::time {

namespace {

constexpr double kSecondsPerDay = 86'400.0;
constexpr double kHalfSecond = 0.5 / kSecondsPerDay;  // in days
// 0100-01-01 and the day after 9999-12-31, as linear day counts from 1899-12-30.
constexpr double kMinLinearDays = -657'434.0;
constexpr double kEndLinearDays = 2'958'466.0;
// 1899-12-30, day zero of OLE dates, counted from 1970-01-01.
constexpr int64_t kOleEpochDays = -25'569;
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
constexpr size_t kMaxFormatLength = 64 * 1024;

// Whole span units: half a second towards the sign, then truncation, as elapsed time is counted.
double RoundedTotal(double spanDays, double unitsPerDay) {
  // The half second keeps a total from falling one short through binary fractions. A span of 59.6
  // s becomes 60.1 s, which gives 60 whole seconds and 1 whole minute.
  const double rounded = spanDays + (spanDays < 0 ? -kHalfSecond : kHalfSecond);
  return std::trunc(rounded * unitsPerDay);
}

bool InRange(double linearDays) {
  // The upper end is exclusive so that every time of day on the last date still fits. NaN and
  // infinities are refused.
  return std::isfinite(linearDays) && linearDays >= kMinLinearDays && linearDays < kEndLinearDays;
}

template <typename Status>
Status Combine(Status a, Status b) {
  // Invalid outranks null, whichever side it comes from.
  if (a == Status::invalid || b == Status::invalid) return Status::invalid;
  if (a == Status::null || b == Status::null) return Status::null;
  return Status::valid;
}

}  // namespace

double OleDateToLinearDays(double date) {
  if (date >= 0) return date;
  // ceil finds the day part, since a negative DATE carries its fraction away from zero: -1.25 has
  // day -1 and fraction -0.25, giving -1 + 0.25 = -0.75. Values between -1 and 0 fold onto day
  // zero, so -0.25 and 0.25 are the same moment.
  const double day = std::ceil(date);
  return day - (date - day);
}

double LinearDaysToOleDate(double days) {
  if (days >= 0) return days;
  // floor finds the midnight that starts the day: -0.75 lies in day -1, a quarter day in, and
  // becomes -1.25.
  const double day = std::floor(days);
  return day + (day - days);
}

// ---- OleDateTimeSpan

OleDateTimeSpan::OleDateTimeSpan(int64_t days, int hours, int minutes, int seconds) {
  SetDateTimeSpan(days, hours, minutes, seconds);
}

void OleDateTimeSpan::SetDateTimeSpan(int64_t days, int hours, int minutes, int seconds) {
  // The parts are not range-checked but simply add up, so 36 hours is stored as 1.5 days and reads
  // back as 1 day and 12 hours. Parts may also be negative.
  m_span = static_cast<double>(days) + hours / 24.0 + minutes / (24.0 * 60.0) + seconds / kSecondsPerDay;
  m_status = Status::valid;
}

double OleDateTimeSpan::GetTotalDays() const { return RoundedTotal(m_span, 1.0); }
double OleDateTimeSpan::GetTotalHours() const { return RoundedTotal(m_span, 24.0); }
double OleDateTimeSpan::GetTotalMinutes() const { return RoundedTotal(m_span, 24.0 * 60.0); }
double OleDateTimeSpan::GetTotalSeconds() const { return RoundedTotal(m_span, kSecondsPerDay); }

int64_t OleDateTimeSpan::GetDays() const { return static_cast<int64_t>(GetTotalDays()); }
// The remainder of a negative total is negative in C++: -1.5 days is -36 hours and gives -12.
int OleDateTimeSpan::GetHours() const { return static_cast<int>(static_cast<int64_t>(GetTotalHours()) % 24); }
int OleDateTimeSpan::GetMinutes() const { return static_cast<int>(static_cast<int64_t>(GetTotalMinutes()) % 60); }
int OleDateTimeSpan::GetSeconds() const { return static_cast<int>(static_cast<int64_t>(GetTotalSeconds()) % 60); }

OleDateTimeSpan OleDateTimeSpan::operator+(const OleDateTimeSpan& other) const {
  OleDateTimeSpan result(m_span + other.m_span);
  result.m_status = Combine(m_status, other.m_status);
  return result;
}

OleDateTimeSpan OleDateTimeSpan::operator-(const OleDateTimeSpan& other) const {
  OleDateTimeSpan result(m_span - other.m_span);
  result.m_status = Combine(m_status, other.m_status);
  return result;
}

OleDateTimeSpan OleDateTimeSpan::operator-() const {
  OleDateTimeSpan result(-m_span);
  result.m_status = m_status;
  return result;
}

bool OleDateTimeSpan::operator==(const OleDateTimeSpan& other) const {
  return m_status == other.m_status && m_span == other.m_span;
}

std::partial_ordering OleDateTimeSpan::operator<=>(const OleDateTimeSpan& other) const {
  // Status plays no part here, so spans with equal days but different status are equivalent in
  // order yet not equal under ==.
  return m_span <=> other.m_span;
}

// ---- OleDateTime

OleDateTime::OleDateTime(double date) {
  // The check needs the linear count: 0100-01-01 06:00 is DATE -657434.25, numerically below the
  // minimum, but linear -657433.75, which is inside.
  if (InRange(OleDateToLinearDays(date))) {
    m_dt = date;
  } else {
    m_dt = 0.0;
    m_status = Status::invalid;
  }
}

OleDateTime::OleDateTime(const SystemTime& time) { SetSystemTime(time); }

OleDateTime::OleDateTime(int year, int month, int day, int hour, int minute, int second) {
  SetDateTime(year, month, day, hour, minute, second);
}

OleDateTime OleDateTime::GetCurrentTime() { return OleDateTime(LocalNow()); }

bool OleDateTime::SetSystemTime(const SystemTime& t) {
  if (!IsValidSystemTime(t) || t.wYear < kMinYear || t.wYear > kMaxYear) {
    m_dt = 0.0;
    m_status = Status::invalid;
    return false;
  }
  // Subtracting the negative offset moves the count to the OLE base: 1970-01-01 becomes day 25569.
  const int64_t day = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kOleEpochDays;
  const int64_t msOfDay = ((int64_t{t.wHour} * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
  const double fraction = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
  // Before day zero the fraction still counts forward from midnight, so it is subtracted.
  m_dt = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
  m_status = Status::valid;
  return true;
}

bool OleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  // A coarse check on the plain ints before they are packed into a SystemTime. It lets through
  // values such as year 50, which SetSystemTime then refuses.
  const bool fieldsFit = year >= 0 && year <= kMaxYear && month >= 0 && month <= 12 && day >= 0 && day <= 31 &&
                         hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
  if (!fieldsFit) {
    m_dt = 0.0;
    m_status = Status::invalid;
    return false;
  }
  return SetSystemTime(MakeSystemTime(year, month, day, hour, minute, second, 0));
}

bool OleDateTime::SetDate(int year, int month, int day) { return SetDateTime(year, month, day, 0, 0, 0); }

bool OleDateTime::SetTime(int hour, int minute, int second) {
  return SetDateTime(1899, 12, 30, hour, minute, second);
}

// The common gate for the getters and Format: it fails for a value that is not valid, and the
// getters turn that into -1.
bool OleDateTime::Fields(SystemTime& out) const {
  if (m_status != Status::valid) return false;
  const double linear = OleDateToLinearDays(m_dt);
  if (!InRange(linear)) return false;
  // A time of day is seldom an exact binary fraction and may sit just below its millisecond;
  // cutting instead of rounding could show 10:00:00 as 09:59:59.
  const int64_t totalMs = std::llround(linear * static_cast<double>(kMsPerDay));
  const SystemTime fields = FromEpochMs(totalMs + kOleEpochDays * kMsPerDay);
  // Rounding may carry the last millisecond of 9999-12-31 into a year the type cannot hold.
  if (fields.wYear < kMinYear || fields.wYear > kMaxYear) return false;
  out = fields;
  return true;
}

bool OleDateTime::GetAsSystemTime(SystemTime& out) const { return Fields(out); }

int OleDateTime::GetYear() const {
  SystemTime t;
  return Fields(t) ? t.wYear : -1;
}
int OleDateTime::GetMonth() const {
  SystemTime t;
  return Fields(t) ? t.wMonth : -1;
}
int OleDateTime::GetDay() const {
  SystemTime t;
  return Fields(t) ? t.wDay : -1;
}
int OleDateTime::GetHour() const {
  SystemTime t;
  return Fields(t) ? t.wHour : -1;
}
int OleDateTime::GetMinute() const {
  SystemTime t;
  return Fields(t) ? t.wMinute : -1;
}
int OleDateTime::GetSecond() const {
  SystemTime t;
  return Fields(t) ? t.wSecond : -1;
}
int OleDateTime::GetDayOfWeek() const {
  SystemTime t;
  // SystemTime counts Sunday as 0, here it is 1.
  return Fields(t) ? t.wDayOfWeek + 1 : -1;
}
int OleDateTime::GetDayOfYear() const {
  SystemTime t;
  if (!Fields(t)) return -1;
  // Both counts share the same base, so the difference is the days elapsed this year: 1 March 2024
  // gives 60, plus 1 is day 61.
  return static_cast<int>(DaysFromCivil(t.wYear, t.wMonth, t.wDay) - DaysFromCivil(t.wYear, 1, 1)) + 1;
}

std::wstring OleDateTime::Format(const wchar_t* format) const {
  SystemTime t;
  if (format == nullptr || *format == L'\0' || !Fields(t)) return {};
  std::tm fields{};
  fields.tm_year = t.wYear - 1900;
  fields.tm_mon = t.wMonth - 1;
  fields.tm_mday = t.wDay;
  fields.tm_hour = t.wHour;
  fields.tm_min = t.wMinute;
  fields.tm_sec = t.wSecond;
  fields.tm_wday = t.wDayOfWeek;
  fields.tm_yday = GetDayOfYear() - 1;
  // Negative tells the C library that daylight saving is unknown.
  fields.tm_isdst = -1;
  // wcsftime returns 0 both for a too-small buffer and for an empty result; grow until it fits.
  std::vector<wchar_t> buffer(128);
  // The limit ends the loop for a format whose result really is empty; it then returns empty text,
  // as does a result too long for the largest buffer.
  while (buffer.size() <= kMaxFormatLength) {
    const size_t length = std::wcsftime(buffer.data(), buffer.size(), format, &fields);
    if (length > 0) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

bool OleDateTime::ParseDateTime(std::wstring_view text) {
  SystemTime parsed;
  // The status must be set here because a failed parse leaves nothing to hand to SetSystemTime.
  if (!ParseDateText(text, parsed)) {
    m_dt = 0.0;
    m_status = Status::invalid;
    return false;
  }
  return SetSystemTime(parsed);
}

OleDateTime OleDateTime::operator+(const OleDateTimeSpan& span) const {
  OleDateTime result;
  if (m_status != Status::valid || span.GetStatus() != OleDateTimeSpan::Status::valid) {
    // The returned value keeps DATE 0 and carries just the merged status.
    result.m_status = m_status == Status::invalid || span.GetStatus() == OleDateTimeSpan::Status::invalid
                          ? Status::invalid
                          : Status::null;
    return result;
  }
  // Adding to the raw DATE would go wrong before day zero. For -1.25 plus half a day, the linear
  // sum is -0.75 + 0.5 = -0.25, which converts back to -1.75, 18:00 on the same day; the raw sum
  // -0.75 would mean 18:00 a day later.
  const double linear = OleDateToLinearDays(m_dt) + span.GetSpan();
  if (!InRange(linear)) {
    result.m_status = Status::invalid;
    return result;
  }
  result.m_dt = LinearDaysToOleDate(linear);
  return result;
}

// Negation keeps the span's status, so the status and range rules of addition apply unchanged.
OleDateTime OleDateTime::operator-(const OleDateTimeSpan& span) const { return *this + (-span); }

OleDateTimeSpan OleDateTime::operator-(const OleDateTime& other) const {
  // The difference is computed whatever the statuses are, so callers must check the result's
  // status before using its days.
  OleDateTimeSpan result(OleDateToLinearDays(m_dt) - OleDateToLinearDays(other.m_dt));
  if (m_status != Status::valid || other.m_status != Status::valid) {
    result.SetStatus(m_status == Status::invalid || other.m_status == Status::invalid
                         ? OleDateTimeSpan::Status::invalid
                         : OleDateTimeSpan::Status::null);
  }
  return result;
}

bool OleDateTime::operator==(const OleDateTime& other) const {
  // Compared linearly so that two DATEs for the same moment, such as -0.25 and 0.25, are equal.
  return m_status == other.m_status && OleDateToLinearDays(m_dt) == OleDateToLinearDays(other.m_dt);
}

std::partial_ordering OleDateTime::operator<=>(const OleDateTime& other) const {
  // Raw DATEs would sort times within an early day backwards: -1.75 (18:00) is less than -1.25
  // (06:00). Status is ignored, so a value reset to DATE 0 sorts as day zero.
  return OleDateToLinearDays(m_dt) <=> OleDateToLinearDays(other.m_dt);
}

}  // namespace platform::time
