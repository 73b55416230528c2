// The data-link manager's value buffers (latest values, BOOL changes, minimum and maximum, history
// selections, change times, redundancy copy) and the point value buffer of the virtual points.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/common_db_access_sql.h"
#include "common/db/point_value_buffer_rows.h"
#include "common/db/realtime_db_access.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using Zaftdatalink::CRealTimeDataEntry;

constexpr char kPointValueBuffer[] = "point_value_buffer";
constexpr char kUpdateBufferContext[] = "update point_value_buffer err";
// A buffer this much larger than the virtual points is trimmed at start.
constexpr size_t kBufferTrimMinimum = 10000;
constexpr size_t kBufferTrimFactor = 3;
// Highest history level: below the 5-second one, every writer runs from one minute up.
constexpr int kMaxHistoryLevel = 2;
// A point value buffer run this long is reported.
constexpr int64_t kSlowBufferUpdateSeconds = 10;

// Names of the virtual points' bookkeeping values, which are never buffered.
constexpr const char* kUnbufferedFragments[] = {"heart_beat_time", "MBSDropAlarm_", "ControlHint"};
constexpr const wchar_t* kUnbufferedFragmentsW[] = {L"heart_beat_time", L"MBSDropAlarm_", L"ControlHint"};
// Engine status points count as stored values.
constexpr const char* kStatusFragments[] = {"time_update_", "err_engine_", "log_engine_"};

// A batch at least 1/kWalkShare of a map's size is merged into it in name order (one pass over
// both); a smaller one is looked up name by name.
constexpr size_t kWalkShare = 8;

// Keeps per name in map the entry of the better number: a name new to the map takes its entry;
// otherwise an entry replaces the stored one when better(its number, the stored number) holds, so
// equal numbers keep the older entry. order: the entries' positions sorted by name, equal names in
// arrival order; numbers: the entries' values read as numbers. Runs under the caller's lock.
template <typename Better>
void UpdateExtremes(CZAFTDataLinkManager::EntryMap& map, const CZAFTDataLinkManager::Entries& entries,
                    const std::vector<double>& numbers, const std::vector<uint32_t>& order, Better better) {
  if (order.size() * kWalkShare < map.size()) {
    for (const uint32_t index : order) {
      const CRealTimeDataEntry& entry = entries[index];
      auto [stored, inserted] = map.try_emplace(entry.m_name, entry);
      if (!inserted && better(numbers[index], platform::text::WideToDouble(stored->second.m_value))) {
        stored->second = entry;
      }
    }
    return;
  }
  auto stored = map.begin();
  for (const uint32_t index : order) {
    const CRealTimeDataEntry& entry = entries[index];
    int relation = 1;  // of the stored name to the entry's
    while (stored != map.end() && (relation = stored->first.compare(entry.m_name)) < 0) ++stored;
    if (stored == map.end() || relation != 0) {
      // Inserted before the next larger name: constant time with the position known.
      stored = map.emplace_hint(stored, entry.m_name, entry);
    } else if (better(numbers[index], platform::text::WideToDouble(stored->second.m_value))) {
      stored->second = entry;
    }
  }
}

