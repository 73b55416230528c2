#include "logicengine/schedule/schedule_calendar.h"

#include <algorithm>

#include "logicengine/dataaccess/helper_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace qorlogic {

namespace {

using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;
using Zaftdatalink::ModeTrigger;

constexpr int kLastHourOfDay = 23;
constexpr int kLastHourOfNextDay = 47;
constexpr int kHoursPerDay = 24;
constexpr double kDueSoonSeconds = 3600;
constexpr double kSecondsPerMinute = 60;
// Half a second, in days: the tolerance of "at or after".
constexpr double kToleranceDays = 0.5 / 86400.0;

bool IsValid(const OleDateTime& time) { return time.GetStatus() == OleDateTime::Status::valid; }

}  // namespace

bool ScheduleCalendar::ComputeTriggerTime(const std::string& timeText, const OleDateTime& day, ModeTrigger& trigger) {
  if (timeText.empty() || !IsValid(day)) return false;
  std::vector<int> numbers;
  SplitToIntegers(timeText, numbers);
  if (numbers.size() < 2) return false;
  const int hour = numbers[0];
  const int minute = numbers[1];
  if (hour < 0 || hour > kLastHourOfNextDay) return false;
  OleDateTime fire(day.GetYear(), day.GetMonth(), day.GetDay(), hour % kHoursPerDay, minute, 0);
  if (hour > kLastHourOfDay) fire += OleDateTimeSpan(1, 0, 0, 0);
  if (!IsValid(fire)) return false;
  trigger.fireTime = fire;
  return true;
}

void ScheduleCalendar::PlanDayTriggers(std::vector<ModeTrigger>& triggers, std::vector<ModeTrigger>& dueSoon,
                                       Zaftdatalink::CCommonDBAccess& common, const OleDateTime& previousCheck,
                                       const OleDateTime& triggerDay) {
  dueSoon.clear();
  std::vector<std::string> pointNames;
  for (const ModeTrigger& trigger : triggers) {
    if (trigger.timeType == 0 && !trigger.triggerTime.empty()) pointNames.push_back(trigger.triggerTime);
  }
  std::map<std::string, std::string>& pointTimes = common.TriggerPointValues();
  // A failed read keeps the values of earlier reads.
  if (!pointNames.empty()) common.ReadRealTimeData_InputByNames(pointNames, pointTimes);

  std::erase_if(triggers, [&](ModeTrigger& trigger) {
    std::string timeText = trigger.triggerTime;
    if (trigger.timeType == 0) {
      const auto found = pointTimes.find(trigger.triggerTime);
      if (found == pointTimes.end()) return true;
      timeText = found->second;
    }
    // A trigger without a fire time has nothing to act on.
    return !ComputeTriggerTime(timeText, triggerDay, trigger);
  });

  const OleDateTime now = OleDateTime::GetCurrentTime();
  std::vector<ModeTrigger> kept;
  for (ModeTrigger& trigger : triggers) {
    const bool timesValid = IsValid(trigger.fireTime) && IsValid(now);
    if (trigger.actOnce) {
      // Kept only in the step during which its time was reached.
      if (timesValid && (now - trigger.fireTime).GetSpan() >= -kToleranceDays && IsValid(previousCheck) &&
          previousCheck < trigger.fireTime) {
        kept.push_back(trigger);
      }
      continue;
    }
    if (timesValid && now < trigger.fireTime) {
      if ((trigger.fireTime - now).GetTotalSeconds() <= kDueSoonSeconds) dueSoon.push_back(trigger);
      continue;
    }
    const int fireDay = IsValid(trigger.fireTime) ? trigger.fireTime.GetDay() : -1;
    const int today = IsValid(now) ? now.GetDay() : -1;
    if (fireDay == today) kept.push_back(trigger);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ModeTrigger& a, const ModeTrigger& b) { return a.fireTime < b.fireTime; });
  triggers = std::move(kept);
}

bool ScheduleCalendar::RunCalendarDay(Zaftdatalink::CCommonDBAccess& common, const OleDateTime& previousCheck,
                                      const OleDateTime& today, std::vector<int>& modeIds, std::vector<int>& systems,
                                      std::map<std::wstring, std::wstring>& pointValues) {
  const OleDateTime yesterday = today - OleDateTimeSpan(1, 0, 0, 0);
  std::vector<int> yesterdayModes;
  std::vector<int> yesterdaySystems;
  if (!common.ReadDayCalendarModes(yesterday, yesterdayModes, yesterdaySystems)) {
    platform::console::Write(L"[SYS_Calendar]ERROR: GetDayCalendarModeList yesterday failed\r\n");
    return false;
  }
  std::vector<ModeTrigger> yesterdayTriggers;
  if (!common.ReadModeTriggers(yesterdayModes, yesterdayTriggers)) {
    platform::console::Write(L"[SYS_Calendar]ERROR: GetModeEnvList yesterday failed\r\n");
    return false;
  }
  std::vector<ModeTrigger> unused;
  PlanDayTriggers(yesterdayTriggers, unused, common, previousCheck, yesterday);

  std::vector<int> todayModes;
  std::vector<int> todaySystems;
  if (!common.ReadDayCalendarModes(today, todayModes, todaySystems)) {
    platform::console::Write(L"[SYS_Calendar]ERROR: GetDayCalendarModeList today failed\r\n");
    return false;
  }
  modeIds = todayModes;
  systems = todaySystems;

  // Yesterday's planning kept only the triggers that are due now, with their real fire times; an
  // act-once one of yesterday evening that came due since the last step would be dropped if it were
  // planned again on today's date, so they join today's due triggers as they are.
  for (const ModeTrigger& trigger : yesterdayTriggers) {
    platform::console::Write(
        platform::text::FormatW(L"日程模式中的场景指令(modeId:%d, 执行时间:%ls)昨日延续至今日仍有效，将被执行 \r\n",
                                trigger.envId, trigger.fireTime.Format(L"%Y-%m-%d %H:%M:%S").c_str()));
  }
  std::vector<ModeTrigger> todayTriggers;
  if (!common.ReadModeTriggers(todayModes, todayTriggers)) {
    platform::console::Write(L"[SYS_Calendar]ERROR: GetModeEnvList today failed\r\n");
    return false;
  }
  std::vector<ModeTrigger> dueSoon;
  PlanDayTriggers(todayTriggers, dueSoon, common, previousCheck, today);
  for (const ModeTrigger& trigger : dueSoon) {
    const int minutes = static_cast<int>((trigger.fireTime - today).GetTotalSeconds() / kSecondsPerMinute);
    platform::console::Write(
        platform::text::FormatW(L"日程模式即将在%d分钟后执行场景设定(ID: %d)\r\n", minutes, trigger.envId));
  }
  todayTriggers.insert(todayTriggers.begin(), yesterdayTriggers.begin(), yesterdayTriggers.end());
  std::stable_sort(todayTriggers.begin(), todayTriggers.end(),
                   [](const ModeTrigger& a, const ModeTrigger& b) { return a.fireTime < b.fireTime; });

  pointValues.clear();
  for (const ModeTrigger& trigger : todayTriggers) {
    std::vector<std::wstring> names;
    std::vector<std::wstring> values;
    if (!common.ReadEnvPoints(trigger.envId, names, values)) continue;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) pointValues[names[i]] = values[i];
  }
  return true;
}

}  // namespace qorlogic
