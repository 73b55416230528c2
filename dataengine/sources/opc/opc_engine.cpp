/*
 * Keeps a list of points supplied with values from one OPC server and hands them out as a value
 * set. Init or Start builds a connection from the first point's settings, then a keeper thread
 * checks and reconnects it while a read thread or the caller's GetValueSet cycle reads the points.
 * With the security setting at 1 both threads idle and GetValueSet does their work too. Each read
 * attempt raises a point's miss count and a good read clears it. The point list must be set before
 * Init or Start. m_lock serializes use of the connection, m_connectionLock its replacement and the
 * link flag.
 */
#include "dataengine/sources/opc/opc_engine.h"

#include <chrono>
#include <cmath>

#include "common/log/debug_log.h"
#include "dataengine/sources/opc/k_group.h"
#include "dataengine/sources/opc/k_item.h"
#include "dataengine/sources/opc/k_server.h"
#include "dataengine/sources/opc/k_sinks.h"
#include "dataengine/sources/opc/opc_functions.h"
#include "platform/console/console.h"
#include "platform/opcda/opc.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

using platform::text::FormatW;
using platform::time::OleDateTime;
using Project::Tools::ScopedLock;

namespace {

// A point's miss count stops growing just past this value, so a point that stays down for a long
// time cannot overflow its counter.
constexpr int kMissLimit = 10000;
// Misses that leave a point out of the value set.
constexpr int kStaleMisses = 10;
// What Exit gives a bridge that stopped answering for the disconnect.
constexpr auto kExitCallLimit = std::chrono::milliseconds(1500);
// Longest wait between two looks at a caller's stop test.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

void Print(const std::wstring& text) { platform::console::Write(text); }

// Unlike PauseUnlessStopped, this sleep is not cut short when the engine is told to stop.
void PauseMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

double COPCEngine::Now() { return OleDateTime(platform::time::LocalNow()).GetDate(); }

// An OLE date counts days, so the difference times 1440 gives minutes, rounded to the nearest: 20
// seconds give 0 and 100 seconds give 2.
int COPCEngine::MinutesSince(double oleDate) { return static_cast<int>(std::lround((Now() - oleDate) * 1440.0)); }

// The settings are kept whole in m_settings, and the ones with a member of their own are copied
// there as well; from then on the engine reads those members, and CurrentSettings puts the two
// together again.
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
  // Starting at now makes ReConnect count its silent minutes from here instead of finding an old
  // date and reconnecting in its first round.
  m_lastData = now;
  m_lastReconnect = now;
  m_lastRefresh = now - 1.0;  // the first data-change cycle refreshes at once
}

COPCEngine::~COPCEngine() {
  RequestStop();
  // The keeper first: during Start's attempts it is the one that starts the read thread.
  if (m_keeperThread.joinable()) m_keeperThread.join();
  if (m_readThread.joinable()) m_readThread.join();
  // Both threads use the connection, so it goes only after they have ended.
  m_connection.reset();
}

// The lists and counters are replaced without a lock, so neither engine thread may be running at
// this point.
void COPCEngine::SetPointList(const std::vector<DataPointEntry>& points) {
  m_points = points;
  // Items looked up for the former list are dropped together with the number of the item set they
  // came from.
  m_pointItems.clear();
  m_pointItemsVersion = 0;
  // Atomics can be neither copied nor moved, so the counters live in plain arrays sized to the
  // list. An index is valid in them only as long as it is valid in m_points.
  m_missCounts = std::make_unique<std::atomic<int32_t>[]>(points.size());
  m_readTimes = std::make_unique<std::atomic<double>[]>(points.size());
  m_valueTypes.clear();
  m_bits.clear();
  // Entry i of both vectors belongs to m_points[i], so nothing may be skipped here.
  for (const DataPointEntry& point : points) {
    m_valueTypes.push_back(point.GetOPCValueType());
    m_bits.push_back(platform::text::WideToInt(point.param7));
  }
  // A failure count that comes with the point is carried on, and a read time of 0.0 means that the
  // point has not been read yet.
  for (std::size_t i = 0; i < points.size(); ++i) {
    m_missCounts[i] = points[i].failCount;
    m_readTimes[i] = 0.0;
  }
}