bool IsStatusPointName(const std::string& name) {
  for (const char* fragment : kStatusFragments) {
    if (name.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Memory points whose value survives a restart (name: the point's name).
bool IsBufferedPoint(const CompactPoint& point, const std::wstring& name) {
  const std::string_view type = point.Text(CompactPoint::kSourceType);
  if (type != "vpoint" && type != "ModbusDirecctReadInServer" && type != "ModbusDirectReadInServer") return false;
  return !CZAFTDataLinkManager::IsUnbufferedName(std::wstring_view(name));
}

}  // namespace

// ---- latest value list

void CZAFTDataLinkManager::SetLatestValues(Entries entries) {
  {
    Project::Tools::ScopedLock guard(m_latestLock);
    m_latestOfSlots = false;
    m_latestValues.swap(entries);
    m_latestList.resize(m_latestValues.size());
    for (size_t i = 0; i < m_latestValues.size(); ++i) m_latestList[i] = &m_latestValues[i];
  }
  // The old list, now in entries, is freed outside the lock.
}

void CZAFTDataLinkManager::CopyLatestValues(Entries& out) const {
  Project::Tools::ScopedLock guard(m_latestLock);
  out.resize(m_latestList.size());
  for (size_t i = 0; i < m_latestList.size(); ++i) out[i] = *m_latestList[i];
  if (m_latestOfSlots) {
    for (CRealTimeDataEntry& entry : out) entry.m_time = m_latestTime;
  }
}

// ---- 5-second buffers

void CZAFTDataLinkManager::AppendHistoryQueue(const Entries& entries) {
  if (entries.empty()) return;
  Project::Tools::ScopedLock guard(m_boolChangesLock);
  m_boolChanges.insert(m_boolChanges.end(), entries.begin(), entries.end());
}

void CZAFTDataLinkManager::TakeHistoryQueue(Entries& out) {
  out.clear();
  Project::Tools::ScopedLock guard(m_boolChangesLock);
  out.swap(m_boolChanges);
}

void CZAFTDataLinkManager::UpdateMinMaxValues(const Entries& entries) {
  if (entries.empty()) return;
  // Prepared outside the lock: each new value read as a number once, and the name order in which
  // the maps are walked. The stable sort keeps a name's entries in arrival order.
  std::vector<double> numbers(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) numbers[i] = platform::text::WideToDouble(entries[i].m_value);
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&entries](uint32_t a, uint32_t b) { return entries[a].m_name < entries[b].m_name; });

  Project::Tools::ScopedLock guard(m_minMaxLock);
  UpdateExtremes(m_minValues, entries, numbers, order, [](double number, double stored) { return stored > number; });
  UpdateExtremes(m_maxValues, entries, numbers, order, [](double number, double stored) { return stored < number; });
}

void CZAFTDataLinkManager::TakeMinMaxValues(Entries& out) {
  out.clear();
  EntryMap minimum;
  EntryMap maximum;
  {
    Project::Tools::ScopedLock guard(m_minMaxLock);
    minimum.swap(m_minValues);
    maximum.swap(m_maxValues);
  }
  out.reserve(minimum.size() + maximum.size());
  for (auto& [name, entry] : minimum) out.push_back(std::move(entry));
  for (auto& [name, entry] : maximum) out.push_back(std::move(entry));
}

// ---- history selections

void CZAFTDataLinkManager::SelectValuesByPeriod(Entries& out, int period) {
  out.clear();
  // No point is stored that often: nothing to copy (a large site's list is not copied for nothing).
  if (m_pointTable == nullptr || static_cast<int>(m_pointTable->GetMinCycle()) > period) return;
  // Filtered outside the lock: the point table is looked up for every entry.
  Entries latest;
  CopyLatestValues(latest);
  if (m_pointTable == nullptr) return;
  for (CRealTimeDataEntry& entry : latest) {
    const int cycle = m_pointTable->GetPointSavePeriod(platform::text::Utf8ToWide(entry.m_name));
    if (cycle != STORE_CYCLE_NONE && cycle <= period) out.push_back(std::move(entry));
  }
}

void CZAFTDataLinkManager::CollectChangedValues(Entries& out, const Entries& in, HistoryMap& history) {
  for (const CRealTimeDataEntry& entry : in) {
    auto [found, inserted] = history.try_emplace(entry.m_name, entry.m_value);
    if (!inserted) {
      if (found->second == entry.m_value) continue;
      found->second = entry.m_value;
    }
    out.push_back(entry);
  }
}

void CZAFTDataLinkManager::RefreshLastValues(const Entries& in, Entries& out, HistoryMap& history) {
  for (const CRealTimeDataEntry& entry : in) history[entry.m_name] = entry.m_value;
  const SystemTime now = platform::time::LocalNow();
  out.reserve(out.size() + history.size());
  for (const auto& [name, value] : history) out.emplace_back(now, name, value);
}

void CZAFTDataLinkManager::SelectStoredValues(Entries& out) {
  out.clear();
  if (m_pointTable == nullptr || m_pointTable->GetMinCycle() > STORE_CYCLE_1YEAR) {
    // No point has a store cycle: only the status points count, picked by name under the lock
    // instead of copying every value.
    Project::Tools::ScopedLock guard(m_latestLock);
    for (const CRealTimeDataEntry* entry : m_latestList) {
      if (IsStatusPointName(entry->m_name)) out.push_back(*entry);
    }
    return;
  }
  Entries latest;
  CopyLatestValues(latest);
  for (CRealTimeDataEntry& entry : latest) {
    const bool stored = IsStatusPointName(entry.m_name) ||
                        (m_pointTable != nullptr &&
                         m_pointTable->GetPointSavePeriod(platform::text::Utf8ToWide(entry.m_name)) != STORE_CYCLE_NONE);
    if (stored) out.push_back(std::move(entry));
  }
}

void CZAFTDataLinkManager::UpdateChangeTimes(const SystemTime& time) {
  Entries stored;
  SelectStoredValues(stored);
  for (const CRealTimeDataEntry& entry : stored) {
    auto [found, inserted] = m_valueChangeTimes.try_emplace(entry.m_name, entry);
    if (!inserted && found->second.m_value != entry.m_value) {
      found->second.m_value = entry.m_value;
      found->second.m_time = time;
    }
  }
}

// ---- redundancy copy

bool CZAFTDataLinkManager::UpdateRedundancy() {
  Zaftdatalink::CRealTimeDBAccess* peer = m_redundancyAccess;
  if (peer == nullptr) return true;
  {
    // The reconnect thread of the engine connects the peer under this lock.
    Project::Tools::ScopedLock guard(peer->GetStatementLock());
    if (!peer->IsConnected()) return true;
  }
  Entries latest;
  CopyLatestValues(latest);
  if (latest.empty()) return false;
  bool copied = false;
  {
    Project::Tools::ScopedLock guard(peer->GetStatementLock());
    copied = peer->IsConnected() && peer->ReplaceRealTimeDatas_Input(latest);
  }
  if (!copied) AddLog(L"ERROR: Redundancy Failed!\r\n");
  return true;
}

// ---- point value buffer

bool CZAFTDataLinkManager::IsUnbufferedName(std::string_view name) {
  for (const char* fragment : kUnbufferedFragments) {
    if (name.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

bool CZAFTDataLinkManager::IsUnbufferedName(std::wstring_view name) {
  for (const wchar_t* fragment : kUnbufferedFragmentsW) {
    if (name.find(fragment) != std::wstring_view::npos) return true;
  }
  return false;
}

void CZAFTDataLinkManager::QueuePointBufferEntries(const Entries& entries) {
  Project::Tools::ScopedLock guard(m_pointBufferLock);
  for (const CRealTimeDataEntry& entry : entries) {
    if (IsUnbufferedName(std::string_view(entry.m_name))) continue;
    // The round writes only the last value of a name: an earlier one is replaced in place.
    auto [stored, inserted] = m_pointBuffer.try_emplace(entry.m_name, entry);
    if (!inserted) {
      stored->second.m_time = entry.m_time;
      stored->second.m_value = entry.m_value;
    }
  }
}

CZAFTDataLinkManager::Entries CZAFTDataLinkManager::CopyPointBufferEntries() const {
  Project::Tools::ScopedLock guard(m_pointBufferLock);
  Entries copy;
  copy.reserve(m_pointBuffer.size());
  for (const auto& [name, entry] : m_pointBuffer) copy.push_back(entry);
  return copy;
}

bool CZAFTDataLinkManager::ReadPointBuffer() {
  std::map<std::string, CRealTimeDataEntry> rows;
  if (m_commonAccess == nullptr || !m_commonAccess->ReadPointValueBuffer(rows)) {
    AddLog(L"ERROR: Read Point Buffer Data Failed.\r\n");
    return false;
  }
  AddLog(platform::text::FormatW(L"INFO : Read Numbers of Point:%d from point value buffer.\r\n",
                                 static_cast<int>(rows.size())));

  // The table's own records: a large site's points are not copied out for this.
  std::vector<CDataPointManager::PointRecord> memoryPoints;
  if (m_pointTable != nullptr) m_pointTable->GetMemoryPointRecords(memoryPoints);

  if (rows.size() > kBufferTrimMinimum && rows.size() > kBufferTrimFactor * memoryPoints.size()) {
    platform::console::Write(platform::text::FormatW(
        L"ERROR: PointValueBuffer count:%d too large than vpoint(%d). Start Clear!\r\n", static_cast<int>(rows.size()),
        static_cast<int>(memoryPoints.size())));
    std::set<std::string> memoryNames;
    for (const CDataPointManager::PointRecord& point : memoryPoints) {
      memoryNames.insert(platform::text::WideToUtf8(point->WideName()));
    }
    std::vector<std::string> stale;
    for (const auto& [name, row] : rows) {
      if (memoryNames.count(name) == 0) stale.push_back(name);
    }
    // The rows read stay in memory for the restore below either way.
    platform::console::Write(m_commonAccess->DeletePointValueBuffer(stale)
                                 ? L"Remove Points From PointValueBuffer Success! \r\n"
                                 : L"ERROR: Remove Points From PointValueBuffer Failed! \r\n");
  }

  const int minCycle = m_pointTable != nullptr ? static_cast<int>(m_pointTable->GetMinCycle()) : 10;
  m_historyLevel.store(std::min(minCycle, kMaxHistoryLevel));

  const SystemTime now = platform::time::LocalNow();
  Entries input;
  Entries fresh;
  std::wstring wideName;
  for (const CDataPointManager::PointRecord& point : memoryPoints) {
    compact_text::DecodeInto(point->Name(), wideName);
    if (!IsBufferedPoint(*point, wideName)) continue;
    std::string name = platform::text::WideToUtf8(wideName);
    const auto found = rows.find(name);
    if (found != rows.end()) {
      input.push_back(found->second);
    } else {
      input.emplace_back(now, name, L"0");
      fresh.emplace_back(now, std::move(name), L"0");
    }
  }

  const bool written = m_realTimeAccess != nullptr &&
                       m_realTimeAccess->InsertRealTimeDatas_Input(input, m_settings.maxinsertlimit,
                                                                   [this] { return StartStopRequested(); });
  if (!written && !StartStopRequested()) AddLog(L"ERROR: Insert Realtime Datas Failed.\r\n");
  // The table now holds exactly these rows: the virtual points are seeded from them, not from a
  // read of the table back.
  m_startValues = written ? std::move(input) : Entries();
  m_startValuesHeld = written;
  if (fresh.empty()) return written;
  // A stop asked for during a large fill ends it between two statements.
  return written && m_commonAccess->InsertPointValueBuffer(fresh, [this] { return StartStopRequested(); });
}

void CZAFTDataLinkManager::RequeuePointBufferEntries(const EntryMap& entries) {
  Project::Tools::ScopedLock guard(m_pointBufferLock);
  // A value queued since is newer: it stays.
  for (const auto& [name, entry] : entries) m_pointBuffer.try_emplace(name, entry);
}

bool CZAFTDataLinkManager::WritePointBufferUpdates(CDBAccessBase& access, const EntryMap& entries, bool requeueOnStop) {
  Project::Tools::ScopedLock guard(access.GetStatementLock());
  access.SetNamesUtf8();
  Zaftdatalink::sql::CTransaction transaction(access);
  if (!transaction.Begin()) {
    access.LogError(kUpdateBufferContext, access.GetLastError());
    return false;
  }
  // A stop must not wait for a long round: what was sent is committed, the rest is dropped.
  const Zaftdatalink::PointValueBufferRowsResult rows = Zaftdatalink::UpdatePointValueBufferRows(
      access, entries, kUpdateBufferContext, [this] { return ThreadStopRequested(); });
  bool allUpdated = rows.allUpdated;
  if (rows.sent < entries.size()) {
    platform::console::Write(platform::text::FormatW(L"INFO : UpdatePointBuffer stopped: %d of %d points written.\r\n",
                                                     static_cast<int>(rows.sent), static_cast<int>(entries.size())));
    // The rest goes back to the list (still under the statement lock, so that the final round
    // at Exit finds it there) and is written by that round.
    if (requeueOnStop) RequeuePointBufferEntries(EntryMap(std::next(entries.begin(), rows.sent), entries.end()));
    allUpdated = false;
  }
  return transaction.Commit(kUpdateBufferContext) && allUpdated;
}

bool CZAFTDataLinkManager::UpdatePointBuffer() {
  EntryMap latest;
  {
    Project::Tools::ScopedLock guard(m_pointBufferLock);
    if (m_pointBuffer.empty()) return true;
    latest.swap(m_pointBuffer);
  }
  const int64_t startMs = platform::time::TickMs();
  const SystemTime now = platform::time::LocalNow();
  for (auto& [name, entry] : latest) {
    if (!platform::time::IsValidSystemTime(entry.m_time)) entry.m_time = now;
  }

  const bool result = m_commonAccess != nullptr && WritePointBufferUpdates(*m_commonAccess, latest, true);

  const int64_t seconds = std::llround(static_cast<double>(platform::time::TickMs() - startMs) / 1000.0);
  if (seconds >= kSlowBufferUpdateSeconds) {
    platform::console::Write(platform::text::FormatW(L"WARNING: UpdatePointBuffer cost too long: %.2f seconds.\r\n",
                                                     static_cast<double>(seconds)));
  }

  if (m_redundancyAccess != nullptr && !ThreadStopRequested()) {
    Project::Tools::ScopedLock guard(m_redundancyAccess->GetStatementLock());
    // The peer's outcome does not change the result.
    if (m_redundancyAccess->IsConnected()) WritePointBufferUpdates(*m_redundancyAccess, latest, false);
  }
  return result;
}

bool CZAFTDataLinkManager::WriteFinalPointBufferRound() {
  if (m_commonAccess == nullptr) return true;
  CDBAccessBase& access = *m_commonAccess;
  // The statement lock first: a round cut by the stop puts its rest back before it lets go.
  Project::Tools::ScopedLock guard(access.GetStatementLock());
  EntryMap held;
  {
    Project::Tools::ScopedLock buffer(m_pointBufferLock);
    held.swap(m_pointBuffer);
  }
  if (held.empty()) return true;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(m_finalPointBufferRoundMs);
  const SystemTime now = platform::time::LocalNow();
  const auto timeOf = [&](const CRealTimeDataEntry& entry) {
    return platform::time::IsValidSystemTime(entry.m_time) ? entry.m_time : now;
  };
  std::size_t written = 0;
  std::vector<std::string> refused;  // names the server refused one by one
  auto next = held.begin();
  bool ok = access.IsConnected();
  if (ok) {
    access.SetNamesUtf8();
    Zaftdatalink::sql::CTransaction transaction(access);
    ok = transaction.Begin();
    const std::string table = access.QualifiedTable(kPointValueBuffer);
    while (ok && next != held.end() && std::chrono::steady_clock::now() < deadline) {
      // One statement per group: update … set pointvalue = case pointname when … end, time = case
      // … end where pointname in (…).
      std::string values, times, names;
      std::size_t count = 0;
      auto end = next;
      for (; end != held.end() && count < kFinalRoundGroup && names.size() + values.size() < kFinalRoundGroupBytes;
           ++end, ++count) {
        const std::string name = Zaftdatalink::sql::Quoted(access, end->first);
        values += " when " + name + " then " +
                  Zaftdatalink::sql::Quoted(access, platform::text::WideToUtf8(end->second.m_value));
        times += " when " + name + " then '" + SystemTimeToText(timeOf(end->second)) + "'";
        names += (names.empty() ? "" : ",") + name;
      }
      if (access.Execute("update " + table + " set pointvalue = case pointname" + values + " end, time = case pointname" +
                         times + " end where pointname in (" + names + ")")) {
        written += count;
        next = end;
        continue;
      }
      access.LogError(kUpdateBufferContext, access.GetLastError());
      // One refused value must not cost the rest of its group: the group again statement by
      // statement, as the regular round writes, while the budget lasts and the link holds.
      for (; next != end && std::chrono::steady_clock::now() < deadline; ++next) {
        const std::string statement =
            "update " + table + " set pointvalue = " +
            Zaftdatalink::sql::Quoted(access, platform::text::WideToUtf8(next->second.m_value)) + ", time = '" +
            SystemTimeToText(timeOf(next->second)) + "' where pointname = " + Zaftdatalink::sql::Quoted(access, next->first);
        if (access.Execute(statement)) {
          ++written;
          continue;
        }
        access.LogError(kUpdateBufferContext, access.GetLastError());
        if (!access.IsConnected()) {
          ok = false;
          break;
        }
        refused.push_back(next->first);
      }
      if (next != end) ok = false;
    }
    if (!transaction.Commit(kUpdateBufferContext)) {
      written = 0;
      refused.clear();
      next = held.begin();
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (written == held.size()) {
    platform::console::Write(platform::text::FormatW(L"INFO : Point buffer at exit: %d points written in %d ms.\r\n",
                                                     static_cast<int>(written), static_cast<int>(ms)));
    return true;
  }
  // The refused ones first, then those not reached.
  std::wstring names;
  std::size_t listed = 0;
  for (auto it = refused.begin(); it != refused.end() && listed < 10; ++it, ++listed) {
    names += (names.empty() ? L"" : L", ") + platform::text::Utf8ToWide(*it);
  }
  for (auto it = next; it != held.end() && listed < 10; ++it, ++listed) {
    names += (names.empty() ? L"" : L", ") + platform::text::Utf8ToWide(it->first);
  }
  AddLog(L"ERROR: Point buffer at exit: " + std::to_wstring(held.size() - written) + L" of " +
         std::to_wstring(held.size()) + L" points not written (" + names +
         (held.size() - written > listed ? L", ..." : L"") + L").\r\n");
  return false;
}
