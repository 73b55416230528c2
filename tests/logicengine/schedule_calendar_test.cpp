// Trigger times and day planning of the mode calendar on a fake clock. The common object is never
// connected: fixed-time triggers need no statement, and point-timed ones use the values that an
// earlier read left in its trigger point map.
#include "logicengine/schedule/schedule_calendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/time/clock.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;
using platform::time::OleDateTime;
using qorlogic::ScheduleCalendar;
using qorlogic::Zaftdatalink::CCommonDBAccess;
using qorlogic::Zaftdatalink::ModeTrigger;

ModeTrigger Trigger(const std::string& text, int envId, bool actOnce = false, int timeType = 1) {
  ModeTrigger trigger;
  trigger.triggerTime = text;
  trigger.timeType = timeType;
  trigger.envId = envId;
  trigger.actOnce = actOnce;
  return trigger;
}

std::vector<int> Envs(const std::vector<ModeTrigger>& triggers) {
  std::vector<int> ids;
  for (const ModeTrigger& t : triggers) ids.push_back(t.envId);
  return ids;
}

TEST(ScheduleCalendarTest, TriggerTimesFallOnTheDayOrTheNextOne) {
  const OleDateTime day(2031, 5, 6, 0, 0, 0);
  const OleDateTime unset(2000, 1, 1, 0, 0, 0);
  struct Case {
    const char* text;
    OleDateTime fire;
  };
  for (const Case& c : std::vector<Case>{{"8:30", OleDateTime(2031, 5, 6, 8, 30, 0)},
                                         {"08:30:45", OleDateTime(2031, 5, 6, 8, 30, 0)},
                                         {"0:00", OleDateTime(2031, 5, 6, 0, 0, 0)},
                                         {"25:00", OleDateTime(2031, 5, 7, 1, 0, 0)},
                                         {"47:59", OleDateTime(2031, 5, 7, 23, 59, 0)},
                                         {"48:00", unset},
                                         {"830", unset},
                                         {"8:", unset},
                                         {"", unset},
                                         {"-1:00", unset},
                                         {"8:75", unset}}) {
    ModeTrigger trigger;
    const bool set = ScheduleCalendar::ComputeTriggerTime(c.text, day, trigger);
    EXPECT_EQ(set, c.fire != unset) << c.text;
    EXPECT_EQ(trigger.fireTime, c.fire) << c.text;
  }
}

class ScheduleCalendarPlanTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::time::SetClock(nullptr); }
  // Plans the triggers on 2031-05-06 at the given time of day, the previous step ten seconds before.
  std::vector<int> PlanAt(int hour, int minute, int second, std::vector<ModeTrigger> triggers,
                          std::vector<int>* dueSoon = nullptr) {
    FakeClock clock(MakeSystemTime(2031, 5, 6, hour, minute, second));
    platform::time::SetClock(&clock);
    const OleDateTime now = OleDateTime::GetCurrentTime();
    std::vector<ModeTrigger> soon;
    ScheduleCalendar::PlanDayTriggers(triggers, soon, m_common, now - platform::time::OleDateTimeSpan(0, 0, 0, 10),
                                      OleDateTime(2031, 5, 6, 0, 0, 0));
    platform::time::SetClock(nullptr);
    if (dueSoon) *dueSoon = Envs(soon);
    return Envs(triggers);
  }
  CCommonDBAccess m_common;
};

TEST_F(ScheduleCalendarPlanTest, AFixedTriggerIsDueSoonInItsLastHourAndKeptUntilMidnight) {
  struct Case {
    int hour, minute, second;
    std::vector<int> kept;
    std::vector<int> dueSoon;
  };
  for (const Case& c : std::vector<Case>{
           {7, 29, 0, {}, {}}, {7, 30, 0, {}, {1}}, {8, 29, 59, {}, {1}}, {8, 30, 0, {1}, {}}, {23, 59, 59, {1}, {}}}) {
    std::vector<int> soon;
    EXPECT_EQ(PlanAt(c.hour, c.minute, c.second, {Trigger("8:30", 1)}, &soon), c.kept) << c.hour << ":" << c.minute;
    EXPECT_EQ(soon, c.dueSoon) << c.hour << ":" << c.minute;
  }
}

TEST_F(ScheduleCalendarPlanTest, AnActOnceTriggerIsKeptOnlyInTheStepThatReachedIt) {
  const std::vector<ModeTrigger> once = {Trigger("8:30", 2, true)};
  EXPECT_EQ(PlanAt(8, 29, 59, once), std::vector<int>{});
  EXPECT_EQ(PlanAt(8, 30, 5, once), std::vector<int>{2});
  EXPECT_EQ(PlanAt(8, 30, 10, once), std::vector<int>{}) << "the previous step was at 08:30:00";
  EXPECT_EQ(PlanAt(8, 40, 0, once), std::vector<int>{});
}

TEST_F(ScheduleCalendarPlanTest, KeptTriggersAreSortedAndTriggersWithoutATimeDropped) {
  // On the first of a month a trigger left at its unset time would count as due.
  FakeClock clock(MakeSystemTime(2031, 6, 1, 10, 0, 0));
  platform::time::SetClock(&clock);
  std::vector<ModeTrigger> triggers = {Trigger("9:00", 1), Trigger("48:00", 2), Trigger("6:00", 3), Trigger("830", 4),
                                       Trigger("", 5)};
  std::vector<ModeTrigger> soon;
  ScheduleCalendar::PlanDayTriggers(triggers, soon, m_common, OleDateTime(2031, 6, 1, 9, 59, 50),
                                    OleDateTime(2031, 6, 1, 0, 0, 0));
  EXPECT_EQ(Envs(triggers), (std::vector<int>{3, 1}));
}

TEST_F(ScheduleCalendarPlanTest, APointTimedTriggerTakesItsTimeFromThePoint) {
  m_common.TriggerPointValues() = {{"start_time", "7:15"}};
  const std::vector<ModeTrigger> triggers = {Trigger("start_time", 1, false, 0), Trigger("unknown_point", 2, false, 0)};
  EXPECT_EQ(PlanAt(7, 14, 0, triggers), std::vector<int>{});
  EXPECT_EQ(PlanAt(7, 15, 0, triggers), std::vector<int>{1}) << "the failed read kept the earlier value";
}

}  // namespace
