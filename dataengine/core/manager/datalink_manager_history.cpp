// The data-link manager's two history threads: the 5-second writer (5-second history, BOOL changes,
// minimum and maximum values, point value buffer, redundancy copy) and the minute writer (minute,
// hour, day and month history, the hand-over to the local web service, minute housekeeping).
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/db/common_db_access.h"
#include "common/log/debug_log.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "common/tools/http_json_client.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;
using platform::text::FormatW;

// Pause at the end of every pass of both threads; a stop wakes it at once. On the real clock a
// thread sleeps on to its next due second (at most kHistoryLongPauseMs, so that a clock set
// forward is seen soon), a little past it so the pass finds it due.
constexpr int64_t kHistoryPassPauseMs = 1000;
constexpr int64_t kHistoryLongPauseMs = 15000;
constexpr int64_t kPastDueMs = 20;

constexpr int kPeriodFiveSeconds = 1;
constexpr int kPeriodMinute = 2;
constexpr int kPeriodHour = 5;
constexpr int kPeriodDay = 6;
constexpr int kPeriodMonth = 8;

constexpr int64_t kBeatSeconds = 5;
constexpr int64_t kMinMaxStepSeconds = 300;
constexpr int64_t kSecondsPerDay = 86400;

constexpr int kDebugTypeHistory = 14;
constexpr int kDebugLevelHistory = 4;

constexpr wchar_t kMinutesPath[] = L"redis/updateHistoryDataMinutes";
constexpr wchar_t kHoursPath[] = L"redis/updateHistoryData";
constexpr wchar_t kJsonHeader[] = L"Content-Type: application/json";

// The label of a period in the error line of a failed history write (the texts the operators know).
const wchar_t* PeriodLabel(int period) {
  switch (period) {
    case 1:
      return L"5 second";
    case 2:
      return L"1 mintue";
    case 3:
      return L"1 miute";
    case 5:
      return L"1 hour";
    case 6:
      return L"1 day";
    case 8:
      return L"1 month";
    default:
      return L"";
  }
}

// The local time with the milliseconds dropped: every pass works on whole seconds.
SystemTime NowToTheSecond() {
  SystemTime now = platform::time::LocalNow();
  now.wMilliseconds = 0;
  return now;
}

int64_t SecondsBetween(const SystemTime& from, const SystemTime& to) {
  return std::llround(static_cast<double>(platform::time::ToEpochMs(to) - platform::time::ToEpochMs(from)) / 1000.0);
}

// True when at least period seconds have passed since last. A clock set back (now before last)
// also counts as due, so that the beat does not stop until the clock catches up again.
bool IsDue(const SystemTime& last, const SystemTime& now, int64_t period) {
  const int64_t elapsed = SecondsBetween(last, now);
  return elapsed >= period || elapsed < 0;
}

// The pause before the next pass, whose work is due at dueMs (local epoch ms), at most periodMs
// ahead: the usual pause under a test's clock (stepped by hand) and after the clock was set back
// (the work is due at once then).
int64_t PauseUntilDue(int64_t dueMs, int64_t periodMs) {
  if (&platform::time::Clock() != &platform::time::SystemClock()) return kHistoryPassPauseMs;
  const int64_t left = dueMs - platform::time::ToEpochMs(platform::time::LocalNow()) + kPastDueMs;
  if (left > periodMs + kPastDueMs) return kHistoryPassPauseMs;
  return std::clamp<int64_t>(left, kHistoryPassPauseMs, kHistoryLongPauseMs);
}

// The JSON text of one hand-over request: the time, then names and values in the same order.
std::string HandOverBody(const SystemTime& time, const CZAFTDataLinkManager::Entries& entries, size_t begin,
                         size_t end) {
  Json::Value root(Json::objectValue);
  root["time"] = SystemTimeToText(time);
  Json::Value& names = root["pointNameList"] = Json::Value(Json::arrayValue);
  Json::Value& values = root["pointValueList"] = Json::Value(Json::arrayValue);
  for (size_t i = begin; i < end; ++i) {
    names.append(entries[i].m_name);
    values.append(platform::text::WideToUtf8(entries[i].m_value));
  }
  // The web service has always been sent the styled layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

}  // namespace

// ---- writes

