#pragma once
// Strategy plug-in interface of qorlogic. A strategy is a shared object that exports one C entry
// point, fnInitLogic, returning a new CLogicBase (or null). The hosts drive the object only through
// its virtual operations, so the order of the virtual functions below is the contract: do not
// reorder, insert or remove any of them. A strategy and its host must be built with the same
// compiler and C++ library, as texts and lists cross the boundary as std::wstring and std::vector.
//
// Build a strategy as a MODULE library with -fPIC -fvisibility=hidden -fno-gnu-unique and mark only
// fnInitLogic with QOR_LOGIC_EXPORT. This header is self-contained: it includes only the standard
// library and declares no function that a strategy would have to take from the host, so a strategy
// builds with this one file and loads into any host.
#include <compare>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#define QOR_LOGIC_EXPORT extern "C" __attribute__((visibility("default")))

namespace qorlogic {

// The hosts' own interface version; a strategy reporting a lower number is refused at load.
inline constexpr const wchar_t* kHostInterfaceVersion = L"V2.3";

// Calendar time in local time, as the data access takes and gives it: year, month, day of the week,
// day, hour, minute, second and millisecond, each in 16 bits. Everything about it is inline here.
struct LogicTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;

  // Ordering by the calendar fields; the day of week is ignored.
  friend bool operator==(const LogicTime& a, const LogicTime& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const LogicTime& a, const LogicTime& b) {
    const uint16_t LogicTime::*fields[] = {&LogicTime::wYear,   &LogicTime::wMonth,  &LogicTime::wDay,
                                           &LogicTime::wHour,   &LogicTime::wMinute, &LogicTime::wSecond,
                                           &LogicTime::wMilliseconds};
    for (auto field : fields) {
      if (auto order = a.*field <=> b.*field; order != 0) return order;
    }
    return std::strong_ordering::equal;
  }
};

// A LogicTime from its calendar fields, with the day of week filled in (Gregorian calendar).
inline LogicTime MakeLogicTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                               int milliseconds = 0) {
  static constexpr int kMonthOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = month < 3 ? year - 1 : year;
  int dayOfWeek = month >= 1 && month <= 12
                      ? (y + y / 4 - y / 100 + y / 400 + kMonthOffsets[month - 1] + day) % 7
                      : 0;
  LogicTime t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDayOfWeek = static_cast<uint16_t>(dayOfWeek);
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(hour);
  t.wMinute = static_cast<uint16_t>(minute);
  t.wSecond = static_cast<uint16_t>(second);
  t.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return t;
}

// "YYYY-MM-DD hh:mm:ss", the form of time texts in the database and of SetActTime.
inline std::wstring LogicTimeText(const LogicTime& t) {
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.wYear},
                unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
  return text;
}

// The data access a strategy receives through SetDataAccess. Reads come from the host's 2 s cache of
// the real-time inputs; writes become commands. Texts are passed by constant reference unless noted;
// a bool result reports success.
class CZAFTDataAccessBase {
 public:
  virtual ~CZAFTDataAccessBase() = default;                                                  // 0
  virtual bool GetStringValue(const std::wstring& name, std::wstring& value) = 0;            // 1
  virtual bool GetIntValue(const std::wstring& name, int& value) = 0;                         // 2
  virtual bool GetDoubleValue(const std::wstring& name, double& value) = 0;                   // 3
  virtual bool GetBoolValue(const std::wstring& name, bool& value) = 0;                       // 4
  virtual bool SetStringValue(const std::wstring& name, std::wstring value) = 0;              // 5
  virtual bool SetDoubleValue(const std::wstring& name, double value) = 0;                    // 6
  virtual bool SetIntValue(const std::wstring& name, int value) = 0;                          // 7
  virtual bool SetBoolValue(const std::wstring& name, bool value) = 0;                        // 8
  virtual bool IsPointExist(const std::wstring& name) = 0;                                    // 9
  virtual bool AddWarning(int level, const std::wstring& text, const std::wstring& point) = 0; // 10
  virtual bool InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) = 0;  // 11
  virtual bool ReadHistoryData(const std::wstring& point, LogicTime start, LogicTime end,  // 12
                               int& periodCode, std::wstring& result) = 0;
  virtual bool ReadHistoryDataLastBefore(const std::wstring& point, LogicTime time,         // 13
                                         int& periodCode, std::wstring& value) = 0;
  virtual bool InsertLogicLog(const std::vector<LogicTime>& times,                          // 14
                              const std::vector<std::wstring>& lines) = 0;
  virtual bool WriteLog(const std::wstring& text) = 0;                                        // 15
  virtual bool GetUnitValue(const std::wstring& key, std::wstring& value) = 0;                // 16
  virtual bool SetUnitValue(const std::wstring& key, const std::wstring& value) = 0;          // 17
  virtual bool DeleteUnitValue(const std::wstring& key) = 0;                                  // 18
  virtual bool GetAllRealTimeValues(std::vector<std::wstring>& names,                         // 19
                                    std::vector<LogicTime>& times,
                                    std::vector<std::wstring>& values) = 0;
  virtual bool AddPoint(const std::wstring& name, const std::wstring& description) = 0;       // 20
  virtual std::wstring GetLocalConfig(const std::wstring& name) = 0;                          // 21
  virtual bool IgnoreRequest(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) = 0;      // 22
  virtual bool InsertOperationRecord(LogicTime time, const std::wstring& remark,             // 23
                                     const std::wstring& user) = 0;
};

