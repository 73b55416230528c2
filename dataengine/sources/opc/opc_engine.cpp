#include "dataengine/sources/opc/opc_engine.h"

#include <chrono>
#include <cmath>

#include "common/log/debug_log.h"
#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::text::FormatW;
using platform::time::OleDateTime;
using Project::Tools::ScopedLock;

namespace {

constexpr int kMissLimit = 10000;

void Print(const std::wstring& text) { platform::console::Write(text); }

void PauseMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

double COPCEngine::Now() { return OleDateTime(platform::time::LocalNow()).GetDate(); }

int COPCEngine::MinutesSince(double oleDate) { return static_cast<int>(std::lround((Now() - oleDate) * 1440.0)); }

COPCEngine::COPCEngine(void* owner, Zaftdatalink::CCommonDBAccess* settingsAccess, const OPCEngineSettings& settings)
    : m_owner(owner),
      m_settingsAccess(settingsAccess),
      m_settings(settings),
      m_mainPollSleep(settings.mainPollSleep),
      m_enableSecurity(settings.enableSecurity),
      m_reconnectMin(settings.reconnectMin),
      m_checkReconnectMin(settings.checkReconnectMin),
      m_reconnectIgnoreMin(settings.reconnectIgnoreMin),
      m_debug(settings.debug) {
  const double now = Now();
  m_lastData = now;
  m_lastReconnect = now;
  m_lastRefresh = now - 1.0;  // the first data-change cycle refreshes at once
}

COPCEngine::~COPCEngine() {
  m_stop = true;
  if (m_readThread.joinable()) m_readThread.join();
  if (m_keeperThread.joinable()) m_keeperThread.join();
  m_connection.reset();
}

void COPCEngine::SetPointList(const std::vector<DataPointEntry>& points) {
  m_points = points;
  m_missCounts = std::make_unique<std::atomic<int32_t>[]>(points.size());
  m_readTimes = std::make_unique<std::atomic<double>[]>(points.size());
  m_valueTypes.clear();
  m_bits.clear();
  for (const DataPointEntry& point : points) {
    m_valueTypes.push_back(point.GetOPCValueType());
    m_bits.push_back(platform::text::WideToInt(point.param7));
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    m_missCounts[i] = points[i].failCount;
    m_readTimes[i] = 0.0;
  }
}

std::vector<DataPointEntry> COPCEngine::GetPointList() const {
  std::vector<DataPointEntry> points = m_points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].failCount = m_missCounts[i];
    const double read = m_readTimes[i];
    if (read != 0.0) OleDateTime(read).GetAsSystemTime(points[i].updateTime);
  }
  return points;
}

void COPCEngine::SetDebug(int debug) {
  m_debug = debug;
  if (m_connection) m_connection->SetDebug(debug);
}

OPCEngineSettings COPCEngine::CurrentSettings() const {
  OPCEngineSettings settings = m_settings;
  settings.mainPollSleep = m_mainPollSleep;
  settings.enableSecurity = m_enableSecurity;
  settings.reconnectMin = m_reconnectMin;
  settings.checkReconnectMin = m_checkReconnectMin;
  settings.reconnectIgnoreMin = m_reconnectIgnoreMin;
  settings.debug = m_debug;
  return settings;
}

void COPCEngine::MarkGoodRead(std::size_t i) {
  m_readTimes[i] = Now();
  m_missCounts[i] = 0;
}

void COPCEngine::CountMiss(std::size_t i) {
  if (m_missCounts[i] <= kMissLimit) ++m_missCounts[i];
}

// ---- start and stop ------------------------------------------------------------------------------