bool CZAFTDataLinkManager::UpdateHistoryData(const SystemTime& time, int period, const Entries& entries) {
  if (entries.empty()) return true;
  if (m_commonAccess == nullptr) return false;
  const bool written = m_commonAccess->InsertHistoryData(period, time, entries, m_settings.maxinsertlimit);
  if (!written) {
    AddLog(FormatW(L"ERROR: Update history data(%ls) row: %d , %ls!\r\n", PeriodLabel(period),
                   static_cast<int>(entries.size()), L"failed"));
  }
  return written;
}

bool CZAFTDataLinkManager::UpdateHistoryTable_S5_With_PointTime(const Entries& entries) {
  if (entries.empty()) return true;
  if (m_commonAccess == nullptr) return false;
  const bool written =
      m_commonAccess->InsertHistoryData_By_PointTime(entries, kPeriodFiveSeconds, m_settings.maxinsertlimit);
  if (!written) {
    AddLog(FormatW(L"ERROR: UpdateHistoryTable_S5_With_PointTime  row: %d , %ls!\r\n",
                   static_cast<int>(entries.size()), L"failed"));
  }
  return written;
}

bool CZAFTDataLinkManager::UpdateHistoryDataMinutesToWeb(const SystemTime& time, const Entries& entries) {
  if (entries.empty()) return true;
  HttpJsonClient client(kMinutesPath);
  std::wstring reply;
  return client.PostJson(HandOverBody(time, entries, 0, entries.size()), kJsonHeader, reply);
}

bool CZAFTDataLinkManager::UpdateHistoryDataToWeb(const SystemTime& time, const Entries& entries) {
  if (entries.empty()) return true;
  HttpJsonClient client(kHoursPath);
  std::wstring reply;
  for (size_t begin = 0; begin < entries.size(); begin += kWebHourChunkPoints) {
    const size_t end = std::min(entries.size(), begin + kWebHourChunkPoints);
    // A failed request is not reported; the next chunk still goes out.
    client.PostJson(HandOverBody(time, entries, begin, end), kJsonHeader, reply);
  }
  return true;
}

// ---- minute housekeeping

void CZAFTDataLinkManager::ReadDebugSettings() {
  Zaftdatalink::CCommonDBAccess* common = m_commonAccess;
  if (common == nullptr || !common->IsConnected()) return;
  auto read = [common](const wchar_t* key, const wchar_t* defaultValue) {
    std::wstring value = common->ReadOrCreateUnit01(key, defaultValue);
    if (value.empty()) value = defaultValue;
    return platform::text::WideToInt(value);
  };
  m_debugBacnet.store(read(L"debugbacnet", L"0"));
  // Read only where there are Modbus engines, for each one's active driver.
  if (!m_modbusEngines.empty()) {
    m_debugModbus.store(read(L"debugmodbus", L"0"));
    SetModbusDebugLevel(m_debugModbus.load());
  }
  m_settings.debugopc = read(L"debugopc", L"0");
  m_settings.opcreconnect = read(L"opcreconnect", L"30");
  m_settings.opccheckreconnect = read(L"opccheckreconnect", L"5");
  m_settings.opcreconnectignore = read(L"opcreconnectignore", L"0");
  m_settings.enableSecurity = read(L"enableSecurity", L"0") != 0;
  m_settings.opcmainpollsleep = read(L"opcmainpollsleep", L"10");
  StoreOPCLiveSettings();
}

// ---- 5-second writer

void CZAFTDataLinkManager::BeginHistoryTableWriter() {
  const SystemTime now = NowToTheSecond();
  CHistoryTableWriter& state = m_historyTableWriter;
  state.lastBeat = now;
  // A day back, so that the first beat runs the 45-second step and starts a new day.
  state.lastBoolStep = platform::time::FromEpochMs(platform::time::ToEpochMs(now) - kSecondsPerDay * 1000);
  state.lastMinMaxStep = now;
  state.tableDay = SystemTime{};
  state.lastWritten.clear();
  if (m_commonAccess != nullptr) m_commonAccess->InsertCoreStatus();
}

void CZAFTDataLinkManager::EnsureFiveSecondTable(const SystemTime& rowTime) {
  CHistoryTableWriter& state = m_historyTableWriter;
  if (state.tableDay.wYear == rowTime.wYear && state.tableDay.wMonth == rowTime.wMonth &&
      state.tableDay.wDay == rowTime.wDay) {
    return;
  }
  if (m_commonAccess == nullptr) return;
  m_commonAccess->CreateHistoryTable(kPeriodFiveSeconds, rowTime);
  state.tableDay = rowTime;
}

