#pragma once
// The hosts' conversions between the strategy interface's LogicTime and the platform's SystemTime
// (the same fields in the same order).
#include "logicengine/plugin/logic_sdk.h"
#include "platform/time/system_time.h"

namespace qorlogic {

inline LogicTime ToLogicTime(const SystemTime& t) {
  return LogicTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

inline SystemTime ToSystemTime(const LogicTime& t) {
  SystemTime s;
  s.wYear = t.wYear;
  s.wMonth = t.wMonth;
  s.wDayOfWeek = t.wDayOfWeek;
  s.wDay = t.wDay;
  s.wHour = t.wHour;
  s.wMinute = t.wMinute;
  s.wSecond = t.wSecond;
  s.wMilliseconds = t.wMilliseconds;
  return s;
}

}  // namespace qorlogic
