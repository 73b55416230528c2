#include "common/db/housekeeping.h"

#include <algorithm>
#include <vector>

#include "common/db/common_db_access.h"
#include "platform/console/console.h"
#include "platform/time/clock.h"

namespace Zaftdatalink {
namespace {

using platform::time::FromEpochMs;
using platform::time::kMsPerDay;
using platform::time::MakeSystemTime;
using platform::time::ToEpochMs;

constexpr int64_t kMsPerSecond = 1000;
// How far back the archive reaches from the end of the previous month.
constexpr int64_t kArchiveDays = 3650;
// Rows per statement of a repair.
constexpr int kRepairBatchRows = 10000;

constexpr int kPeriodMinute = 2;
constexpr int kPeriodHour = 5;
constexpr int kPeriodDay = 6;

SystemTime Midnight(const SystemTime& time) { return MakeSystemTime(time.wYear, time.wMonth, time.wDay); }

SystemTime DaysBefore(const SystemTime& time, int days) { return FromEpochMs(ToEpochMs(time) - days * kMsPerDay); }

enum class Presence { rowAtMidnight, rowsUpToMidnight, rowsUpToMonthStart };

struct HistoryCheck {
  Presence presence;
  int period;
  SystemTime tested;      // the day (or month) whose table is tested
  SystemTime sourceDay;   // the minute table whose last values are written
  SystemTime repairTime;  // the time of the written rows
  const wchar_t* line;    // console line of a repair; nullptr: none
};

bool IsHealthy(CCommonDBAccess& access, const HistoryCheck& check) {
  switch (check.presence) {
    case Presence::rowAtMidnight:
      return access.CountHistoryRowsAtTime(check.tested);
    case Presence::rowsUpToMidnight:
      return access.CountHistoryRowsBeforeDay(check.tested);
    case Presence::rowsUpToMonthStart:
      return access.CountHistoryRowsBeforeMonth(check.tested);
  }
  return false;
}

}  // namespace

bool CheckAndSaveWarningRecord(CCommonDBAccess& access) {
  const SystemTime now = platform::time::LocalNow();
  const int64_t monthStartMs = ToEpochMs(MakeSystemTime(now.wYear, now.wMonth, 1));
  const int64_t upperMs = monthStartMs - kMsPerSecond;
  const int64_t lowerMs = upperMs - kArchiveDays * kMsPerDay;
  const SystemTime upper = FromEpochMs(upperMs);
  const SystemTime lower = FromEpochMs(lowerMs);

  std::vector<SystemTime> months;
  // Nothing may be deleted on the strength of a read that failed.
  if (!access.ReadWarningRecordMonths(lower, upper, months)) return false;
  for (const SystemTime& month : months) {
    if (!access.CreateWarningRecordTable(month)) return false;
    const int64_t firstMs = ToEpochMs(month);
    const int64_t nextMonthMs = ToEpochMs(month.wMonth == 12 ? MakeSystemTime(month.wYear + 1, 1, 1)
                                                             : MakeSystemTime(month.wYear, month.wMonth + 1, 1));
    const SystemTime from = FromEpochMs(std::max(firstMs, lowerMs));
    const SystemTime to = FromEpochMs(std::min(nextMonthMs - kMsPerSecond, upperMs));
    if (!access.MoveWarningRecordsToMonthTable(from, to)) return false;
  }
  return true;
}

bool CheckAndRepairHistoryDataTableHealthy(CCommonDBAccess& access) {
  const SystemTime now = platform::time::LocalNow();
  const SystemTime today = Midnight(now);
  const SystemTime yesterday = DaysBefore(now, 1);
  const SystemTime twoDaysAgo = DaysBefore(now, 2);
  const SystemTime threeDaysAgo = DaysBefore(now, 3);
  // The hour table is tested for a row at the first of the month, so that is where its repair
  // writes, with the values of the day before.
  const SystemTime monthStart = MakeSystemTime(now.wYear, now.wMonth, 1);
  const SystemTime lastDayOfPreviousMonth = DaysBefore(monthStart, 1);

  const HistoryCheck checks[] = {
      {Presence::rowAtMidnight, kPeriodDay, now, yesterday, today,
       L"History data lost in d1 table today, patched.\r\n"},
      {Presence::rowAtMidnight, kPeriodDay, yesterday, twoDaysAgo, Midnight(yesterday),
       L"History data lost in d1 table yesterday, patched.\r\n"},
      {Presence::rowAtMidnight, kPeriodDay, twoDaysAgo, threeDaysAgo, Midnight(twoDaysAgo),
       L"History data lost in d1 table the day before yesterday, patched.\r\n"},
      {Presence::rowsUpToMidnight, kPeriodMinute, now, yesterday, today,
       L"History data lost in m1 today, patched.\r\n"},
      {Presence::rowsUpToMidnight, kPeriodMinute, yesterday, twoDaysAgo, Midnight(yesterday), nullptr},
      {Presence::rowsUpToMonthStart, kPeriodHour, now, lastDayOfPreviousMonth, monthStart,
       L"History data lost in h1 table today, patched.\r\n"},
  };
  for (const HistoryCheck& check : checks) {
    if (IsHealthy(access, check)) continue;
    std::vector<CRealTimeDataEntry> values;
    if (!access.ReadHistoryTable(check.sourceDay, values)) continue;
    // Rows are only missing when the day before left values to carry over; a new database (or a
    // program that did not run then) has nothing to patch and nothing to report.
    if (check.line && !values.empty()) platform::console::Write(check.line);
    // A table that was never created (the engine was down for all of its period) is made here, or
    // the repair would fail at every run.
    access.CreateHistoryTable(check.period, check.repairTime);
    access.InsertHistoryData(check.period, check.repairTime, values, kRepairBatchRows);
  }
  return true;
}

}  // namespace Zaftdatalink