bool COPCEngine::Init(int index) {
  bool threadsStarted = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) PauseMs(m_timing.initPauseMs);
    if (m_points.empty()) continue;
    // The keeper thread of an earlier attempt may be checking the connection this one replaces.
    ScopedLock guard(m_lock);
    m_wordCache.clear();
    m_index = index;
    m_passCount = 0;
    if (m_points.front().GetSourceType() == L"phoenix370") {
      m_connection = std::make_unique<COPCConnection_AutoBrowse>();
    } else {
      m_connection = std::make_unique<COPCConnection_ManualBrowse>();
    }
    const std::wstring progId = m_points.front().GetOPCServerProgID();
    if (progId.empty()) continue;
    m_connection->SetPointList(m_points);
    m_connection->SetProgID(progId);
    m_connected = m_connection->ConnectAndAddItems(m_settings.host, m_settings.disableCheckQuality != 0, index,
                                                   static_cast<uint32_t>(m_settings.updateRate),
                                                   static_cast<LCID>(m_settings.languageId), m_settings.multiAdd,
                                                   m_debug);
    if (!m_connected) CDebugLog::GetInstance()->SetErrCode(35215, true);
    if (!threadsStarted) {
      threadsStarted = true;
      m_keeperThread = std::thread([this] { ThreadCheckAndRetryConnection(); });
      if (index >= 0 && m_settings.clientThread == 1) m_readThread = std::thread([this] { ThreadUpdateValueFunc(); });
    }
    if (m_connected) return true;
  }
  PauseMs(m_timing.initPauseMs);
  return false;
}

bool COPCEngine::Exit() {
  ScopedLock guard(m_lock);
  m_stop = true;
  m_wordCache.clear();
  if (m_connection) m_connection->Disconnect();
  m_connected = false;
  return true;
}

// ---- collection cycle ----------------------------------------------------------------------------

void COPCEngine::GetValueSet(OPCValueSet& values) {
  ReadBackWrittenItems();
  if (m_settings.async20Mode == 1) {
    if (MinutesSince(m_lastRefresh) >= m_settings.async20Interval) {
      Refresh();
      m_lastRefresh = Now();
    }
    UpdateOPCDataFromCallback();
  } else {
    const int k = std::max(1, m_mainPollSleep.load() / 2);
    const bool security = m_enableSecurity == 1;
    if (m_settings.clientThread == 0 || security) {
      if (m_pollCalls % k == 0) {
        if (m_settings.clientThread == 0) {
          UpdateSingleOPCDataV1();
        } else {
          UpdateMutilOPCData();
        }
      }
      if (++m_pollCalls >= 100000) m_pollCalls = 0;
    }
  }
  UpdatePointsFromItems();
  FillValueSet(values);
  if (m_enableSecurity == 1) {
    ++m_checkCount;
    if (m_checkCount % 30 == 0) {
      CheckConnection();
      if (m_checkCount % 60 == 0) ReConnect();
    }
    if (m_checkCount >= 10000) m_checkCount = 0;
  }
}

void COPCEngine::UpdateSingleOPCDataV1() {
  Print(L"UpdateSingleOPCDataV1: Start\r\n");
  PrintStatus();
  if (++m_passCount >= 10000) m_passCount = 0;
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    ScopedLock guard(m_lock);
    const DataPointEntry& point = m_points[i];
    CountMiss(i);
    ++m_readCount;
    if (!m_connected) {
      CDebugLog::GetInstance()->SetErrCode(35217, true);
      continue;
    }
    if (!m_connection) continue;
    CKItem* item = m_connection->FindItem(point.param1);
    if (!item) {
      PrintLog(FormatW(L"ERROR: Get Value %ls Fail(Can't Find)(%d).Please Check!\r\n", point.name.c_str(),
                       m_passCount.load()),
               true);
      continue;
    }
    if (!item->m_added) {
      PrintLog(FormatW(L"ERROR: Get Value %ls Fail(Not Valid)(%d).Please Check!\r\n", point.name.c_str(),
                       m_passCount.load()),
               true);
      continue;
    }
    const VARTYPE type = m_connection->GetItemDataType(point.name);
    const std::wstring typeName = GetOPCDataTypeName(type);
    std::wstring text;
    if (m_connection->ReadPointValue(text, point.name)) {
      if (type == VT_BSTR || !text.empty()) {
        ++m_responseCount;
        MarkGoodRead(i);
        m_lastData = Now();
        PauseMs(m_settings.cmdSleepMs);
      } else {
        PrintLog(FormatW(L"ERROR: Get Point %ls(%ls) Value Success But Value Is Null.Please Check!\r\n",
                         point.name.c_str(), typeName.c_str()),
                 true);
      }
    } else {
      PrintLog(FormatW(L"ERROR: Get Point %ls(%ls) Value Failed(%d).Please Check!\r\n", point.name.c_str(),
                       typeName.c_str(), m_passCount.load()),
               true);
      CDebugLog::GetInstance()->SetPointError(35201, point);
    }
  }
  Print(L"UpdateSingleOPCDataV1: Finish\r\n");
}