// The strategy object. Slots that no host calls are kept as no-ops so later slots keep their places.
class CLogicBase {
 public:
  virtual ~CLogicBase() = default;                                                  // 0
  virtual bool Reset() = 0;                                                         // 1
  virtual bool ActOnce() = 0;                                                       // 2
  virtual bool Exit() = 0;            // 3: may come twice before destruction
  virtual void SetContext(void* context) = 0;                                       // 4 (hosts pass null)
  virtual void Reserved5() {}                                                       // 5
  virtual void Reserved6() {}                                                       // 6
  virtual void SetDataAccess(CZAFTDataAccessBase* access) = 0;  // 7: not owned, may be null
  virtual std::wstring GetAuthor() = 0;                                             // 8
  virtual void Reserved9() {}                                                       // 9
  virtual std::wstring GetName() = 0;                                               // 10
  virtual void SetName(std::wstring name) = 0;                                      // 11
  virtual void Reserved12() {}                                                      // 12
  virtual void Reserved13() {}                                                      // 13
  virtual void Reserved14() {}                                                      // 14
  virtual void Reserved15() {}                                                      // 15
  // Records joined by '$', fields by '/': name/defaultValue/type/remark/typeModifiable.
  virtual std::wstring GetInputDescription() = 0;                                   // 16
  virtual std::wstring GetOutputDescription() = 0;                                  // 17
  virtual void SetInputValue(int index, const std::wstring& value) = 0;             // 18
  virtual void GetOutputValue(int index, std::wstring& value) = 0;                  // 19
  virtual std::wstring GetInterfaceVersion() = 0;  // 20: "V<major>.<minor>"
  virtual std::wstring GetVersion() = 0;                                            // 21
  virtual void Reserved22() {}                                                      // 22
  virtual std::wstring GetDescription() = 0;                                        // 23
  virtual void Reserved24() {}                                                      // 24
  virtual int IsOutputChanged(int index) = 0;  // 25: non-zero while output i waits to be handed on
  virtual void SetOutputChanged(int index, bool changed) = 0;                       // 26
  virtual void SetActTime(std::wstring time) = 0;  // 27: "%Y-%m-%d %H:%M:%S", version 3.0 and above
  virtual void Reserved28() {}                                                      // 28
  virtual void Reserved29() {}                                                      // 29
  virtual void Reserved30() {}                                                      // 30
  virtual void Reserved31() {}                                                      // 31
  virtual void Reserved32() {}                                                      // 32
  virtual void SetThreadName(std::wstring name) = 0;  // 33: version 3.2 and above
  virtual void Reserved34() {}                                                      // 34
  // 35: three parallel lists of the points the strategy uses (names, descriptions, units).
  virtual int GetPointList(std::vector<std::wstring>& names, std::vector<std::wstring>& descriptions,
                           std::vector<std::wstring>& units) = 0;
};

// Type of the exported entry point.
using FnInitLogic = CLogicBase* (*)();

}  // namespace qorlogic

using qorlogic::CLogicBase;
using qorlogic::CZAFTDataAccessBase;
