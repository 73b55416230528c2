#pragma once
// The schedule and calendar worker of the logic engine. Its day planning works out which point values
// the operating modes of yesterday and today want now, from the mode calendar, the modes' triggers
// (fixed times of day, or times read from points) and their environments. "Now" is the process clock.
//
// The worker carries out the weekly schedules and the mode calendar through the logic engine's data
// access: each loop turn completes the rows of the previous pass, runs a schedule pass, naps five
// seconds and runs a calendar pass when at least 60 s passed since the last one on the steady
// clock. Every wait wakes on
// the stop flag; the pass in progress then ends without sending anything more.
#include <atomic>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "logicengine/dataaccess/common_db_access.h"
#include "platform/sync/thread.h"
#include "platform/time/ole_date_time.h"

namespace qorlogic {

class CZAFTDataAccess;

class ScheduleCalendar {
 public:
  using OleDateTime = platform::time::OleDateTime;

  // Lengths of the worker's waits in milliseconds (shortened by tests).
  struct Waits {
    int startMs = 1000;        // before the first turn
    int napStepMs = 1000;      // one of the five steps between passes
    int napSteps = 5;
    int calendarGapS = 60;     // least time between calendar passes
    int firstCalendarS = 30;   // the first calendar pass comes this much before the gap is over
    int readBackMs = 3000;     // before each read-back attempt of a schedule point
    int readBackAttempts = 10;
    int batchPauseMs = 500;    // after each full calendar batch
    int checkPauseMs = 5000;   // before the calendar read-back
  };

  // access not owned, may be null (every pass then does nothing).
  ScheduleCalendar(CZAFTDataAccess* access, std::map<std::wstring, std::wstring> systemTimeDefines);
  // Stops and waits for the thread.
  ~ScheduleCalendar();
  ScheduleCalendar(const ScheduleCalendar&) = delete;
  ScheduleCalendar& operator=(const ScheduleCalendar&) = delete;

  // Clears the stop flag and starts ThreadFunc on the worker thread; false when it runs already.
  bool Start();
  // Sets the stop flag (waits wake at once).
  void RequestStop();
  // Sets the stop flag and waits until the thread has ended.
  void Stop();
  bool IsRunning() const { return m_thread.Running(); }

  // Thread body: 1, or 0 when given no worker.
  static unsigned ThreadFunc(ScheduleCalendar* worker);
  // Completes the pending rows of the last pass (record, then executed date or delete). True.
  bool WriteScheduleLog();
  // One schedule pass; false without a data access or when the schedule query failed.
  bool RunSchedules();
  // One calendar pass (previous pass time given). False, with a log line and nothing sent, when the
  // day could not be read.
  bool RunCalendar(const OleDateTime& previousPass);
  // Writes the pairs as one batch and records each with the source. True.
  bool SetPointValue(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values,
                     const std::wstring& source);
  // True when every point reads back its value; the others go to the out lists.
  bool CheckPointValues(const std::vector<std::wstring>& values, const std::vector<std::wstring>& names,
                        std::vector<std::wstring>& failedNames, std::vector<std::wstring>& failedValues);

  void SetWaits(const Waits& waits) { m_waits = waits; }
  const std::map<std::wstring, std::wstring>& GetSystemTimeDefines() const { return m_systemTimeDefines; }
  const std::map<std::wstring, std::wstring>& GetLastCalendarCommands() const { return m_lastCommands; }
  size_t GetPendingCount() const { return m_pending.size(); }
  bool TablesReady() const { return m_tablesReady; }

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

 private:
  // Sleeps ms; false as soon as the stop flag is set.
  bool Wait(int ms);
  bool Stopping() const { return m_stop; }
  // Console and strategy log ("log"), or the strategy log alone ("quiet").
  void Log(const std::wstring& text);
  void LogQuietly(const std::wstring& text);
  void Record(const std::wstring& source, const std::wstring& point, const std::wstring& value);

  CZAFTDataAccess* m_access;
  bool m_tablesReady = false;
  std::atomic<bool> m_stop{false};
  platform::sync::StoppableThread m_thread;
  std::list<std::pair<int, Zaftdatalink::ScheduleItem>> m_pending;
  std::map<std::wstring, std::wstring> m_systemTimeDefines;
  std::map<std::wstring, std::wstring> m_lastCommands;
  Waits m_waits;
};

}  // namespace qorlogic
