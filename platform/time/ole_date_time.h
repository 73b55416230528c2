#pragma once
// OLE automation dates, as the system's date-time values: a DATE is a double counting days from
// 1899-12-30 00:00, its fraction the time of day. Before that day the value is negative and the
// fraction still counts forward from midnight (-1.25 is 1899-12-29 06:00), so arithmetic works on
// the linear day count and converts back. Valid dates run from 0100-01-01 to 9999-12-31.
//
// Precision: conversions to calendar fields round to the nearest millisecond (a value built from a
// SystemTime with milliseconds gives the same fields back); the texts print whole seconds with the
// milliseconds dropped. Spans give whole totals the way the system counts elapsed time: half a
// second is added (subtracted for a negative span) and the result cut towards zero.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/system_time.h"

namespace platform::time {

class OleDateTimeSpan {
 public:
  enum class Status { valid, invalid, null };

  OleDateTimeSpan() = default;
  explicit OleDateTimeSpan(double days) : m_span(days) {}
  OleDateTimeSpan(int64_t days, int hours, int minutes, int seconds);

  Status GetStatus() const { return m_status; }
  void SetStatus(Status status) { m_status = status; }
  double GetSpan() const { return m_span; }  // days, with fraction
  void SetDateTimeSpan(int64_t days, int hours, int minutes, int seconds);

  // Whole totals, rounded by half a second away from zero and then cut towards zero.
  double GetTotalDays() const;
  double GetTotalHours() const;
  double GetTotalMinutes() const;
  double GetTotalSeconds() const;
  // Components of the same rounded span: days, then hours 0..23, minutes and seconds 0..59 (all
  // carry the sign of a negative span).
  int64_t GetDays() const;
  int GetHours() const;
  int GetMinutes() const;
  int GetSeconds() const;

  OleDateTimeSpan operator+(const OleDateTimeSpan& other) const;
  OleDateTimeSpan operator-(const OleDateTimeSpan& other) const;
  OleDateTimeSpan operator-() const;
  OleDateTimeSpan& operator+=(const OleDateTimeSpan& other) { return *this = *this + other; }
  OleDateTimeSpan& operator-=(const OleDateTimeSpan& other) { return *this = *this - other; }

  // Equal when status and span are equal; ordering compares the spans.
  bool operator==(const OleDateTimeSpan& other) const;
  std::partial_ordering operator<=>(const OleDateTimeSpan& other) const;

 private:
  double m_span = 0.0;
  Status m_status = Status::valid;
};

class OleDateTime {
 public:
  enum class Status { valid, invalid, null };

  // 1899-12-30 00:00, valid.
  OleDateTime() = default;
  // A DATE value; invalid when outside the valid range or not a number.
  explicit OleDateTime(double date);
  // Invalid when the fields are no real date and time or the year is outside 100..9999.
  explicit OleDateTime(const SystemTime& time);
  OleDateTime(int year, int month, int day, int hour, int minute, int second);

  // The current local time from the process clock, milliseconds included.
  static OleDateTime GetCurrentTime();

  Status GetStatus() const { return m_status; }
  void SetStatus(Status status) { m_status = status; }
  double GetDate() const { return m_dt; }  // the DATE value

  // Each returns true and makes the value valid, or returns false and makes it invalid.
  bool SetDateTime(int year, int month, int day, int hour, int minute, int second);
  bool SetDate(int year, int month, int day);   // time 00:00:00
  bool SetTime(int hour, int minute, int second);  // date 1899-12-30
  bool SetSystemTime(const SystemTime& time);

  // False (out untouched) when the value is not valid.
  bool GetAsSystemTime(SystemTime& out) const;
  // Components; -1 when the value is not valid. Day of week 1 = Sunday .. 7 = Saturday; day of year
  // 1 = 1 January.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;
  int GetDayOfYear() const;

  // strftime codes (%Y-%m-%d %H:%M:%S ...) in the C library's current locale; empty when the value
  // is not valid.
  std::wstring Format(const wchar_t* format) const;
  // Reads a date-time text (see date_parse.h). On failure the value becomes invalid (DATE 0).
  bool ParseDateTime(std::wstring_view text);

  // Invalid when either side is invalid or the result leaves the valid range.
  OleDateTime operator+(const OleDateTimeSpan& span) const;
  OleDateTime operator-(const OleDateTimeSpan& span) const;
  OleDateTimeSpan operator-(const OleDateTime& other) const;
  OleDateTime& operator+=(const OleDateTimeSpan& span) { return *this = *this + span; }
  OleDateTime& operator-=(const OleDateTimeSpan& span) { return *this = *this - span; }

  // Equal when status and DATE are equal; ordering compares points in time.
  bool operator==(const OleDateTime& other) const;
  std::partial_ordering operator<=>(const OleDateTime& other) const;

 private:
  bool Fields(SystemTime& out) const;

  double m_dt = 0.0;
  Status m_status = Status::valid;
};

// DATE <-> linear day count (equal to the DATE from 1899-12-30 on; continuous before it).
double OleDateToLinearDays(double date);
double LinearDaysToOleDate(double days);

}  // namespace platform::time
