#pragma once
// Reading date-time texts, in place of the Windows locale-aware date parser. Accepted, with blanks
// around the text and between date and time allowed:
//   YYYY-MM-DD[ HH:MM[:SS[.fff]]]   YYYY/MM/DD[ HH:MM[:SS[.fff]]]   (also 'T' between date and time)
//   HH:MM[:SS[.fff]]                (the date is then 1899-12-30, day zero of OLE dates)
// Month, day, hour, minute and second take one or two digits, the year four. Fractional seconds are
// read and dropped. Years 100..9999 (the range of OLE dates).
#include <string_view>

#include "platform/time/system_time.h"

namespace platform::time {

// True and out filled (day of week computed, milliseconds 0) when the text is a real date and time;
// false and out untouched otherwise (no date, trailing text, 2024-02-30, 25:00).
bool ParseDateText(std::wstring_view text, SystemTime& out);
bool ParseDateText(std::string_view text, SystemTime& out);  // ASCII form of the same

}  // namespace platform::time