void CZAFTDataLinkManager::RunHistoryTablePass() {
  CHistoryTableWriter& state = m_historyTableWriter;
  const SystemTime now = NowToTheSecond();
  if (!IsDue(state.lastBeat, now, kBeatSeconds)) return;
  state.lastBeat = now;
  SystemTime rowTime = now;
  rowTime.wSecond = static_cast<uint16_t>(now.wSecond - now.wSecond % kBeatSeconds);

  Entries points;
  if (IsDue(state.lastBoolStep, now, m_pointBufferStepSeconds)) {
    if (now.wDay != state.lastBoolStep.wDay) {
      // A new day: its table, and every 5-second point once as the day's first rows.
      if (m_commonAccess != nullptr) m_commonAccess->CreateHistoryTable(kPeriodFiveSeconds, rowTime);
      state.tableDay = rowTime;
      SelectValuesByPeriod(points, kPeriodFiveSeconds);
      for (const CRealTimeDataEntry& entry : points) state.lastWritten[entry.m_name] = entry.m_value;
      UpdateHistoryData(rowTime, kPeriodFiveSeconds, points);
    }
    UpdatePointBuffer();
    Entries changes;
    TakeHistoryQueue(changes);
    if (!changes.empty() && UpdateHistoryTable_S5_With_PointTime(changes)) {
      platform::console::Write(platform::console::Level::kDebug, FormatW(L"INFO: UpdateHistoryTable s5 changed BOOL count: %d.\r\n",
                                       static_cast<int>(changes.size())));
    }
    state.lastBoolStep = now;
  }

  if (IsDue(state.lastMinMaxStep, now, kMinMaxStepSeconds)) {
    Entries extremes;
    TakeMinMaxValues(extremes);
    if (!extremes.empty() && UpdateHistoryTable_S5_With_PointTime(extremes)) {
      platform::console::Write(platform::console::Level::kDebug, FormatW(L"INFO: UpdateHistoryTable s5 changed-min-max Float count: %d.\r\n",
                                       static_cast<int>(extremes.size())));
    }
    state.lastMinMaxStep = now;
  }

  if (GetHistoryLevel() <= kPeriodFiveSeconds && IsSettingsLoaded()) {
    SelectValuesByPeriod(points, kPeriodFiveSeconds);
    Entries changed;
    CollectChangedValues(changed, points, state.lastWritten);
    if (!changed.empty()) {
      // The day's table is otherwise made only by the next 45-second step, up to 45 s after
      // midnight: the beats before it would write into a table that is not there yet.
      EnsureFiveSecondTable(rowTime);
      UpdateHistoryData(rowTime, kPeriodFiveSeconds, changed);
    }
  }

  if (m_siteMode) UpdateRedundancy();
}

void CZAFTDataLinkManager::ThreadFuncUpdateHistoryTable(CZAFTDataLinkManager* manager) {
  if (manager == nullptr) return;
  manager->BeginHistoryTableWriter();
  while (!manager->ThreadStopRequested()) {
    manager->RunHistoryTablePass();
    const int64_t dueMs = platform::time::ToEpochMs(manager->m_historyTableWriter.lastBeat) + kBeatSeconds * 1000;
    if (manager->WaitForThreadStop(PauseUntilDue(dueMs, kBeatSeconds * 1000))) break;
  }
}

// ---- minute writer

bool CZAFTDataLinkManager::BeginHistoryDataWriter() {
  CDebugLog::GetInstance()->DebugLog(kDebugTypeHistory, L"DEBUG:Run ThreadFuncHistoryData.\n", kDebugLevelHistory);
  platform::console::Write(L"Update HistoryStatusTable Clear If Too Many Records\r\n");
  if (m_commonAccess != nullptr) m_commonAccess->InsertCoreStatus();
  return !ThreadStopRequested();
}

