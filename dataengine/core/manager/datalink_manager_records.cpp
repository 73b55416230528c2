// The record saving thread of the data-link manager: warnings, warning operations and user
// operations packed for the DTU engine program into dtu_send_buffer.
#include <json/json.h>

#include <algorithm>
#include <string>
#include <string_view>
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
// A cycle ends with a pause of this many seconds.
constexpr int kCyclePauses = 61;
// User operations are saved in every fifth cycle.
constexpr int kUserOperationCycles = 5;
constexpr int64_t kFirstWindowMs = 60 * kSecondMs;
constexpr int64_t kUserOperationWindowMs = 6 * 60 * kSecondMs;
constexpr wchar_t kLastOperationTimeKey[] = L"lastoperationtime";
// "YYYY-MM-DD HH:MM:SS": the second a record is ordered by.
constexpr std::size_t kSecondTextChars = 19;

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

// Bytes a text takes inside the package's JSON string: the styled writer escapes quotes and
// backslashes with one more byte, control characters as six-byte escapes, and every character
// outside ASCII as one six-byte escape per UTF-16 unit (a byte that is no valid UTF-8 counts as
// one character).
std::size_t EscapedBytes(std::string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t valid = 1;
    while (valid < length && i + valid < text.size() && (static_cast<unsigned char>(text[i + valid]) & 0xC0) == 0x80) {
      ++valid;
    }
    if (length > 1 && valid == length) {
      bytes += length == 4 ? 12 : 6;
      i += length;
    } else {
      bytes += 6;
      ++i;
    }
  }
  return bytes;
}

// Server errors that refuse the package for what it holds (too long, a character or value the
// column cannot take, a trigger's refusal): storing it again can never succeed.
bool RefusedForItsData(unsigned error) {
  switch (error) {
    case 1048:  // column cannot be null
    case 1153:  // packet larger than max_allowed_packet
    case 1264:  // out of range
    case 1292:  // incorrect date-time value
    case 1300:  // invalid character string
    case 1366:  // incorrect string value
    case 1406:  // data too long
    case 1644:  // refused by a trigger (signal)
      return true;
    default:
      return false;
  }
}

SystemTime SecondAfter(const std::string& second) {
  SystemTime time{};
  ParseDateTimeText(time, second);
  return platform::time::FromEpochMs(platform::time::ToEpochMs(time) + kSecondMs);
}

}  // namespace

CZAFTDataLinkManager::CRecordChoice CZAFTDataLinkManager::ChooseRecordPackage(const std::vector<CRecordPiece>& pieces,
                                                                             const std::string& before,
                                                                             std::size_t budget) {
  CRecordChoice choice;
  choice.packed.assign(pieces.size(), false);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].second < before) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pieces[a].second < pieces[b].second; });
  std::size_t used = 0;
  for (std::size_t at = 0; at < order.size();) {
    const std::string& second = pieces[order[at]].second;
    std::size_t end = at, bytes = 0;
    for (; end < order.size() && pieces[order[end]].second == second; ++end) bytes += EscapedBytes(pieces[order[end]].text);
    if (used + bytes > budget) {
      if (choice.count > 0) {
        choice.next = second;  // a later package takes this second whole
        return choice;
      }
      // One second holds more than a package: what fits goes, the rest of that second is skipped.
      for (; at < end; ++at) {
        const std::size_t piece = EscapedBytes(pieces[order[at]].text);
        if (used + piece > budget) {
          ++choice.skipped;
          continue;
        }
        used += piece;
        choice.packed[order[at]] = true;
        ++choice.count;
      }
      choice.skippedSecond = second;
      if (choice.first.empty() && choice.count > 0) choice.first = second;
      choice.last = second;
      if (end < order.size()) choice.next = pieces[order[end]].second;
      return choice;
    }
    used += bytes;
    choice.count += end - at;
    for (; at < end; ++at) choice.packed[order[at]] = true;
    if (choice.first.empty()) choice.first = second;
    choice.last = second;
  }
  return choice;
}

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
                                              const SystemTime& now, const std::string& text, int part) {
  SaveRecordItem item = MakeRecordPackage(type, prefix, now, text);
  if (part > 1) item.filename += "_" + std::to_string(part);
  platform::console::Write(platform::text::FormatW(L"INFO : Save %ls(%d).\r\n", label,
                                                   static_cast<int>(item.content.size())));
  return m_commonAccess->ReplaceDTUSendBuffer(item);
}