bool COPCEngine::UpdateMutilOPCData() {
  PrintStatus();
  if (!m_connected) {
    CDebugLog::GetInstance()->SetErrCode(35217, false);
    return false;
  }
  std::vector<std::wstring> bad;
  const int chunk = std::max(1, m_settings.mutilCount);
  int start = 0;
  int i = 0;
  for (; i < static_cast<int>(m_points.size()); ++i) {
    if (i - start + 1 > chunk) {
      GetMutilOPCDataV1(start, i, bad);
      PauseMs(m_settings.cmdSleepMs);
      start = i;
    }
  }
  if (start != i) {
    GetMutilOPCDataV1(start, static_cast<int>(m_points.size()), bad);
    PauseMs(m_settings.cmdSleepMs);
  }
  if (!bad.empty()) {
    std::wstring text = L"BAD POINTS START =======================\r\n";
    for (const std::wstring& name : bad) text += name + L",";
    text += L"\r\nBAD POINTS END =======================\r\n";
    Print(text);
    OutPutLogString(text);
  }
  if (m_connection) m_connection->SetPassDone(true);
  return true;
}

bool COPCEngine::GetMutilOPCDataV1(int first, int end, std::vector<std::wstring>& badPoints) {
  ScopedLock guard(m_lock);
  const int count = static_cast<int>(m_points.size());
  if (first > end || end > count || first < 0 || m_points.empty() || m_stop || !m_connected || !m_connection) {
    return false;
  }
  OPCReadEntryMap entries;
  for (int i = first; i < end; ++i) {
    const DataPointEntry& point = m_points[static_cast<std::size_t>(i)];
    // Points with param5 3 are never read in chunks.
    if (point.GetParam5AsInt() == 3) continue;
    CountMiss(static_cast<std::size_t>(i));
    ++m_readCount;
    entries[point.name] = OPCReadEntry{point.name, L"", point.GetOPCValueType(), i, false};
  }
  if (entries.empty()) return false;
  if (!m_connection->ReadItems(entries)) {
    Print(FormatW(L"ERROR: GetMutilOPCDataV1 1#(%d):Read MutilValue num %d(%ls) Failed.\r\n", m_index.load(),
                  static_cast<int>(entries.size()), entries.begin()->first.c_str()));
    CDebugLog::GetInstance()->SetErrCode(35205, false);
    return false;
  }
  m_lastData = Now();
  for (const auto& [name, entry] : entries) {
    if (entry.pointIndex < 0 || entry.pointIndex >= count) continue;
    const auto i = static_cast<std::size_t>(entry.pointIndex);
    if (entry.readOK && (entry.valueType == VT_BSTR || !entry.valueText.empty())) {
      MarkGoodRead(i);
      ++m_responseCount;
    } else {
      Print(FormatW(L"ERROR: GetMutilOPCDataV1 2#(%d):Read MutilValue(%ls) Failed.\r\n", m_index.load(), name.c_str()));
      CDebugLog::GetInstance()->SetPointError(35206, m_points[i]);
      badPoints.push_back(name);
    }
  }
  return true;
}

