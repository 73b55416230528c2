#pragma once
// The schedule and calendar worker of the logic engine. Its day planning works out which point values
// the operating modes of yesterday and today want now, from the mode calendar, the modes' triggers
// (fixed times of day, or times read from points) and their environments. "Now" is the process clock.
#include <map>
#include <string>
#include <vector>

#include "logicengine/dataaccess/common_db_access.h"
#include "platform/time/ole_date_time.h"

namespace qorlogic {

class ScheduleCalendar {
 public:
  using OleDateTime = platform::time::OleDateTime;

  // One calendar step: today's modes and systems (parallel lists) and the point values that the due
  // triggers' environments set (later triggers win). False, after a console line, when a mode or
  // trigger read failed; the map is then left as it was.
  static bool RunCalendarDay(Zaftdatalink::CCommonDBAccess& common, const OleDateTime& previousCheck,
                             const OleDateTime& today, std::vector<int>& modeIds, std::vector<int>& systems,
                             std::map<std::wstring, std::wstring>& pointValues);
  // Computes the fire times of the triggers on triggerDay, keeps those due at this step (sorted by
  // fire time) and puts the ones due within the hour into dueSoon (replaced). Point-timed triggers
  // read their points into the common object's trigger point map.
  static void PlanDayTriggers(std::vector<Zaftdatalink::ModeTrigger>& triggers,
                              std::vector<Zaftdatalink::ModeTrigger>& dueSoon, Zaftdatalink::CCommonDBAccess& common,
                              const OleDateTime& previousCheck, const OleDateTime& triggerDay);
  // Sets the trigger's fire time from "H:M" on day (hours 24 to 47 fall on the next day). False,
  // fire time untouched, for an empty text, fewer than two numbers or hours outside 0..47.
  static bool ComputeTriggerTime(const std::string& timeText, const OleDateTime& day,
                                 Zaftdatalink::ModeTrigger& trigger);
};

}  // namespace qorlogic