void CZAFTDataLinkManager::RunHistoryDataPass() {
  const SystemTime now = NowToTheSecond();
  const SystemTime& last = m_lastMinuteTime;
  if (now.wMinute == last.wMinute) return;
  // Rows of this pass carry the exact second of the pass.
  const SystemTime w = now;
  const bool loaded = IsSettingsLoaded();
  const int level = GetHistoryLevel();

  UpdateChangeTimes(w);
  CDebugLog::GetInstance()->DebugLog(kDebugTypeHistory, L"DEBUG:Run ThreadFuncHistoryData->SendCoreStart\n",
                                     kDebugLevelHistory);
  ReadDebugSettings();
  WriteBacnetStatusOnce();
  CDebugLog::GetInstance()->ReadDebugSettings();
  if (m_commonAccess != nullptr) m_commonAccess->UpdateCoreStatus();

  Entries points;
  if (now.wMonth != last.wMonth && level <= kPeriodMonth && loaded) {
    SelectValuesByPeriod(points, kPeriodMonth);
    if (m_commonAccess != nullptr) m_commonAccess->CreateHistoryTable(kPeriodMonth, w);
    UpdateHistoryData(w, kPeriodMonth, points);
  }

  if (now.wDay != last.wDay && level <= kPeriodDay && loaded) {
    SelectValuesByPeriod(points, kPeriodDay);
    if (m_commonAccess != nullptr) m_commonAccess->CreateHistoryTable(kPeriodDay, w);
    Entries snapshot;
    RefreshLastValues(points, snapshot, m_minuteHistory);
    UpdateHistoryData(w, kPeriodDay, snapshot);
  }

  if (now.wHour != last.wHour && level <= kPeriodHour && loaded) {
    SelectValuesByPeriod(points, kPeriodHour);
    const bool created = m_commonAccess != nullptr && m_commonAccess->CreateHistoryTable(kPeriodHour, w);
    if (last.wMonth != now.wMonth || created) {
      Entries snapshot;
      RefreshLastValues(points, snapshot, m_hourHistory);
      UpdateHistoryData(w, kPeriodHour, snapshot);
      UpdateHistoryDataToWeb(w, snapshot);
    } else {
      Entries changed;
      CollectChangedValues(changed, points, m_hourHistory);
      UpdateHistoryData(w, kPeriodHour, changed);
      UpdateHistoryDataToWeb(w, points);
    }
  }

  if (level <= kPeriodMinute && loaded) {
    SelectValuesByPeriod(points, kPeriodMinute);
    const bool created = m_commonAccess != nullptr && m_commonAccess->CreateHistoryTable(kPeriodMinute, w);
    const std::wstring nowText = SystemTimeToWideText(now);
    if (last.wDay != now.wDay || created) {
      Entries snapshot;
      RefreshLastValues(points, snapshot, m_minuteHistory);
      // A day that begins while the program runs, or a minute table that had to be created (the
      // first start of the day or of a new database).
      const wchar_t* format = last.wDay != now.wDay
                                  ? L"[SYSTEM]Insert NewTable m1 %ls count %d/Real:%d/Buffer:%d point data when day begin!!!!\r\n"
                                  : L"[SYSTEM]Insert NewTable m1 %ls count %d/Real:%d/Buffer:%d point data into the new minute "
                                    L"table.\r\n";
      AddLog(FormatW(format, nowText.c_str(), static_cast<int>(snapshot.size()), static_cast<int>(points.size()),
                     static_cast<int>(m_minuteHistory.size())));
      UpdateHistoryData(w, kPeriodMinute, snapshot);
      UpdateHistoryDataMinutesToWeb(w, snapshot);
    } else {
      Entries changed;
      CollectChangedValues(changed, points, m_minuteHistory);
      UpdateHistoryData(w, kPeriodMinute, changed);
      UpdateHistoryDataMinutesToWeb(w, points);
      AddLog(platform::console::Level::kDebug,
             FormatW(L"[SYSTEM]Insert m1 %ls count %d/Real:%d/Buffer:%d point data when running.\r\n",
                     nowText.c_str(), static_cast<int>(changed.size()), static_cast<int>(points.size()),
                     static_cast<int>(m_minuteHistory.size())));
    }
  }

  m_lastMinuteTime = now;
}

void CZAFTDataLinkManager::ThreadFuncHistoryData(CZAFTDataLinkManager* manager) {
  if (manager == nullptr) return;
  if (!manager->BeginHistoryDataWriter()) return;
  while (!manager->ThreadStopRequested()) {
    manager->RunHistoryDataPass();
    // Due when the minute changes.
    const int64_t minuteMs = platform::time::ToEpochMs(NowToTheSecond()) / 60000 * 60000;
    if (manager->WaitForThreadStop(PauseUntilDue(minuteMs + 60000, 60000))) break;
  }
}
