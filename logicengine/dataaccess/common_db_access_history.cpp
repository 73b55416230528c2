// The common object's history reads: the last value before a moment and value series of up to two
// days, one value per step of the period.
#include <vector>

#include "common/db/history_series.h"
#include "logicengine/dataaccess/common_db_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/date_parse.h"

namespace qorlogic::Zaftdatalink {

namespace {

using platform::text::Format;
using platform::time::ToEpochMs;

constexpr char kHistoryBase[] = "historydata";
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kSecondsPerDay = 86400;
// Times within half a second of the start or the end count as equal to it.
constexpr int64_t kToleranceMs = 500;
constexpr int64_t kMaxDayGapMinutes = 1440;

// history columns by position.
constexpr unsigned kColumnTime = 0;
constexpr unsigned kColumnValue = 2;

SystemTime DateAt(const SystemTime& day, int hour, int minute, int second) {
  return platform::time::MakeSystemTime(day.wYear, day.wMonth, day.wDay, hour, minute, second);
}

}  // namespace

std::string CCommonDBAccess::GetHistoryTableName(const SystemTime& time, int period) {
  switch (period) {
    case 1:
      return Format("%s_5second_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 2:
      return Format("%s_minute_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 3:
      return Format("%s_5minute_%d_%02d_%02d", kHistoryBase, time.wYear, time.wMonth, time.wDay);
    case 5:
      return Format("%s_hour_%d_%02d", kHistoryBase, time.wYear, time.wMonth);
    case 6:
      return Format("%s_day_%d", kHistoryBase, time.wYear);
    case 8:
      return Format("%s_month_%02d", kHistoryBase, time.wYear);
    case 9:
      return Format("%s_year", kHistoryBase);
    default:
      return std::string();
  }
}

int64_t CCommonDBAccess::GetHistoryStepSeconds(int period) {
  switch (period) {
    case 1:
      return 5;
    case 2:
      return 60;
    case 3:
      return 300;
    case 5:
      return 3600;
    case 6:
      return kSecondsPerDay;
    case 8:
      return 30 * kSecondsPerDay;
    case 9:
      return 365 * kSecondsPerDay;
    default:
      return 0;
  }
}

bool CCommonDBAccess::ReadHistoryDataLastBefore(const std::wstring& pointName, const SystemTime& time, int period,
                                                std::wstring& value) {
  const std::string table = GetHistoryTableName(time, period);
  if (table.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string timeText = Format("%4d-%02d-%02d %02d:%02d:%02d", time.wYear, time.wMonth, time.wDay, time.wHour,
                                      time.wMinute, time.wSecond);
  const std::string sql = "select * from " + table + " where time <= '" + timeText + "' and pointname = '" +
                          Escaped(pointName) + "' order by time desc";
  platform::console::WriteNarrow(sql);
  CQueryResult rows;
  if (!Query(sql, rows)) {
    platform::console::WriteNarrow("\r\nquery result is NULL\r\n ERROR is: " + GetLastError());
    return false;
  }
  if (!rows.Next()) return false;
  value = rows.WideText(kColumnValue);
  return true;
}

bool CCommonDBAccess::ReadHistoryData(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                                      int period, std::wstring& text) {
  if (!platform::time::IsValidSystemTime(start) || !platform::time::IsValidSystemTime(end)) return false;
  if (ToEpochMs(end) < ToEpochMs(start)) {
    text = L"end time < start time";
    return false;
  }
  const int64_t dayGapMinutes = (ToEpochMs(DateAt(end, 0, 0, 0)) - ToEpochMs(DateAt(start, 0, 0, 0))) / 60000;
  if (dayGapMinutes > kMaxDayGapMinutes) {
    text = L"can not query more than 2 days data.";
    return false;
  }
  if (dayGapMinutes == 0) return ReadHistoryTable(pointName, start, end, period, text);
  const bool first = ReadHistoryTable(pointName, start, DateAt(start, 23, 59, 59), period, text);
  const bool second = ReadHistoryTable(pointName, DateAt(end, 0, 0, 0), end, period, text);
  return first && second;
}

bool CCommonDBAccess::ReadHistoryTable(const std::wstring& pointName, const SystemTime& start, const SystemTime& end,
                                       int period, std::wstring& text) {
  const int64_t stepMs = GetHistoryStepSeconds(period) * kMsPerSecond;
  const std::string table = GetHistoryTableName(start, period);
  if (stepMs <= 0 || table.empty()) return false;

  std::vector<::Zaftdatalink::CHistorySample> series;
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string sql = "select * from " + table + " where pointname = '" + Escaped(pointName) + "' order by time";
  platform::console::WriteNarrow(sql);
  CQueryResult rows;
  if (!Query(sql, rows)) {
    platform::console::WriteNarrow("\r\nquery result is NULL\r\n");
    return false;
  }
  if (rows.RowCount() == 0) return false;
  series.reserve(rows.RowCount());
  SystemTime time{};
  while (rows.Next()) {
    // A row whose time does not parse has no place in the series.
    if (!platform::time::ParseDateText(rows.Text(kColumnTime), time)) continue;
    ::Zaftdatalink::CHistorySample& sample = series.emplace_back();
    sample.ms = ToEpochMs(time);
    platform::text::Utf8ToWideInto(rows.Text(kColumnValue), sample.value);
  }
  rows.Reset();
  if (series.empty()) return false;
  // Every row and the filled steps up to the next row or the end, as far as they reach the window.
  text += ::Zaftdatalink::BuildHistorySeries(series, stepMs, ToEpochMs(start) - (kToleranceMs - 1),
                                             ToEpochMs(end) + (kToleranceMs - 1), ToEpochMs(end));
  platform::console::WriteNarrow("gethistory result:\r\n");
  platform::console::Write(text);
  return true;
}

}  // namespace qorlogic::Zaftdatalink
