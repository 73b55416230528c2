// The schedule and mode-calendar worker of the main logic engine process.
#include <cmath>

#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/plugin/logic_time.h"
#include "logicengine/schedule/schedule_calendar.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;

// Systems are numbered 0 to 9. RunCalendar uses the number as an index and as the ending of the
// mode point names, and drops calendar entries outside this range.
constexpr int kSystemCount = 10;
constexpr size_t kCalendarBatch = 50;
// Greatest difference at which two plain numbers count as equal: a point that reads "21.50" is no
// reason to send an unchanged command of "21.5" again.
constexpr double kNumericTolerance = 0.00001;
constexpr int kSlowCheckSeconds = 60;
constexpr int64_t kMsPerSecond = 1000;
const std::wstring kScheduleSource = L"SYS_Schedule";
const std::wstring kCalendarSource = L"SYS_Calendar";

std::wstring DateText(const SystemTime& t) { return FormatW(L"%04d-%02d-%02d", t.wYear, t.wMonth, t.wDay); }

std::wstring TimeText(const SystemTime& t) {
  return FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Only the characters ".0123456789" (the tolerance never applies to negatives or empty texts).
bool IsPlainNumber(const std::wstring& text) {
  return !text.empty() && text.find_first_not_of(L".0123456789") == std::wstring::npos;
}

// Parts between the separators; an empty text gives none, empty parts count.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

ScheduleCalendar::ScheduleCalendar(CZAFTDataAccess* access, std::map<std::wstring, std::wstring> systemTimeDefines)
    : m_access(access), m_systemTimeDefines(std::move(systemTimeDefines)) {}

// The thread works on this object's members, so it has to end before they are destroyed.
ScheduleCalendar::~ScheduleCalendar() { Stop(); }

bool ScheduleCalendar::Start() {
  // The running check comes before the flag is cleared, because clearing it under a live thread
  // would undo a stop already requested.
  if (m_thread.Running()) return false;
  m_stop = false;
  return m_thread.Start([this] { ThreadFunc(this); });
}

void ScheduleCalendar::RequestStop() {
  // The flag is set before the thread is woken, so a wait that is cut short already finds it set
  // and returns false.
  m_stop = true;
  m_thread.RequestStop();
}

void ScheduleCalendar::Stop() {
  RequestStop();
  m_thread.Join();
}

bool ScheduleCalendar::Wait(int ms) {
  // The flag is read on both sides of the sleep: a wait of 0 ms still reports a stop, and a sleep
  // cut short is not taken for a full one.
  if (m_stop) return false;
  if (ms > 0) m_thread.SleepFor(ms);
  return !m_stop;
}

void ScheduleCalendar::Log(const std::wstring& text) {
  platform::console::Write(text);
  if (m_access) m_access->WriteLog(text);
}

void ScheduleCalendar::LogQuietly(const std::wstring& text) {
  if (m_access) m_access->WriteLog(text);
}

void ScheduleCalendar::Record(const std::wstring& source, const std::wstring& point, const std::wstring& value) {
  if (m_access) m_access->InsertLogicRecord(source, TimeText(platform::time::LocalNow()), point, value);
}

unsigned ScheduleCalendar::ThreadFunc(ScheduleCalendar* worker) {
  if (!worker) return 0;
  try {
    // Tried at each thread start until it has succeeded once; a failure does not keep the loop
    // from running.
    if (worker->m_access && !worker->m_tablesReady) {
      worker->m_tablesReady = worker->m_access->Common().CreateScheduleTables();
    }
    worker->Wait(worker->m_waits.startMs);
    // Wall time and tick both start 30 s in the past, so the first calendar pass is due after 30 s
    // instead of 60. With five naps of 1 s a turn and schedule passes that take next to no time,
    // that is the sixth turn.
    OleDateTime previous = OleDateTime::GetCurrentTime() - OleDateTimeSpan(0, 0, 0, worker->m_waits.firstCalendarS);
    // The cadence is paced on the steady clock: a wall clock set back (the autumn change, a time
    // sync) must not hold the calendar back for that long.
    int64_t previousTick = platform::time::TickMs() - int64_t{worker->m_waits.firstCalendarS} * kMsPerSecond;
    while (!worker->m_stop) {
      // The rows of the last pass are marked or deleted before RunSchedules queries the table
      // again, so the query already sees them as completed.
      worker->WriteScheduleLog();
      worker->RunSchedules();
      for (int i = 0; i < worker->m_waits.napSteps; ++i) {
        if (!worker->Wait(worker->m_waits.napStepMs)) break;
      }
      if (worker->m_stop) break;
      const int64_t tick = platform::time::TickMs();
      // Rounds to the nearest second: 59500 ms counts as 60 and is due, 59499 ms counts as 59 and
      // is not. A gap that falls a few milliseconds short thus does not cost another whole turn.
      if ((tick - previousTick + kMsPerSecond / 2) / kMsPerSecond >= worker->m_waits.calendarGapS) {
        // Taken before the pass, which reads its own, later clock. The next pass gets this time as
        // its start, so the spans of two passes overlap a little instead of leaving a gap.
        const OleDateTime now = OleDateTime::GetCurrentTime();
        worker->RunCalendar(previous);
        previous = now;
        previousTick = tick;
      }
    }
  } catch (...) {
    // Nothing resumes the loop after this; the worker stays idle until it is started again.
    platform::console::Write(L"[SYS_Schedule]ERROR: schedule worker ended by an exception\r\n");
  }
  return 1;
}

bool ScheduleCalendar::WriteScheduleLog() {
  const std::wstring today = DateText(platform::time::LocalNow());
  while (!m_pending.empty()) {
    // A reference into the list's front element, so the pop has to stay the last step of the turn.
    const Zaftdatalink::ScheduleItem& item = m_pending.front().second;
    const int id = m_pending.front().first;
    // Only rows that wrote at least one point are reported as having taken effect; a row without
    // points is still completed below.
    if (m_access && item.executed) {
      std::wstring text = L"系统配置日程(" + item.name + L")生效. 设置" + Utf8ToWide(item.point) + L"为" +
                          Utf8ToWide(item.value);
      m_access->InsertOperationRecord(qorlogic::ToLogicTime(item.executeTime), text, L"Schedule");
    }
    if (m_access) {
      // A repeating row stays in the table and gets today's date as its executed date, while a
      // one-time row is removed.
      if (item.loop != 0) {
        m_access->Common().SetScheduleExecuted(id, platform::text::WideToUtf8(today));
      } else {
        m_access->Common().DeleteScheduleItem(id);
      }
    }
    m_pending.pop_front();
  }
  return true;
}

bool ScheduleCalendar::RunSchedules() {
  if (!m_access) return false;
  const SystemTime now = platform::time::LocalNow();
  const std::string date = platform::text::Format("%04d-%02d-%02d", now.wYear, now.wMonth, now.wDay);
  // Schedules are matched by the minute: at 08:30:42 the query gets "08:30:00".
  const std::string time = platform::text::Format("%02d:%02d:00", now.wHour, now.wMinute);
  std::vector<Zaftdatalink::ScheduleItem> items;
  // wDayOfWeek counts from 0 for Sunday, so the query gets 1 for Sunday up to 7 for Saturday.
  if (!m_access->ReadActiveSchedules(date, time, time, now.wDayOfWeek + 1, items)) return false;
  Log(FormatW(L"[SYS_Schedule]Schedule Act Start===(Schedule:%d count)=====\r\n", static_cast<int>(items.size())));

  std::vector<std::wstring> setNames;
  std::vector<std::wstring> setValues;
  for (size_t index = 0; index < items.size(); ++index) {
    Zaftdatalink::ScheduleItem& item = items[index];
    const std::wstring point = Utf8ToWide(item.point);
    const std::wstring value = Utf8ToWide(item.value);
    // Sends one value and marks the row as executed without looking at the result of the write;
    // the read-back loop at the end of the pass judges that. With several points the row keeps the
    // time of the last one.
    auto write = [&](const std::wstring& name, const std::wstring& objective) {
      m_access->SetStringValue(name, objective);
      item.executeTime = platform::time::LocalNow();
      item.executed = true;
      Record(kScheduleSource, name, objective);
      setNames.push_back(name);
      setValues.push_back(objective);
    };
    if (item.type == 0) {
      Log(FormatW(L"[SYS_Schedule] Schedule(index:%d) Type: Setting Point Value (%ls)\r\n", static_cast<int>(index),
                  point.c_str()));
      for (const std::wstring& name : Split(point, L',')) {
        std::wstring current;
        // The current value only feeds the log line; the point is written even when it already
        // holds the wanted value.
        m_access->GetStringValue(name, current);
        Log(FormatW(L"[SYS_Schedule] Processing Point(%ls) CurValue:%ls, ObjValue:%ls \r\n", name.c_str(),
                    current.c_str(), value.c_str()));
        Log(FormatW(L"[SYS_Schedule] Processing Point(%ls) Command Sending(setting to %ls) \r\n", name.c_str(),
                    value.c_str()));
        write(name, value);
      }
    } else if (item.type == 1 && !point.empty()) {
      Log(FormatW(L"[SYS_Schedule] Schedule(index:%d) Type: Act Scene:%ls\r\n", static_cast<int>(index),
                  point.c_str()));
      std::vector<std::wstring> names;
      std::vector<std::wstring> values;
      // For this type the point column holds the number of an environment, whose points and values
      // come back as parallel lists.
      m_access->Common().ReadEnvPoints(platform::text::WideToInt(point), names, values);
      for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        std::wstring current;
        m_access->GetStringValue(names[i], current);
        Log(FormatW(L"[SYS_Schedule] Processing Scene Insie Point(%ls) CurValue:%ls, ObjValue:%ls \r\n",
                    names[i].c_str(), current.c_str(), values[i].c_str()));
        write(names[i], values[i]);
      }
    }
    // The set lists keep the points of earlier rows, which go out again with each row.
    if (!setNames.empty() && setNames.size() == setValues.size()) SetPointValue(setNames, setValues, kScheduleSource);
    // Queues a copy, so this has to follow the writes that set executed and executeTime;
    // WriteScheduleLog reads both from the copy on the next turn.
    m_pending.emplace_back(item.id, item);
  }

  std::vector<bool> confirmed(setNames.size(), false);
  for (size_t i = 0; i < setNames.size(); ++i) {
    // Points are checked one after another, each try after a 3 s wait. A point that never answers
    // takes 10 tries, so 30 s, and the calendar pass on the same thread waits for that long.
    for (int attempt = 0; attempt < m_waits.readBackAttempts; ++attempt) {
      // A stop ends the pass here; nothing more is sent.
      if (!Wait(m_waits.readBackMs)) return true;
      std::wstring current;
      if (m_access->GetStringValue(setNames[i], current) && current == setValues[i]) {
        Log(FormatW(L"[SYS_Schedule] Check PointValue (%ls==%ls) Success \r\n", setNames[i].c_str(),
                    setValues[i].c_str()));
        confirmed[i] = true;
        break;
      }
      Log(FormatW(L"[SYS_Schedule] Check PointValue Not Success, Set Again:(%ls->%ls) \r\n", setNames[i].c_str(),
                  setValues[i].c_str()));
      // Also runs after the last try, so the final write is not read back any more.
      m_access->SetStringValue(setNames[i], setValues[i]);
      Record(kScheduleSource, setNames[i], setValues[i]);
    }
  }
  for (size_t i = 0; i < setNames.size(); ++i) {
    if (confirmed[i]) continue;
    LogQuietly(FormatW(L"[SYS_Schedule] Point (%ls) Set failed finally, expect value:%ls, but command send with no "
                       L"feedback",
                       setNames[i].c_str(), setValues[i].c_str()));
  }
  return true;
}