// Returns copies with the live miss counts filled in. A point without a good read keeps the
// updateTime it was given, because its read time is still 0.0.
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
  // Stored before the lock is taken: a connection put in place earlier gets the level below, and
  // one put in place later takes it from m_debug in InstallConnection.
  m_debug = debug;
  // Not under the engine's lock, which the keeper may hold across a bridge call.
  std::lock_guard<std::mutex> guard(m_connectionLock);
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

// The readers count a miss before each read and call this on success, so a failed read needs no
// step of its own to leave its miss behind.
void COPCEngine::MarkGoodRead(std::size_t i) {
  m_readTimes[i] = Now();
  m_missCounts[i] = 0;
}

void COPCEngine::CountMiss(std::size_t i) {
  // The test lets 10000 rise once more, so counting ends at 10001.
  if (m_missCounts[i] <= kMissLimit) ++m_missCounts[i];
}

// ---- start and stop ------------------------------------------------------------------------------

bool COPCEngine::Init(int index) {
  // Bridge calls made on the caller's thread give up once a stop is requested.
  opcda::CallCancelScope cancel([this] { return m_stop.load(); });
  // Blocks through up to two attempts. The threads start after the first attempt that has a
  // ProgID, even if it failed, so the keeper may already be at work during the second one.
  return ConnectAttempts(index, [this, index] {
    m_keeperThread = std::thread([this] { ThreadCheckAndRetryConnection(); });
    StartReadThread(index);
  });
}

// Returns as soon as the keeper thread is launched, so true means only that the attempts have
// begun; WaitStarted tells how they ended. False means no points or no ProgID, and then no thread
// runs.
bool COPCEngine::Start(int index) {
  m_index = index;
  if (m_points.empty() || m_points.front().GetOPCServerProgID().empty()) return false;
  m_keeperThread = std::thread([this, index] {
    bool connected = false;
    {
      // The inner block ends this scope before ThreadCheckAndRetryConnection opens its own.
      opcda::CallCancelScope cancel([this] { return m_stop.load(); });
      connected = ConnectAttempts(index, [this, index] { StartReadThread(index); });
    }
    if (!m_stop) {
      Print(connected ? FormatW(L"INFO : OPC Engine(%d) Connected Success.\r\n", index)
                      : FormatW(L"ERROR: OPC Engine(%d) Start Failed, retried by its keeper.\r\n", index));
    }
    {
      // Set after failed attempts as well: it says that they are over, not that they worked.
      // Setting it under the lock keeps WaitStarted from missing the wake between its test and its
      // wait.
      std::lock_guard<std::mutex> guard(m_stopLock);
      m_startDone = true;
    }
    m_stopWake.notify_all();
    ThreadCheckAndRetryConnection();
  });
  return true;
}

// Waits for the end of Start's attempts, a stop, the caller's own stop test or the deadline,
// whichever comes first, and returns whether the engine is connected at that moment. stopRequested
// runs with m_stopLock held, so it must not call RequestStop or wait on this engine.
bool COPCEngine::WaitStarted(std::chrono::steady_clock::time_point until,
                             const std::function<bool()>& stopRequested) {
  std::unique_lock<std::mutex> lock(m_stopLock);
  while (!m_startDone && !m_stop) {
    if (stopRequested && stopRequested()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Nothing wakes this wait when the caller's test changes, hence the short slices; with 120 ms
    // left it waits 50, 50 and 20 ms.
    m_stopWake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kWaitSlice));
  }
  return m_connected;
}

void COPCEngine::RequestStop() {
  {
    // The flag changes under the lock the waiters hold while they test it, so a wake cannot fall
    // between a waiter's test and its sleep.
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stop = true;
  }
  m_stopWake.notify_all();
}

