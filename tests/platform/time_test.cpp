/*
 * Checks calendar arithmetic, date text parsing, OLE date values and the replaceable clock against
 * known dates and against each other. SystemTime is the common form: MakeSystemTime builds the
 * expected values, and Show turns both sides into text so that a failure can be read. The OLE
 * tests take fields to a DATE number and back, with special care around day zero, 1899-12-30,
 * where the number changes sign. The clock tests step a FakeClock by hand; installing it affects
 * the whole process, so it is bound to a scope and removed before real time is looked at.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/time/clock.h"
#include "platform/time/date_parse.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;

// Comparing this text is stricter than ==, because it includes the day of week, which == ignores.
std::string Show(const SystemTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d (dow %d)", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return buffer;
}

// ---- calendar

TEST(Calendar, DayNumbersAndWeekdaysOfKnownDates) {
  struct Case {
    int year, month, day;
    int64_t daysFrom1970;
    int dayOfWeek;  // 0 = Sunday
  };
  // The values tie in with the OLE dates tested below: day zero is -25569 here, and 2024-03-05 is
  // 19787, which is 45356 - 25569.
  const std::vector<Case> cases = {
      {1970, 1, 1, 0, 4},        {1899, 12, 30, -25569, 6}, {2000, 2, 29, 11016, 2},
      {2024, 3, 5, 19787, 2},    {100, 1, 1, -683003, 5},   {9999, 12, 31, 2932896, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(platform::time::DaysFromCivil(c.year, c.month, c.day), c.daysFrom1970);
    EXPECT_EQ(MakeSystemTime(c.year, c.month, c.day).wDayOfWeek, c.dayOfWeek);
  }
}

TEST(Calendar, DayNumbersRoundTripOverTheWholeRange) {
  // Starts one day before the first date of the loop, so that the step check already holds for
  // 0100-01-01.
  int64_t previous = platform::time::DaysFromCivil(99, 12, 31);
  for (int year = 100; year <= 9999; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= platform::time::DaysInMonth(year, month); ++day) {
        const int64_t days = platform::time::DaysFromCivil(year, month, day);
        // Together with the fixed dates of the test above, steps of exactly one pin down every day
        // number in the range. ASSERT stops at the first miss; the loop covers about 3.6 million
        // days and would otherwise flood the output.
        ASSERT_EQ(days, previous + 1) << year << "-" << month << "-" << day;
        int y = 0, m = 0, d = 0;
        platform::time::CivilFromDays(days, y, m, d);
        ASSERT_TRUE(y == year && m == month && d == day) << year << "-" << month << "-" << day;
        previous = days;
      }
    }
  }
}

TEST(Calendar, SystemTimeOrdersByFieldsIgnoringDayOfWeek) {
  SystemTime a = MakeSystemTime(2024, 3, 5, 7, 8, 9, 100);
  SystemTime b = a;
  // 2024-03-05 is a Tuesday (2), so 0 really differs from the value in a.
  b.wDayOfWeek = 0;
  EXPECT_EQ(a, b);
  EXPECT_LT(a, MakeSystemTime(2024, 3, 5, 7, 8, 9, 101));
  // The earlier year decides, although the later fields of the other value are larger.
  EXPECT_GT(a, MakeSystemTime(2023, 12, 31, 23, 59, 59, 999));
  EXPECT_TRUE(platform::time::IsValidSystemTime(MakeSystemTime(2024, 2, 29)));
  // MakeSystemTime does not refuse impossible fields, so validity has to be asked for separately.
  EXPECT_FALSE(platform::time::IsValidSystemTime(MakeSystemTime(2023, 2, 29)));
  EXPECT_FALSE(platform::time::IsValidSystemTime(MakeSystemTime(2024, 1, 1, 24)));
  EXPECT_FALSE(platform::time::IsValidSystemTime(SystemTime{}));
}

// ---- date parser

TEST(DateParse, AcceptsTheWrittenForms) {
  struct Case {
    std::wstring text;
    SystemTime expected;
  };
  // A time without a date gets 1899-12-30, the OLE day zero, so as a DATE it is a pure fraction:
  // 07:08:09 stays between 0 and 1. Missing seconds count as 0.
  const std::vector<Case> cases = {
      {L"2024-03-05 07:08:09", MakeSystemTime(2024, 3, 5, 7, 8, 9)},
      {L"2024-03-05 07:08", MakeSystemTime(2024, 3, 5, 7, 8, 0)},
      {L"2024-03-05", MakeSystemTime(2024, 3, 5)},
      {L"2024/03/05 23:59:59", MakeSystemTime(2024, 3, 5, 23, 59, 59)},
      {L"2024/3/5 7:08", MakeSystemTime(2024, 3, 5, 7, 8, 0)},
      {L"2024/03/05", MakeSystemTime(2024, 3, 5)},
      {L"2024-03-05T07:08:09", MakeSystemTime(2024, 3, 5, 7, 8, 9)},
      {L"  2024-03-05   07:08:09.987  ", MakeSystemTime(2024, 3, 5, 7, 8, 9)},  // fraction dropped
      {L"2024-02-29 00:00:00", MakeSystemTime(2024, 2, 29)},
      {L"07:08:09", MakeSystemTime(1899, 12, 30, 7, 8, 9)},
      {L"7:08", MakeSystemTime(1899, 12, 30, 7, 8, 0)},
      {L"0100-01-01", MakeSystemTime(100, 1, 1)},
      {L"9999-12-31 23:59:59", MakeSystemTime(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    SystemTime out;
    ASSERT_TRUE(platform::time::ParseDateText(c.text, out));
    EXPECT_EQ(Show(out), Show(c.expected));
  }
  SystemTime narrow;
  ASSERT_TRUE(platform::time::ParseDateText(std::string_view("2024-03-05 07:08:09"), narrow));
  EXPECT_EQ(Show(narrow), Show(MakeSystemTime(2024, 3, 5, 7, 8, 9)));
}

TEST(DateParse, RejectsTextThatIsNoRealDate) {
  // Among these, 24:00:00 is not taken as midnight of the next day, separators may not be mixed, a
  // T must be followed by a time, a year needs exactly four digits and may not lie before 100, and
  // nothing but blanks may follow.
  const std::vector<std::wstring> cases = {
      L"", L"   ", L"hello", L"2024", L"2024-03", L"2024-02-30", L"2023-02-29", L"2024-13-01", L"2024-00-10",
      L"2024-03-00", L"25:00", L"24:00:00", L"12:60", L"12:00:60", L"2024-03-05 25:00:00",
      L"2024-03-05 07:08:09 x", L"2024-03-05x", L"2024-03/05", L"2024-03-05T", L"0099-12-31", L"24-03-05",
      L"20245-03-05", L"2024-03-05 07", L"2024-03-05 07:08:09.", L"123:00", L"12:345", L"温度",
      L"2024\uFF0D03\uFF0D05",  // full-width hyphens
  };
  for (const auto& text : cases) {
    // Narrowing each wide character loses the high bits of the Chinese text. That is acceptable
    // for a trace label, but the result needs escaping before it is printed.
    SCOPED_TRACE(testing::PrintToString(std::string(text.begin(), text.end())));
    // The fields hold distinct non-zero values, so a parser that stored some of them before it
    // failed would be caught by the comparison below.
    SystemTime out = MakeSystemTime(2000, 1, 1, 1, 1, 1, 1);
    const SystemTime before = out;
    EXPECT_FALSE(platform::time::ParseDateText(text, out));
    EXPECT_EQ(out, before);
  }
}

// ---- OLE dates

TEST(OleDateTime, DateValuesMatchTheOleDayCount) {
  struct Case {
    SystemTime time;
    double date;
  };
  // The whole part counts days from 1899-12-30 and the fraction is the time of day, so noon is .5.
  // For negative dates the sign covers only the day: 1899-12-29 06:00 is day -1 with fraction .25,
  // written -1.25 and not -0.75.
  const std::vector<Case> cases = {
      {MakeSystemTime(1899, 12, 30), 0.0},
      {MakeSystemTime(1900, 1, 1), 2.0},
      {MakeSystemTime(2024, 3, 5, 12), 45356.5},
      {MakeSystemTime(2024, 3, 5, 18), 45356.75},
      {MakeSystemTime(1899, 12, 29, 6), -1.25},  // before day zero the fraction counts forward
      {MakeSystemTime(1800, 1, 1), -36522.0},
      {MakeSystemTime(100, 1, 1), -657434.0},
      {MakeSystemTime(9999, 12, 31), 2958465.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.time));
    const OleDateTime value(c.time);
    ASSERT_EQ(value.GetStatus(), OleDateTime::Status::valid);
    EXPECT_DOUBLE_EQ(value.GetDate(), c.date);
    SystemTime back;
    ASSERT_TRUE(OleDateTime(c.date).GetAsSystemTime(back));
    EXPECT_EQ(Show(back), Show(c.time));
  }
}

TEST(OleDateTime, FieldsRoundTripToTheMillisecond) {
  // Near 2958465 neighbouring doubles are 2^-31 of a day apart, about 0.04 ms. A millisecond
  // therefore fits but is not exact, and a conversion that truncated could come back one
  // millisecond short.
  const std::vector<SystemTime> cases = {
      MakeSystemTime(2024, 3, 5, 7, 8, 9, 123), MakeSystemTime(2023, 12, 31, 23, 59, 59, 999),
      MakeSystemTime(1899, 12, 29, 23, 59, 59, 1), MakeSystemTime(1850, 6, 15, 0, 0, 0, 500),
      MakeSystemTime(100, 1, 1, 0, 0, 0, 1),     MakeSystemTime(9999, 12, 31, 23, 59, 59, 999),
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(Show(t));
    const OleDateTime value(t);
    SystemTime back;
    ASSERT_TRUE(value.GetAsSystemTime(back));
    EXPECT_EQ(Show(back), Show(t));
    EXPECT_EQ(value.GetYear(), t.wYear);
    EXPECT_EQ(value.GetMonth(), t.wMonth);
    EXPECT_EQ(value.GetDay(), t.wDay);
    EXPECT_EQ(value.GetHour(), t.wHour);
    EXPECT_EQ(value.GetMinute(), t.wMinute);
    EXPECT_EQ(value.GetSecond(), t.wSecond);
    // OleDateTime counts weekdays from 1 for Sunday, SystemTime from 0.
    EXPECT_EQ(value.GetDayOfWeek(), t.wDayOfWeek + 1);
  }
}

TEST(OleDateTime, ImpossibleFieldsAndRangesAreInvalid) {
  EXPECT_EQ(OleDateTime(2024, 2, 30, 0, 0, 0).GetStatus(), OleDateTime::Status::invalid);
  EXPECT_EQ(OleDateTime(2024, 1, 1, 24, 0, 0).GetStatus(), OleDateTime::Status::invalid);
  // A negative field must be rejected as it stands, not after conversion to an unsigned type.
  EXPECT_EQ(OleDateTime(2024, -1, 1, 0, 0, 0).GetStatus(), OleDateTime::Status::invalid);
  EXPECT_EQ(OleDateTime(99, 12, 31, 0, 0, 0).GetStatus(), OleDateTime::Status::invalid);
  EXPECT_EQ(OleDateTime(10000, 1, 1, 0, 0, 0).GetStatus(), OleDateTime::Status::invalid);
  // One day past either end of the range: 9999-12-31 is 2958465 and 0100-01-01 is -657434.
  EXPECT_EQ(OleDateTime(2958466.0).GetStatus(), OleDateTime::Status::invalid);
  EXPECT_EQ(OleDateTime(-657435.0).GetStatus(), OleDateTime::Status::invalid);

  OleDateTime invalid(2024, 2, 30, 0, 0, 0);
  // A failed read must leave the caller's value alone, so it starts with a recognisable date.
  SystemTime untouched = MakeSystemTime(2001, 2, 3);
  EXPECT_FALSE(invalid.GetAsSystemTime(untouched));
  EXPECT_EQ(untouched, MakeSystemTime(2001, 2, 3));
  // Getters report an invalid value as -1, which no real field can have.
  EXPECT_EQ(invalid.GetYear(), -1);
  EXPECT_EQ(invalid.GetDayOfWeek(), -1);
  EXPECT_EQ(invalid.Format(L"%Y"), L"");

  // Invalid is a state that can be left again: setting a real date makes the object usable.
  OleDateTime fixed = invalid;
  EXPECT_TRUE(fixed.SetDate(2024, 2, 29));
  EXPECT_EQ(fixed.GetStatus(), OleDateTime::Status::valid);
  // Adding to an invalid value or leaving the range gives an invalid value.
  EXPECT_EQ((invalid + OleDateTimeSpan(1.0)).GetStatus(), OleDateTime::Status::invalid);
  EXPECT_EQ((OleDateTime(9999, 12, 31, 12, 0, 0) + OleDateTimeSpan(1.0)).GetStatus(),
            OleDateTime::Status::invalid);
}

TEST(OleDateTime, SpanArithmeticAcrossDayMonthAndYearBoundaries) {
  struct Case {
    OleDateTime start;
    OleDateTimeSpan span;
    SystemTime expected;
  };
  // Every row is used twice: start + span must give expected, and expected - span must give start
  // again. For example, 30 days after 31 January 2024 is 1 March, because 29 of them go to
  // February. Across day zero, adding the raw numbers would fail: -1.75 + 0.5 is -1.25, which
  // reads as 06:00 on the 29th and not on the 30th.
  const std::vector<Case> cases = {
      {OleDateTime(2023, 12, 31, 23, 30, 0), OleDateTimeSpan(0, 1, 0, 0), MakeSystemTime(2024, 1, 1, 0, 30)},
      {OleDateTime(2024, 2, 28, 12, 0, 0), OleDateTimeSpan(1, 0, 0, 0), MakeSystemTime(2024, 2, 29, 12)},
      {OleDateTime(2024, 3, 1, 0, 0, 0), OleDateTimeSpan(-1, 0, 0, 0), MakeSystemTime(2024, 2, 29)},
      {OleDateTime(2023, 3, 1, 0, 0, 30), -OleDateTimeSpan(0, 0, 1, 0), MakeSystemTime(2023, 2, 28, 23, 59, 30)},
      {OleDateTime(2024, 1, 31, 0, 0, 0), OleDateTimeSpan(30, 0, 0, 0), MakeSystemTime(2024, 3, 1)},
      // Across day zero, where the DATE turns negative.
      {OleDateTime(1899, 12, 29, 18, 0, 0), OleDateTimeSpan(0, 12, 0, 0), MakeSystemTime(1899, 12, 30, 6)},
      {OleDateTime(1899, 12, 30, 6, 0, 0), OleDateTimeSpan(0, -12, 0, 0), MakeSystemTime(1899, 12, 29, 18)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.expected));
    SystemTime result;
    ASSERT_TRUE((c.start + c.span).GetAsSystemTime(result));
    EXPECT_EQ(Show(result), Show(c.expected));
    SystemTime back;
    ASSERT_TRUE((OleDateTime(c.expected) - c.span).GetAsSystemTime(back));
    SystemTime start;
    ASSERT_TRUE(c.start.GetAsSystemTime(start));
    EXPECT_EQ(Show(back), Show(start));
  }
  const OleDateTimeSpan february = OleDateTime(2024, 3, 1, 0, 0, 0) - OleDateTime(2024, 2, 1, 0, 0, 0);
  EXPECT_EQ(february.GetTotalDays(), 29.0);
  const OleDateTimeSpan year = OleDateTime(2025, 1, 1, 0, 0, 0) - OleDateTime(2024, 1, 1, 0, 0, 0);
  EXPECT_EQ(year.GetTotalHours(), 366.0 * 24);
  // The span across day zero is the real elapsed time, not the difference of the DATE values.
  const OleDateTimeSpan acrossZero = OleDateTime(1899, 12, 30, 6, 0, 0) - OleDateTime(1899, 12, 29, 18, 0, 0);
  // The raw DATE values are 0.25 and -1.75; subtracting them would give 2 days, or 48 hours.
  EXPECT_EQ(acrossZero.GetTotalHours(), 12.0);
}

TEST(OleDateTime, SpanTotalsRoundByHalfASecondThenTruncate) {
  // Builds a span from seconds, since the constructor takes a fraction of days.
  const auto seconds = [](double s) { return OleDateTimeSpan(s / 86400.0); };
  // Half a second is added away from zero before the cut: 59.6 becomes 60.1 and gives 60, 59.4
  // becomes 59.9 and gives 59, and negative spans mirror this. Larger units use the same half
  // second and not half of their own unit, so 3599 s is still 0 hours.
  EXPECT_EQ(seconds(59.6).GetTotalSeconds(), 60.0);
  EXPECT_EQ(seconds(59.4).GetTotalSeconds(), 59.0);
  EXPECT_EQ(seconds(-59.6).GetTotalSeconds(), -60.0);
  EXPECT_EQ(seconds(-59.4).GetTotalSeconds(), -59.0);
  EXPECT_EQ(seconds(599.5).GetTotalMinutes(), 10.0);  // 9 min 59.5 s counts as 10 minutes
  EXPECT_EQ(seconds(599.4).GetTotalMinutes(), 9.0);
  EXPECT_EQ(seconds(3599.0).GetTotalHours(), 0.0);
  EXPECT_EQ(seconds(86399.6).GetTotalDays(), 1.0);

  const OleDateTimeSpan span(1, 2, 3, 4);
  EXPECT_EQ(span.GetDays(), 1);
  EXPECT_EQ(span.GetHours(), 2);
  EXPECT_EQ(span.GetMinutes(), 3);
  EXPECT_EQ(span.GetSeconds(), 4);
  EXPECT_EQ(span.GetTotalSeconds(), 86400.0 + 7200 + 180 + 4);
  // Each part carries the sign itself, so the parts of a negative span still add up to the whole.
  const OleDateTimeSpan negative = -span;
  EXPECT_EQ(negative.GetDays(), -1);
  EXPECT_EQ(negative.GetHours(), -2);
  EXPECT_EQ(negative.GetMinutes(), -3);
  EXPECT_EQ(negative.GetSeconds(), -4);
  EXPECT_LT(negative, span);
  EXPECT_EQ(span + negative, OleDateTimeSpan(0.0));
}

TEST(OleDateTime, ComparesPointsInTimeAlsoBeforeDayZero) {
  // As plain numbers -1.25 is greater than -1.75, yet it is the earlier moment, so comparing the
  // raw DATE values would reverse the order.
  const OleDateTime morning(-1.25);  // 1899-12-29 06:00
  const OleDateTime evening(-1.75);  // 1899-12-29 18:00
  EXPECT_LT(morning, evening);
  EXPECT_GT(OleDateTime(0.25), evening);
  EXPECT_EQ(OleDateTime(2024, 3, 5, 7, 8, 9), OleDateTime(MakeSystemTime(2024, 3, 5, 7, 8, 9)));
  EXPECT_NE(OleDateTime(2024, 3, 5, 7, 8, 9), OleDateTime(2024, 3, 5, 7, 8, 10));
}

TEST(OleDateTime, DayOfWeekAndDayOfYear) {
  EXPECT_EQ(OleDateTime(2024, 3, 3, 0, 0, 0).GetDayOfWeek(), 1);  // Sunday
  EXPECT_EQ(OleDateTime(2024, 3, 9, 0, 0, 0).GetDayOfWeek(), 7);  // Saturday
  EXPECT_EQ(OleDateTime(2024, 1, 1, 0, 0, 0).GetDayOfYear(), 1);
  EXPECT_EQ(OleDateTime(2024, 12, 31, 0, 0, 0).GetDayOfYear(), 366);
  EXPECT_EQ(OleDateTime(2023, 12, 31, 0, 0, 0).GetDayOfYear(), 365);
}

TEST(OleDateTime, FormatsWithStrftimeCodes) {
  const OleDateTime value(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(value.Format(L"%Y-%m-%d %H:%M:%S"), L"2024-03-05 07:08:09");
  EXPECT_EQ(value.Format(L"%Y%m%d"), L"20240305");
  // 5 March 2024 is day 31 + 29 + 5 = 65. %w counts Sunday as 0, so Tuesday is 2, while
  // GetDayOfWeek would give 3.
  EXPECT_EQ(value.Format(L"%j/%w"), L"065/2");
  EXPECT_EQ(value.Format(L"温度 %H时"), L"温度 07时");
  EXPECT_EQ(value.Format(L""), L"");
}

TEST(OleDateTime, ParsesTextOrBecomesInvalid) {
  OleDateTime value;
  ASSERT_TRUE(value.ParseDateTime(L"2024-03-05 07:08:09"));
  EXPECT_EQ(value, OleDateTime(2024, 3, 5, 7, 8, 9));
  // A failed parse replaces the good value by an invalid one, unlike ParseDateText, which leaves
  // its output untouched.
  EXPECT_FALSE(value.ParseDateTime(L"2024-02-30"));
  EXPECT_EQ(value.GetStatus(), OleDateTime::Status::invalid);
}

// ---- clock

TEST(Clock, FakeClockSteppingCrossesDayMonthAndYear) {
  FakeClock clock(MakeSystemTime(2023, 12, 31, 23, 59, 59, 500));
  EXPECT_EQ(Show(clock.LocalNow()), Show(MakeSystemTime(2023, 12, 31, 23, 59, 59, 500)));
  const int64_t tick = clock.MonotonicMs();
  // 59.5 s + 0.7 s passes midnight by 0.2 s, which carries into the day, month and year.
  clock.AdvanceMs(700);
  EXPECT_EQ(Show(clock.LocalNow()), Show(MakeSystemTime(2024, 1, 1, 0, 0, 0, 200)));
  EXPECT_EQ(clock.MonotonicMs() - tick, 700);
  // The product is 5,097,600,000 and does not fit in 32 bits, hence the int64_t operand.
  clock.AdvanceMs(int64_t{59} * 86'400'000);  // 31 days of January and 28 of February
  EXPECT_EQ(Show(clock.LocalNow()), Show(MakeSystemTime(2024, 2, 29, 0, 0, 0, 200)));
}

TEST(Clock, FakeClockJumpsMoveTheSteadyClockOnlyForward) {
  FakeClock clock(MakeSystemTime(2024, 3, 5, 12));
  const int64_t tick = clock.MonotonicMs();
  clock.Set(MakeSystemTime(2024, 3, 5, 12, 1));
  EXPECT_EQ(clock.MonotonicMs() - tick, 60'000);
  // The wall clock goes back by 61 minutes while the monotonic reading keeps its 60,000 ms, so
  // measured intervals cannot turn negative.
  clock.Set(MakeSystemTime(2024, 3, 5, 11));
  EXPECT_EQ(Show(clock.LocalNow()), Show(MakeSystemTime(2024, 3, 5, 11)));
  EXPECT_EQ(clock.MonotonicMs() - tick, 60'000);
}

TEST(Clock, FakeClockUnixSecondsReadsLocalTimeAsUtc) {
  FakeClock clock(MakeSystemTime(1970, 1, 1, 0, 0, 10, 999));
  EXPECT_EQ(clock.UnixSeconds(), 10);
  clock.Set(MakeSystemTime(2024, 3, 5, 7, 8, 9));
  // 19787 days * 86400 + 25689 s for 07:08:09, with no time zone applied.
  EXPECT_EQ(clock.UnixSeconds(), 1709622489);
  // Half a second before the epoch rounds down to -1; truncation toward zero would give 0.
  clock.Set(MakeSystemTime(1969, 12, 31, 23, 59, 59, 500));
  EXPECT_EQ(clock.UnixSeconds(), -1);
}

// Installs a clock for one scope, so a failing test does not leave it behind.
class CClockInstall {
 public:
  // Only the address is handed over, so the clock must outlive this object.
  explicit CClockInstall(platform::time::IClock& clock) { platform::time::SetClock(&clock); }
  // Null brings the system clock back, as the test below checks after its inner block.
  ~CClockInstall() { platform::time::SetClock(nullptr); }
};

TEST(Clock, InstalledClockServesNowUntilRemoved) {
  FakeClock fake(MakeSystemTime(2024, 3, 5, 7, 8, 9, 250));
  {
  // Declared after fake and inside its own block: it is destroyed first, and the lines after the
  // block already see the real clock.
  CClockInstall install(fake);
  EXPECT_EQ(Show(platform::time::LocalNow()), Show(MakeSystemTime(2024, 3, 5, 7, 8, 9, 250)));
  EXPECT_EQ(OleDateTime::GetCurrentTime(), OleDateTime(MakeSystemTime(2024, 3, 5, 7, 8, 9, 250)));
  const int64_t tick = platform::time::TickMs();
  fake.AdvanceMs(1500);
  EXPECT_EQ(platform::time::TickMs() - tick, 1500);
  }

  EXPECT_EQ(&platform::time::Clock(), &platform::time::SystemClock());
  const SystemTime now = platform::time::LocalNow();
  EXPECT_TRUE(platform::time::IsValidSystemTime(now)) << Show(now);
  // Real time can only be bounded from below, so this and the Unix check fail on a machine whose
  // clock is set to the past.
  EXPECT_GE(now.wYear, 2024);
  const int64_t first = platform::time::TickMs();
  // Two readings may fall in the same millisecond, so equality is allowed.
  EXPECT_GE(platform::time::TickMs(), first);
  EXPECT_GT(platform::time::SystemClock().UnixSeconds(), 1'700'000'000);
}

}  // namespace
