// The record saving thread of the data-link manager: warnings, warning operations and user
// operations packed for the DTU engine program into dtu_send_buffer.
#include <json/json.h>

#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/settings/install_settings.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/ole_date_time.h"

namespace {

using platform::text::WideToUtf8;

constexpr int64_t kSecondMs = 1000;
// A cycle ends with this many one-second pauses.
constexpr int kCyclePauses = 61;
// User operations are saved in every fifth cycle.
constexpr int kUserOperationCycles = 5;
constexpr int64_t kFirstWindowMs = 60 * kSecondMs;
constexpr int64_t kUserOperationWindowMs = 6 * 60 * kSecondMs;
constexpr wchar_t kLastOperationTimeKey[] = L"lastoperationtime";

// The length of one pause of a cycle: 1000 ms, or [testperiods] recordpausems of qorcore.ini.
int64_t RecordPauseMs() {
  const int value = platform::ini::GetPrivateProfileInt(L"testperiods", L"recordpausems", 0, settings::CoreIniPath());
  return value > 0 ? value : kSecondMs;
}

SystemTime ToTheSecond(SystemTime time) {
  time.wMilliseconds = 0;
  return time;
}

SystemTime MsBefore(const SystemTime& time, int64_t ms) {
  return platform::time::FromEpochMs(platform::time::ToEpochMs(time) - ms);
}

}  // namespace

SaveRecordItem CZAFTDataLinkManager::MakeRecordPackage(int type, const char* prefix, const SystemTime& time,
                                                       const std::string& text) {
  SaveRecordItem item;
  item.filename = SystemTimeToText(time);
  item.time = item.filename;
  Json::Value root;
  root["content"] = std::string(prefix) + "time:" + item.filename + ";" + text;
  root["id"] = "";
  root["type"] = type;
  // The styled writer escapes every character outside ASCII, so the content passes the store's
  // code-page step unchanged.
  item.content = Json::StyledWriter().write(root);
  return item;
}

SystemTime CZAFTDataLinkManager::RecordMarkTime(CRecordMark& mark, const SystemTime& now) const {
  if (!mark.set) {
    mark.time = MsBefore(now, kFirstWindowMs);
    mark.set = true;
  }
  return mark.time;
}

bool CZAFTDataLinkManager::StoreRecordPackage(int type, const char* prefix, const wchar_t* label,
                                              const SystemTime& now, const std::string& text) {
  const SaveRecordItem item = MakeRecordPackage(type, prefix, now, text);
  platform::console::Write(platform::text::FormatW(L"INFO : Save %ls(%d).\r\n", label,
                                                   static_cast<int>(item.content.size())));
  return m_commonAccess->ReplaceDTUSendBuffer(item);
}

bool CZAFTDataLinkManager::SaveWarnings() {
  m_warningText.clear();
  if (m_commonAccess == nullptr) return true;
  const SystemTime now = ToTheSecond(platform::time::LocalNow());
  const SystemTime since = RecordMarkTime(m_warningMark, now);
  std::vector<CWarningRecordEntry> records;
  bool failed = false;
  if (!m_commonAccess->ReadWarningRecordsSince(platform::time::OleDateTime(since), records, &failed)) {
    // A failed read keeps the mark: the next cycle reads the missed time too.
    if (!failed) m_warningMark.time = now;
    return true;
  }
  for (const CWarningRecordEntry& record : records) {
    m_warningText += SystemTimeToText(record.time) + "," + std::to_string(record.level) + "," +
                     WideToUtf8(record.info) + "," + WideToUtf8(record.GetBindPointName()) + "," +
                     std::to_string(record.confirmed) + ";";
  }
  if (!StoreRecordPackage(kRecordTypeWarnings, "wdp:", L"Warning", now, m_warningText)) return false;
  m_warningMark.time = now;
  return true;
}

bool CZAFTDataLinkManager::SaveWarningOperations() {
  m_warningOperationText.clear();
  if (m_commonAccess == nullptr) return true;
  const SystemTime now = ToTheSecond(platform::time::LocalNow());
  const SystemTime since = RecordMarkTime(m_warningOperationMark, now);
  std::vector<Unit05Row> rows;
  bool failed = false;
  if (!m_commonAccess->ReadUnit05Since(since, rows, &failed)) {
    if (!failed) m_warningOperationMark.time = now;
    return true;
  }
  for (const Unit05Row& row : rows) {
    m_warningOperationText += WideToUtf8(row.unitproperty02) + "," + WideToUtf8(row.unitproperty03) + "," +
                              WideToUtf8(row.unitproperty05) + "," + WideToUtf8(row.unitproperty04) + ";";
  }
  if (!StoreRecordPackage(kRecordTypeWarningOperations, "wop:", L"Warning Operation", now, m_warningOperationText)) {
    return false;
  }
  m_warningOperationMark.time = now;
  return true;
}

bool CZAFTDataLinkManager::SaveUserOperations() {
  m_userOperationText.clear();
  if (m_commonAccess == nullptr) return true;
  Zaftdatalink::CCommonDBAccess& common = *m_commonAccess;
  const SystemTime now = ToTheSecond(platform::time::LocalNow());
  if (m_lastOperationTime.empty()) {
    m_lastOperationTime = common.ReadUnit01OrInsertZero(kLastOperationTimeKey);
    if (m_lastOperationTime.empty()) {
      m_lastOperationTime = SystemTimeToWideText(MsBefore(now, kUserOperationWindowMs));
      common.WriteUnit01(kLastOperationTimeKey, m_lastOperationTime);
    }
  }
  std::vector<COperationRecord> records;
  if (!common.ReadOperationRecordsSince(records, m_lastOperationTime)) return true;
  for (const COperationRecord& record : records) {
    m_userOperationText += WideToUtf8(record.recordTime) + "|" + WideToUtf8(record.user) + "|" +
                           WideToUtf8(record.remark) + ";";
  }
  // The marker moves only once the batch is stored: a failed store packs it again next time.
  if (!StoreRecordPackage(kRecordTypeUserOperations, "orp:", L"User Operation", now, m_userOperationText)) {
    return false;
  }
  m_lastOperationTime = records.front().recordTime;  // newest first
  common.WriteUnit01(kLastOperationTimeKey, m_lastOperationTime);
  return true;
}

void CZAFTDataLinkManager::ThreadFuncSaveRecords(CZAFTDataLinkManager* manager) {
  if (manager == nullptr) return;
  const int64_t pauseMs = RecordPauseMs();
  int countdown = kUserOperationCycles;
  while (!manager->ThreadStopRequested()) {
    manager->m_recordCycles.fetch_add(1);
    manager->SaveWarnings();
    if (manager->WaitForThreadStop(kSecondMs)) break;
    manager->SaveWarningOperations();
    if (manager->WaitForThreadStop(kSecondMs)) break;
    if (--countdown == 0) {
      manager->SaveUserOperations();
      countdown = kUserOperationCycles;
    }
    bool stop = false;
    for (int i = 0; i < kCyclePauses && !stop; ++i) stop = manager->WaitForThreadStop(pauseMs);
    if (stop) break;
  }
}
