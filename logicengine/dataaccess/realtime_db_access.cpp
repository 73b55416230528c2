#include "logicengine/dataaccess/realtime_db_access.h"

#include "platform/text/text.h"
#include "platform/time/date_parse.h"

namespace qorlogic::Zaftdatalink {

namespace {

// ER_DUP_ENTRY: the point has its row already.
constexpr unsigned kDuplicateKey = 1062;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int TwoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Reads the time column of a run of rows as CAccessObject::ParseTimeColumn does. The rows of a
// table share few dates: the date part is parsed once for each new date, and the time of day of the
// server's own form "YYYY-MM-DD HH:MM:SS" is read directly; any other form goes through the parser.
class CTimeColumnReader {
 public:
  SystemTime Read(std::string_view text) {
    constexpr size_t kDateLength = 10;
    if (!IsServerForm(text)) {
      SystemTime time{};
      return platform::time::ParseDateText(text, time) ? time : SystemTime{};
    }
    const std::string_view date = text.substr(0, kDateLength);
    if (!m_known || date != std::string_view(m_date, kDateLength)) {
      date.copy(m_date, kDateLength);
      m_known = true;
      m_dateTime = SystemTime{};
      m_dateValid = platform::time::ParseDateText(date, m_dateTime);
    }
    const int hour = TwoDigits(text.data() + 11);
    const int minute = TwoDigits(text.data() + 14);
    const int second = TwoDigits(text.data() + 17);
    if (!m_dateValid || hour >= 24 || minute >= 60 || second >= 60) return SystemTime{};
    SystemTime time = m_dateTime;
    time.wHour = static_cast<uint16_t>(hour);
    time.wMinute = static_cast<uint16_t>(minute);
    time.wSecond = static_cast<uint16_t>(second);
    return time;
  }

 private:
  // Digits in every place of "YYYY-MM-DD HH:MM:SS" but the separators.
  static bool IsServerForm(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
      return false;
    }
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      if (!IsDigit(text[i])) return false;
    }
    return true;
  }

  char m_date[10] = {};
  bool m_known = false;
  bool m_dateValid = false;
  SystemTime m_dateTime{};
};

}  // namespace

bool CRealTimeDBAccess::ReadRealTimeData_Input(std::vector<CRealTimeDataEntry>& entries) {
  Project::Tools::ScopedLock guard(m_objectLock);
  CQueryResult rows;
  if (!Query("select * from " + DatabasePrefix() + "realtimedata_input", rows) || rows.RowCount() == 0) return false;
  entries.reserve(entries.size() + rows.RowCount());
  CTimeColumnReader times;
  while (rows.Next()) {
    CRealTimeDataEntry& entry = entries.emplace_back();
    entry.m_time = times.Read(rows.View(0));
    entry.m_name.assign(rows.View(1));
    platform::text::Utf8ToWideInto(rows.View(2), entry.m_value);
  }
  return true;
}

bool CRealTimeDBAccess::WriteRealTimeData_Output(const CRealTimeDataEntry& entry) {
  Project::Tools::ScopedLock guard(m_objectLock);
  return WriteOneLocked(entry);
}

bool CRealTimeDBAccess::WriteOneLocked(const CRealTimeDataEntry& entry) {
  const std::string value = Escaped(entry.m_value);
  const std::string name = Escaped(entry.m_name);
  const std::string table = DatabasePrefix() + "realtimedata_output";
  // The insert is refused when the point has a row already; that refusal is expected and silent.
  if (Execute("insert into  " + table + "(pointname, pointvalue) values" + "('" + name + "', '" + value + "')")) {
    return true;
  }
  // Any other refusal leaves the point without a row, so an update would match nothing.
  if (GetLastErrorNumber() != kDuplicateKey) {
    LogLastError("insert realtimedata_output err");
    return false;
  }
  if (Execute("update  " + table + " set pointvalue= '" + value + "' where pointname='" + name + "'")) return true;
  LogLastError("update realtimedata_output err");
  return false;
}

bool CRealTimeDBAccess::WriteRealTimeDatas_Output(const std::vector<CRealTimeDataEntry>& entries) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_objectLock);
  Execute("start transaction;");
  bool allWritten = true;
  for (const CRealTimeDataEntry& entry : entries) {
    if (!WriteOneLocked(entry)) allWritten = false;
  }
  const bool committed = Execute("commit;");
  if (!committed) LogLastError("commit realtimedata_output err");
  return allWritten && committed;
}

}  // namespace qorlogic::Zaftdatalink
