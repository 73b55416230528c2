#pragma once
// Names of the tables that the common access object creates as time goes on: the history tables of
// each storage period and the monthly warning archive tables. Pure functions.
#include <cstdint>
#include <string>

#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {

// The history table of the period code and local time: historydata_5second_Y_MM_DD (1),
// historydata_minute_Y_MM_DD (2 and 3), historydata_hour_Y_MM (5), historydata_day_Y (6),
// historydata_month_Y (8: one table per year), historydata_year (9); "" for every other code.
std::string GetHistoryTableName(int period, const SystemTime& time);
// Seconds between two values of a history read of the period (a month counts 30 days, a year 365);
// 0 for a code without a table.
int64_t GetHistoryStepSeconds(int period);

// "warningrecord_Y_MM", the archive table of the time's month.
std::string GetWarningRecordTableName(const platform::time::OleDateTime& time);
// "warningrecord".
std::string GetWarningRecordBaseName();

}  // namespace Zaftdatalink