bool ScheduleCalendar::RunCalendar(const OleDateTime& previousPass) {
  if (!m_access) return false;
  const OleDateTime now = OleDateTime::GetCurrentTime();
  std::map<std::wstring, std::wstring> commands;
  std::vector<int> modeIds;
  std::vector<int> systems;
  if (!RunCalendarDay(m_access->Common(), previousPass, now, modeIds, systems, commands)) {
    // Nothing is known of today's modes: the mode points and the commands stay as they are.
    Log(L"[SYS_Calendar]ERROR: Calendar day not read, modes and commands kept\r\n");
    return false;
  }
  Log(FormatW(L"[SYS_Calendar]Calendar Act Start===(Command:%d count)=====\r\n", static_cast<int>(commands.size())));

  // -1 stands for a system without a mode today. When a system is listed twice, the later entry
  // wins.
  std::vector<int> modes(kSystemCount, -1);
  for (size_t i = 0; i < modeIds.size() && i < systems.size(); ++i) {
    if (systems[i] >= 0 && systems[i] < kSystemCount) modes[static_cast<size_t>(systems[i])] = modeIds[i];
  }
  std::vector<std::wstring> modeNames;
  std::vector<std::wstring> modeValues;
  for (int n = 0; n < kSystemCount; ++n) {
    const int calendarMode = modes[static_cast<size_t>(n)];
    const std::wstring setting = FormatW(L"qor_system_mode_setting_of_sys%d", n);
    if (m_access->IsPointExist(setting)) {
      // A setting that can't be read counts as -1, the same mark as no mode in the calendar.
      int chosen = -1;
      if (!m_access->GetIntValue(setting, chosen)) chosen = -1;
      if (chosen != calendarMode) {
        Log(FormatW(L"[SYS_Calendar]Calendar Got Command of System(%d) Mode Setting: from %d to %d\r\n", n,
                    calendarMode, chosen));
        // Changes the stored calendar only. The mode point below still gets the mode read at the
        // start of this pass; the chosen one shows once a later pass reads the calendar again.
        m_access->Common().WriteDayCalendar(n, now, chosen);
      }
    }
    const std::wstring modePoint = FormatW(L"qor_system_mode_of_sys%d", n);
    if (m_access->IsPointExist(modePoint)) {
      modeNames.push_back(modePoint);
      modeValues.push_back(FormatW(L"%d", calendarMode));
    }
  }
  if (!modeNames.empty()) m_access->SetValueBatch(modeNames, modeValues);

  std::vector<std::wstring> batchNames;
  std::vector<std::wstring> batchValues;
  std::vector<std::wstring> fullNames;
  std::vector<std::wstring> fullValues;
  for (const auto& [point, value] : commands) {
    std::wstring current;
    const bool read = m_access->GetStringValue(point, current);
    const auto last = m_lastCommands.find(point);
    const bool sameAsLast = last != m_lastCommands.end() && last->second == value;
    // A command is skipped only when it is unchanged since the last pass and the point still holds
    // it. A new command goes out even if the point has that value already, and a point changed by
    // someone else is set back.
    if (sameAsLast && read && current == value) continue;
    if (sameAsLast && IsPlainNumber(current) && IsPlainNumber(value) &&
        std::fabs(platform::text::WideToDouble(current) - platform::text::WideToDouble(value)) <= kNumericTolerance) {
      continue;
    }
    batchNames.push_back(point);
    batchValues.push_back(value);
    fullNames.push_back(point);
    fullValues.push_back(value);
    // Only full batches go out here. With 120 commands, two batches of 50 are sent, each followed
    // by a pause, and the last 20 first go out with the complete list below.
    if (batchNames.size() == kCalendarBatch) {
      SetPointValue(batchNames, batchValues, kCalendarSource);
      batchNames.clear();
      batchValues.clear();
      if (!Wait(m_waits.batchPauseMs)) return true;
    }
  }
  if (!fullNames.empty()) {
    LogQuietly(FormatW(L"[SYS_Calendar]模式日程执行%ls等%d条指令", fullNames.front().c_str(),
                       static_cast<int>(fullNames.size())));
  }
  Log(L"[SYS_Calendar]Calendar Act End=======================\r\n");
  // Holds the skipped commands too, as the next pass compares against the whole map. A stop during
  // a batch pause returns before this line, so the older map then stays in force.
  m_lastCommands = commands;

  const int64_t checkStart = platform::time::TickMs();
  Log(L"[SYS_Calendar]Calendar Check Start=======================\r\n");
  // Sends the complete list, which repeats the full batches and records their pairs a second time.
  // With an empty list nothing is sent, but the pause still follows.
  SetPointValue(fullNames, fullValues, kCalendarSource);
  if (!Wait(m_waits.checkPauseMs)) return true;
  std::vector<std::wstring> failedNames;
  std::vector<std::wstring> failedValues;
  CheckPointValues(fullValues, fullNames, failedNames, failedValues);
  // Failures are only logged. If the command still stands at the next pass, the comparison there
  // finds the point off its value and sends it again.
  for (size_t i = 0; i < failedNames.size(); ++i) {
    LogQuietly(FormatW(L"[SYS_Calendar]模式日程设置(%ls)失败,指令值期望为%ls,但设置反馈检测不成功",
                       failedNames[i].c_str(), failedValues[i].c_str()));
  }
  Log(L"[SYS_Calendar]Calendar Check End=======================\r\n");
  const int64_t seconds = (platform::time::TickMs() - checkStart) / 1000;
  if (seconds >= kSlowCheckSeconds) {
    LogQuietly(FormatW(L"[SYS_Calendar]Calendar Check Cost Time Too Long:%d seconds\r\n", static_cast<int>(seconds)));
  }
  return true;
}

bool ScheduleCalendar::SetPointValue(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values,
                                     const std::wstring& source) {
  if (names.empty() || !m_access) return true;
  m_access->SetValueBatch(names, values);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) Record(source, names[i], values[i]);
  return true;
}

// Takes the values before the names, the reverse of SetPointValue. Both lists have the same type,
// so the compiler does not notice a swap.
bool ScheduleCalendar::CheckPointValues(const std::vector<std::wstring>& values, const std::vector<std::wstring>& names,
                                        std::vector<std::wstring>& failedNames,
                                        std::vector<std::wstring>& failedValues) {
  failedNames.clear();
  failedValues.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::wstring expected = i < values.size() ? values[i] : std::wstring();
    std::wstring current;
    // Without a data access each point counts as failed. The texts must match exactly; the numeric
    // tolerance of RunCalendar does not apply here.
    const bool read = m_access && m_access->GetStringValue(names[i], current);
    if (!read || current != expected) {
      failedNames.push_back(names[i]);
      failedValues.push_back(expected);
    }
  }
  return failedNames.empty();
}

}  // namespace qorlogic