// True when the whole pause went by, false when a stop came before or during it. Zero or less only
// looks at the flag.
bool COPCEngine::PauseUnlessStopped(int ms) {
  if (ms <= 0) return !m_stop;
  std::unique_lock<std::mutex> lock(m_stopLock);
  return !m_stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

// Makes up to two attempts and calls threadsDue at most once. A list without points or without a
// ProgID goes through the same pauses and ends with false.
bool COPCEngine::ConnectAttempts(int index, const std::function<void()>& threadsDue) {
  bool threadsStarted = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !PauseUnlessStopped(m_timing.initPauseMs)) return false;
    if (m_stop) return false;
    if (m_points.empty()) continue;
    {
      ScopedLock guard(m_lock);
      m_wordCache.clear();
      m_index = index;
      m_passCount = 0;
    }
    std::unique_ptr<COPCConnection_AutoBrowse> connection;
    // The first point decides the form of the connection, and below the ProgID, for the whole
    // list.
    if (m_points.front().GetSourceType() == L"phoenix370") {
      connection = std::make_unique<COPCConnection_AutoBrowse>();
    } else {
      connection = std::make_unique<COPCConnection_ManualBrowse>();
    }
    const std::wstring progId = m_points.front().GetOPCServerProgID();
    bool connected = false;
    if (!progId.empty()) {
      connection->SetPointList(m_points);
      connection->SetProgID(progId);
      // Without the engine's lock: the cycle and the stop never wait for a slow bridge here.
      connected = connection->ConnectAndAddItems(m_settings.host, m_settings.disableCheckQuality != 0, index,
                                                 static_cast<uint32_t>(m_settings.updateRate),
                                                 static_cast<LCID>(m_settings.languageId), m_settings.multiAdd,
                                                 m_debug);
      // A connect that was cut off by a stop is not reported as an error.
      if (!connected && !m_stop) CDebugLog::GetInstance()->SetErrCode(35215, true);
    }
    // A failed connection is put in place too: ReConnect needs an existing one on which to call
    // Connect.
    InstallConnection(std::move(connection), connected);
    if (progId.empty()) continue;
    if (!threadsStarted) {
      threadsStarted = true;
      // Comes after the installation, so that the new threads find a connection to work with.
      if (!m_stop) threadsDue();
    }
    // Tests the member and not the attempt's own result, since the keeper may have connected the
    // earlier connection in the meantime.
    if (m_connected) return true;
  }
  PauseUnlessStopped(m_timing.initPauseMs);
  return false;
}

void COPCEngine::StartReadThread(int index) {
  // With any other clientThread setting or a negative index there is no read thread; for
  // clientThread 0, GetValueSet reads the points itself.
  if (index >= 0 && m_settings.clientThread == 1) m_readThread = std::thread([this] { ThreadUpdateValueFunc(); });
}

void COPCEngine::InstallConnection(std::unique_ptr<COPCConnection_AutoBrowse> connection, bool connected) {
  std::unique_ptr<COPCConnection_AutoBrowse> dropped;
  {
    ScopedLock guard(m_lock);
    // After the stop, or when the keeper got the earlier connection back meanwhile (the cycle may
    // be using it), the attempt's connection is not put in place.
    if (m_stop || m_connected) {
      dropped = std::move(connection);
    } else {
      {
        // SetDebug reaches the connection under this lock alone, so the pointer may change only
        // while it is held. It is taken inside m_lock, an order to keep elsewhere.
        std::lock_guard<std::mutex> swap(m_connectionLock);
        dropped = std::move(m_connection);
        m_connection = std::move(connection);
        m_connection->SetDebug(m_debug);
      }
      // Called after the inner block because SetConnected takes m_connectionLock itself, and a
      // std::mutex cannot be locked twice by one thread.
      SetConnected(connected);
    }
  }
  // Freed here, outside the lock: its links close.
  dropped.reset();
}

// Callers hold m_lock, which keeps the connection in place while its server is looked at. The link
// flag is shared, so it stays readable after the server object is gone.
void COPCEngine::SetConnected(bool connected) {
  std::shared_ptr<const std::atomic<bool>> lost;
  if (connected && m_connection && m_connection->Server() && m_connection->Server()->m_opcServer) {
    lost = opcda::LinkLostFlag(m_connection->Server()->m_opcServer);
  }
  // Flag and state change together, so CheckLink does not pair the state of one link with the flag
  // of another.
  std::lock_guard<std::mutex> guard(m_connectionLock);
  m_linkLost = std::move(lost);
  m_connected = connected;
}