void COPCEngine::UpdateOPCDataFromCallback() {
  PrintStatus();
  if (++m_passCount >= 10000) m_passCount = 0;
  ScopedLock guard(m_lock);
  if (!m_connected || !m_connection || !m_connection->Group()) return;
  IKDataSink20* sink = m_connection->Group()->DataSink();
  if (!sink) return;
  m_lastData = sink->LastCallback().GetDate();
  sink->m_printEveryChange = m_debug != 0;
  sink->m_reportItemErrors = true;
}

bool COPCEngine::ReadBackWrittenItems() {
  // Under the engine's lock: the keeper's reconnect and Exit replace the group and free its sink
  // (and the items the sink names) only while they hold it. The read below is bounded by the
  // bridge's call deadline, as the keeper's own calls under this lock are.
  ScopedLock guard(m_lock);
  if (!m_connection || !m_connection->Group() || !m_connected) return true;
  IKDataSink20* sink = m_connection->Group()->DataSink();
  std::vector<CKItem*> items;
  if (!sink || !sink->TakeWriteCompletedItems(items) || items.empty()) return true;
  // Under the connection's lock as well: the read thread's reads share the group's handle table.
  m_connection->ReadFromCache(items);
  return true;
}

bool COPCEngine::Refresh() {
  ScopedLock guard(m_lock);
  if (m_connected && m_connection) return m_connection->Refresh(false);
  return true;
}

void COPCEngine::ReConnect() {
  ScopedLock guard(m_lock);
  if (!m_connection || m_stop) return;
  if (MinutesSince(m_lastData) < m_reconnectMin) return;
  m_connection->SetPointList(m_points);
  m_connected = m_connection->Connect();
  if (m_connected) {
    m_passCount = 0;
    const double now = Now();
    m_lastReconnect = now;
    m_lastData = now;
  } else {
    CDebugLog::GetInstance()->SetErrCode(35218, true);
  }
}

bool COPCEngine::CheckConnection() {
  ScopedLock guard(m_lock);
  return m_connection ? m_connection->CheckServerStatus() : false;
}

// ---- threads -------------------------------------------------------------------------------------

bool COPCEngine::SleepSteps(int count) {
  for (int k = 0; k < count; ++k) {
    if (m_stop) return false;
    PauseMs(m_timing.stepMs);
  }
  return !m_stop;
}

void COPCEngine::ThreadUpdateValueFunc() {
  try {
    while (!m_stop) {
      if (m_enableSecurity == 1) {
        SleepSteps(1);
        continue;
      }
      if (m_settings.async20Mode != 1) UpdateMutilOPCData();
      // At least one step between passes, so that the thread never spins.
      SleepSteps(std::max(1, m_settings.pollSleepS - 1));
    }
  } catch (...) {
    Print(L"ERROR: OPC read thread stopped by an exception.\r\n");
  }
}

void COPCEngine::ThreadCheckAndRetryConnection() {
  try {
    while (!m_stop) {
      if (m_enableSecurity == 0) ReConnect();
      // The period is at least one minute, whatever the setting says.
      const int minute = std::max(1, m_timing.stepsPerMinute);
      const int n = std::max(1, m_checkReconnectMin.load()) * minute;
      for (int k = n - 1; k >= 0 && !m_stop; --k) {
        if (k % minute == 0 && m_enableSecurity == 0) CheckConnection();
        if (k > 0 && !SleepSteps(1)) break;
      }
    }
  } catch (...) {
    Print(L"ERROR: OPC keeper thread stopped by an exception.\r\n");
  }
}

// ---- status and logs -----------------------------------------------------------------------------

void COPCEngine::PrintStatus() {
  const int read = m_readCount.exchange(0);
  const int response = m_responseCount.exchange(0);
  if (read > 0) {
    Print(FormatW(L"INFO : OPC Engine(%d) Read Cache(%d) Response Cache(%d).\r\n", m_index.load(), read, response));
  }
}

void COPCEngine::PrintLog(const std::wstring& text, bool log) {
  Print(text);
  if (log) OutPutLogString(text);
}

void COPCEngine::OutPutLogString(const std::wstring& text) { AppendOPCErrLog(text); }