CZAFTDataLinkManager::RecordStore CZAFTDataLinkManager::SaveRecordPieces(int type, const char* prefix,
                                                                        const wchar_t* label, const SystemTime& now,
                                                                        const std::vector<CRecordPiece>& pieces,
                                                                        std::string& text, CRecordChoice& choice) {
  const std::size_t overhead = MakeRecordPackage(type, prefix, now, std::string()).content.size();
  const std::size_t budget = kMaxRecordPackageBytes - overhead;
  choice = ChooseRecordPackage(pieces, SystemTimeToText(now), budget);
  // The records of a second larger than one package that missed it: further packages of this
  // cycle, in read order. Only a record larger than a package alone is skipped.
  std::vector<std::vector<std::size_t>> more;
  std::size_t tooLarge = 0;
  if (choice.skipped > 0) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (choice.packed[i] || pieces[i].second != choice.skippedSecond) continue;
      const std::size_t bytes = EscapedBytes(pieces[i].text);
      if (bytes > budget) {
        ++tooLarge;
        continue;
      }
      if (more.empty() || used + bytes > budget) {
        more.emplace_back();
        used = 0;
      }
      more.back().push_back(i);
      used += bytes;
    }
  }
  if (tooLarge > 0) {
    const std::wstring line = L"ERROR: " + std::wstring(label) + L" records of " +
                              platform::text::Utf8ToWide(choice.skippedSecond) + L": " + std::to_wstring(tooLarge) +
                              L" larger than one package; skipped.\r\n";
    platform::console::Write(line);
    AddLog(line);
  }
  if (choice.count == 0) return tooLarge > 0 ? RecordStore::kRefused : RecordStore::kNothing;
  // In read order.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (choice.packed[i]) text += pieces[i].text;
  }
  bool refused = false;
  const auto refusedForItsData = [&](const std::string& first, const std::string& last, std::size_t count) {
    const unsigned error = m_commonAccess->GetLastErrorNumber();
    if (!RefusedForItsData(error)) return false;
    const std::wstring line = L"ERROR: " + std::wstring(label) + L" records " + platform::text::Utf8ToWide(first) +
                              L" .. " + platform::text::Utf8ToWide(last) + L" (" + std::to_wstring(count) +
                              L") refused by the database (error " + std::to_wstring(error) + L"); skipped.\r\n";
    platform::console::Write(line);
    AddLog(line);
    return true;
  };
  if (!StoreRecordPackage(type, prefix, label, now, text)) {
    if (!refusedForItsData(choice.first, choice.last, choice.count)) return RecordStore::kFailed;
    refused = true;
  }
  for (std::size_t part = 0; part < more.size(); ++part) {
    std::string partText;
    for (const std::size_t i : more[part]) partText += pieces[i].text;
    if (StoreRecordPackage(type, prefix, label, now, partText, static_cast<int>(part) + 2)) continue;
    // Stored again whole with the next cycle (the marks stay).
    if (!refusedForItsData(choice.skippedSecond, choice.skippedSecond, more[part].size())) return RecordStore::kFailed;
    refused = true;
  }
  return refused ? RecordStore::kRefused : RecordStore::kStored;
}

// A since-mark after a package: the first second left for the next cycle, past a second that did
// not fit, or now when every record before now went.
void CZAFTDataLinkManager::MoveRecordMark(CRecordMark& mark, const CRecordChoice& choice, const SystemTime& now) {
  if (!choice.skippedSecond.empty()) {
    mark.time = SecondAfter(choice.skippedSecond);
  } else if (!choice.next.empty()) {
    ParseDateTimeText(mark.time, choice.next);
  } else {
    mark.time = now;
  }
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
  // Ordered by end time, the read's key; a record ending in the current second waits for the next
  // cycle, so that no second is packed twice.
  std::vector<CRecordPiece> pieces;
  pieces.reserve(records.size());
  for (const CWarningRecordEntry& record : records) {
    pieces.push_back({SystemTimeToText(ToTheSecond(record.endtime)),
                      SystemTimeToText(record.time) + "," + std::to_string(record.level) + "," +
                          WideToUtf8(record.info) + "," + WideToUtf8(record.GetBindPointName()) + "," +
                          std::to_string(record.confirmed) + ";"});
  }
  CRecordChoice choice;
  const RecordStore result =
      SaveRecordPieces(kRecordTypeWarnings, "wdp:", L"Warning", now, pieces, m_warningText, choice);
  if (result == RecordStore::kFailed) return false;
  MoveRecordMark(m_warningMark, choice, now);
  return result != RecordStore::kRefused;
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
  std::vector<CRecordPiece> pieces;
  pieces.reserve(rows.size());
  for (const Unit05Row& row : rows) {
    pieces.push_back({WideToUtf8(row.unitproperty01).substr(0, kSecondTextChars),
                      WideToUtf8(row.unitproperty02) + "," + WideToUtf8(row.unitproperty03) + "," +
                          WideToUtf8(row.unitproperty05) + "," + WideToUtf8(row.unitproperty04) + ";"});
  }
  CRecordChoice choice;
  const RecordStore result = SaveRecordPieces(kRecordTypeWarningOperations, "wop:", L"Warning Operation", now, pieces,
                                              m_warningOperationText, choice);
  if (result == RecordStore::kFailed) return false;
  MoveRecordMark(m_warningOperationMark, choice, now);
  return result != RecordStore::kRefused;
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
  std::vector<CRecordPiece> pieces;
  pieces.reserve(records.size());
  for (const COperationRecord& record : records) {
    pieces.push_back({WideToUtf8(record.recordTime).substr(0, kSecondTextChars),
                      WideToUtf8(record.recordTime) + "|" + WideToUtf8(record.user) + "|" + WideToUtf8(record.remark) +
                          ";"});
  }
  // The marker moves only once the package is stored (or refused for its data): a failed store
  // packs the same records again next time. Records are read after the marker, so it moves to the
  // newest second packed whole; a second that did not fit is passed.
  CRecordChoice choice;
  const RecordStore result = SaveRecordPieces(kRecordTypeUserOperations, "orp:", L"User Operation", now, pieces,
                                              m_userOperationText, choice);
  if (result == RecordStore::kFailed) return false;
  if (result == RecordStore::kNothing) return true;
  m_lastOperationTime = platform::text::Utf8ToWide(choice.last);
  common.WriteUnit01(kLastOperationTimeKey, m_lastOperationTime);
  return result != RecordStore::kRefused;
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
    // The pauses in one wait: the stop ends it at once.
    if (manager->WaitForThreadStop(kCyclePauses * pauseMs)) break;
  }
}