void COPCEngine::CheckLink() {
  {
    // Only the small lock is used, as the keeper may hold m_lock through a slow call. Clearing
    // state and flag here makes each loss be reported once.
    std::lock_guard<std::mutex> guard(m_connectionLock);
    if (!m_connected || !m_linkLost || !m_linkLost->load()) return;
    m_connected = false;
    m_linkLost.reset();
  }
  PrintLog(FormatW(L"ERROR: OPC Engine(%d) lost its link to the OPC server, its points are stale until it "
                   L"connects again.\r\n",
                   m_index.load()),
           true);
  CDebugLog::GetInstance()->SetErrCode(35217, true);
  // As after failed reads: no point is reported until a new value comes, and a value cached
  // before the loss does not count as one.
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    // Only raises the count: 3 becomes 10, while 25 stays 25.
    if (m_missCounts[i] < kStaleMisses) m_missCounts[i] = kStaleMisses;
    if (!m_connection) continue;
    if (CKItem* item = m_connection->FindItem(m_points[i].param1)) {
      ScopedLock guard(item->Lock());
      item->m_received = 0;
    }
  }
}

bool COPCEngine::Exit() {
  // The stop comes first so that bridge calls on the other threads give up and release m_lock,
  // which is waited for below. The threads themselves are joined in the destructor.
  RequestStop();
  // A bridge that stopped answering gets a short while for the disconnect, not a call deadline each.
  const auto giveUp = std::chrono::steady_clock::now() + kExitCallLimit;
  // The limit runs from before the wait for the lock: if that takes 400 ms, 1100 ms are left for
  // the disconnect.
  opcda::CallCancelScope cancel([giveUp] { return std::chrono::steady_clock::now() >= giveUp; });
  ScopedLock guard(m_lock);
  m_wordCache.clear();
  if (m_connection) m_connection->Disconnect();
  SetConnected(false);
  return true;
}

// ---- collection cycle ----------------------------------------------------------------------------

void COPCEngine::GetValueSet(OPCValueSet& values) {
  // Runs before anything is collected, so that points of a lost link already count as stale when
  // the set is filled.
  CheckLink();
  ReadBackWrittenItems();
  // In this mode values arrive through the group's callbacks, and the cycle only asks for a
  // refresh once async20Interval minutes have passed.
  if (m_settings.async20Mode == 1) {
    if (MinutesSince(m_lastRefresh) >= m_settings.async20Interval) {
      Refresh();
      m_lastRefresh = Now();
    }
    UpdateOPCDataFromCallback();
  } else {
    // Reads happen on every k-th call: a mainPollSleep of 6 gives every third call, and 0 to 3
    // give every call.
    const int k = std::max(1, m_mainPollSleep.load() / 2);
    const bool security = m_enableSecurity == 1;
    // With clientThread 1 the read thread does this work, except while security is on, when that
    // thread idles and the cycle reads in its place.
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
  // Stands in for the keeper, which skips its checks in this setting: items are checked every 30
  // calls and a reconnect is considered every 60.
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
    const DataPointEntry& point = m_points[i];
    if (!m_connected) {
      // Not waited for: the keeper may hold the lock while it connects.
      CountMiss(i);
      ++m_readCount;
      CDebugLog::GetInstance()->SetErrCode(35217, true);
      continue;
    }
    // Taken anew for each point, so that the keeper or Exit can get in between two reads.
    ScopedLock guard(m_lock);
    CountMiss(i);
    ++m_readCount;
    // Tested again, because the connection may have gone while this thread waited for the lock.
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
      // An empty text is a real value only for a string item; for other types it counts as no
      // value and the miss stays.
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

// Reads all points in chunks of mutilCount. A failed chunk does not end the pass, and true means
// only that the pass ran to its end.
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
    if (m_stop) return false;
    // With 25 points and chunks of 10, i = 10 reads points 0 to 9, i = 20 reads 10 to 19, and the
    // step after the loop reads 20 to 24.
    if (i - start + 1 > chunk) {
      GetMutilOPCDataV1(start, i, bad);
      if (!PauseUnlessStopped(m_settings.cmdSleepMs)) return false;
      start = i;
    }
  }
  if (start != i) {
    GetMutilOPCDataV1(start, static_cast<int>(m_points.size()), bad);
    PauseUnlessStopped(m_settings.cmdSleepMs);
  }
  // Names come only from chunks whose call succeeded; a chunk that failed as a whole is reported
  // by GetMutilOPCDataV1 itself.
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

// Reads the points from first up to, but not including, end. The miss is counted before the call,
// so when the whole call fails every point put into it keeps its miss.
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
    // Entries are keyed by name, so of two points with one name in a chunk the later index stays
    // and receives the result.
    entries[point.name] = OPCReadEntry{point.name, L"", point.GetOPCValueType(), i, false};
  }
  if (entries.empty()) return false;
  if (!m_connection->ReadItems(entries)) {
    Print(FormatW(L"ERROR: GetMutilOPCDataV1 1#(%d):Read MutilValue num %d(%ls) Failed.\r\n", m_index.load(),
                  static_cast<int>(entries.size()), entries.begin()->first.c_str()));
    CDebugLog::GetInstance()->SetErrCode(35205, false);
    return false;
  }
  // An answered call counts as data even if single points in it failed, so a few bad points do not
  // lead to a reconnect.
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
  if (!m_connected) return;
  ScopedLock guard(m_lock);
  if (!m_connected || !m_connection || !m_connection->Group()) return;
  IKDataSink20* sink = m_connection->Group()->DataSink();
  if (!sink) return;
  // No value is read here; the time of the last callback becomes the time of the last data, which
  // lets ReConnect notice a server that has gone silent.
  m_lastData = sink->LastCallback().GetDate();
  // Set on every cycle because a reconnect brings a new sink.
  sink->m_printEveryChange = m_debug != 0;
  sink->m_reportItemErrors = true;
}

bool COPCEngine::ReadBackWrittenItems() {
  // Under the engine's lock: the keeper's reconnect and Exit replace the group and free its sink
  // (and the items the sink names) only while they hold it. The read below is bounded by the
  // bridge's call deadline, as the keeper's own calls under this lock are. Not connected (the
  // keeper may be connecting, holding the lock): nothing to read back.
  if (!m_connected) return true;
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
  if (!m_connected) return true;
  ScopedLock guard(m_lock);
  if (m_connected && m_connection) return m_connection->Refresh(false);
  return true;
}

// Acts on silence, not on the connected state: a link that looks connected is also renewed when no
// data came for m_reconnectMin minutes.
void COPCEngine::ReConnect() {
  ScopedLock guard(m_lock);
  if (!m_connection || m_stop) return;
  if (MinutesSince(m_lastData) < m_reconnectMin) return;
  m_connection->SetPointList(m_points);
  m_connection->SetDebug(m_debug);
  SetConnected(m_connection->Connect());
  if (m_connected) {
    m_passCount = 0;
    const double now = Now();
    m_lastReconnect = now;
    // A success starts a new silent period. After a failure the old time stays, so the next keeper
    // round tries again at once.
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
  // Each step can be cut short by a stop, and the result is false once one was requested.
  for (int k = 0; k < count; ++k) {
    if (!PauseUnlessStopped(m_timing.stepMs)) return false;
  }
  return !m_stop;
}

void COPCEngine::ThreadUpdateValueFunc() {
  // Bridge work of this thread gives up at the stop.
  opcda::CallCancelScope cancel([this] { return m_stop.load(); });
  // An exception that left the thread function would end the whole process; caught here, it ends
  // only this thread's reads.
  try {
    while (!m_stop) {
      // One idle step, then another look, so switching the setting takes effect without restarting
      // the thread.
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
  opcda::CallCancelScope cancel([this] { return m_stop.load(); });
  try {
    while (!m_stop) {
      if (m_enableSecurity == 0) ReConnect();
      // The period is at least one minute, whatever the setting says.
      const int minute = std::max(1, m_timing.stepsPerMinute);
      const int n = std::max(1, m_checkReconnectMin.load()) * minute;
      // With 60 steps a minute and a setting of 2, k runs from 119 to 0, with checks at k = 60 and
      // k = 0. The last step has no sleep, so the next ReConnect follows that check directly.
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
  // Fetching and zeroing in one operation keeps counts that another thread adds at the same moment
  // for the next report.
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
