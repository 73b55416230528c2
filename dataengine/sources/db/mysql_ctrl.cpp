#include "dataengine/sources/db/mysql_ctrl.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "common/db/query_result.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// One connect attempt and no pause after it: a start or a reconnect against a host that does not
// answer costs one connect time-out.
const std::atomic<int> kNoRetryPauseMs{0};

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

// A connect of the engine's thread: its whole handshake ends by untilMs (the library bounds each
// wait on its own only, so a host that trickles its greeting would hold a connect for minutes),
// and at once on exit.
struct ConnectBound {
  int64_t untilMs;
  const std::atomic<bool>* exit;
};
thread_local const ConnectBound* t_connectBound = nullptr;
constexpr int64_t kConnectPollMs = 100;

int WaitForSource(int socket, char forRead, int timeoutMs) {
  const ConnectBound* bound = t_connectBound;
  const int64_t start = NowMs();
  int64_t end = start + (timeoutMs < 0 ? int64_t{INT32_MAX} : int64_t{timeoutMs});
  if (bound) end = std::min(end, bound->untilMs);
  pollfd wait{socket, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    // The engine's exit, or the program's stop while it starts.
    if (bound && (bound->exit->load() || CDatabaseSeesion::ConnectAbortRequested())) return 0;
    const int64_t now = NowMs();
    if (now >= end) return 0;
    // In steps during a connect, so that the exit is seen.
    const int64_t step = bound ? std::min(end - now, kConnectPollMs) : end - now;
    const int ready = ::poll(&wait, 1, static_cast<int>(step));
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return ready;
  }
}

}  // namespace

// Statements on the engine's own connection; values escaped for it.
class CMysqlCtrl::Runner : public IDbStatementRunner {
 public:
  explicit Runner(CMysqlCtrl& engine) : m_engine(engine) {}
  // Also false once the engine stops, so that a read cycle ends between two statements.
  bool Connected() override { return m_engine.m_connectedFlag.load() && !m_engine.m_exit.load(); }
  std::string Literal(const std::wstring& value) override {
    return "'" + m_engine.EscapeString(platform::text::WideToUtf8(value)) + "'";
  }
  bool Run(const std::string& sql, std::vector<DbRow>& rows) override {
    rows.clear();
    if (sql.empty()) return false;
    CQueryResult result;
    if (!m_engine.Query(sql, result)) return false;
    const unsigned columns = result.ColumnCount();
    while (result.Next()) {
      DbRow row(columns);
      for (unsigned i = 0; i < columns; ++i) {
        if (!result.IsNull(i)) row[i] = result.WideText(i);
      }
      rows.push_back(std::move(row));
    }
    return true;
  }
  bool RunEach(const std::string& sql, const std::function<void(DbRow&)>& onRow) override {
    if (sql.empty()) return false;
    CQueryResult result;
    if (!m_engine.Query(sql, result)) return false;
    const unsigned columns = result.ColumnCount();
    // One row object for all rows: its texts keep their storage from row to row.
    DbRow row(columns);
    while (result.Next()) {
      for (unsigned i = 0; i < columns; ++i) {
        if (result.IsNull(i)) {
          row[i].reset();
          continue;
        }
        if (!row[i]) row[i].emplace();
        platform::text::Utf8ToWideInto(result.View(i), *row[i]);
      }
      onRow(row);
    }
    return true;
  }
  void Pause() override {
    if (m_engine.m_statementPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_engine.m_statementPauseMs));
  }

 private:
  CMysqlCtrl& m_engine;
};

CMysqlCtrl::CMysqlCtrl() {
  // A database of another system: its login is the points' own, never the administrator's.
  SetAdminFallbackForbidden(true);
  // A host that stops answering holds a statement or a connect for these time-outs at most; the
  // engine's threads, not the client library, rebuild a lost connection, so that Exit can cut the
  // socket of a statement in progress.
  SetTimeouts(kConnectTimeoutSeconds, kStatementTimeoutSeconds, kStatementTimeoutSeconds, false);
  SetConnectPolicy(1, false, false);
  SetRetryPauseSource(&kNoRetryPauseMs);
  SetIoWait(&WaitForSource);
}

CMysqlCtrl::~CMysqlCtrl() { Exit(); }

void CMysqlCtrl::PrintLog(const std::wstring& text, bool /*flag*/) { platform::console::Write(text); }

bool CMysqlCtrl::Init() {
  std::vector<DataPointEntry> points = GetPointList();
  if (points.empty()) return false;
  m_localAddress = GetHostIP();
  Gather();
  const DataPointEntry& first = points.front();
  m_host = first.param3;
  m_user = first.param4;
  m_password = first.param5;
  m_port = platform::text::WideToInt(first.param6);
  m_sourceDatabase = first.param8;
  m_connectedFlag = true;
  PrintLog(L"MySQL Engine Connect: host(" + m_host + L"), username(" + m_user + L"), port(" + std::to_wstring(m_port) +
               L"), database(" + m_sourceDatabase + L")\r\n",
           false);
  {
    Project::Tools::ScopedLock lock(m_connectionLock);
    if (ConnectStored()) {
      PrintLog(L"MySQL Engine Connect success", false);
    } else {
      m_connectedFlag = false;
      PrintLog(L"MySQL Engine Connect failed", false);
    }
  }
  m_valueThread.Start([this] { ThreadUpdateValueFunc(this); });
  m_pointThread.Start([this] { ThreadUpdatePointFunc(this); });
  m_reconnectThread.Start([this] { ThreadCheckAndRetryConnection(this); });
  return m_connectedFlag.load();
}

int CMysqlCtrl::ThreadUpdateValueFunc(CMysqlCtrl* engine) {
  if (!engine) return 0;
  // The first turn comes right after Init, whose failed connect the reconnect thread repeats.
  bool first = true;
  while (!engine->m_exit && !engine->m_valueThread.StopRequested()) {
    if (!first && (engine->m_linkLost || !engine->m_connectedFlag)) engine->ReconnectSession();
    first = false;
    if (engine->m_exit) break;
    if (engine->m_columnsKnown) {
      engine->UpdateValue();
    } else {
      engine->QueryTableColumn0();
    }
    if (!engine->m_valueThread.SleepFor(engine->m_valuePeriodMs)) break;
  }
  return 0;
}

int CMysqlCtrl::ThreadUpdatePointFunc(CMysqlCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_pointThread.StopRequested()) {
    engine->UpdatePoint();
    if (!engine->m_pointThread.SleepFor(engine->m_pointPeriodMs)) break;
  }
  return 0;
}

int CMysqlCtrl::ThreadCheckAndRetryConnection(CMysqlCtrl* engine) {
  if (!engine) return 0;
  while (!engine->m_exit && !engine->m_reconnectThread.StopRequested()) {
    if (engine->m_networkErrors > 5 || !engine->m_connectedFlag) {
      if (engine->ReConnect()) engine->ClearNetworkError();
    }
    // Between the turns the thread also watches the deadline of a write on the main loop.
    if (!engine->WatchWritesUntil(NowMs() + engine->m_reconnectPeriodMs)) return 0;
  }
  return 0;
}

bool CMysqlCtrl::WatchWritesUntil(int64_t untilMs) {
  for (;;) {
    if (m_exit || m_reconnectThread.StopRequested()) return false;
    CutOverdueWrite();
    const int64_t now = NowMs();
    if (now >= untilMs) return true;
    int64_t wait = std::min<int64_t>(untilMs - now, kWatchStepMs);
    // A write in progress: woken exactly at its deadline.
    const int64_t deadline = m_writeDeadlineMs.load();
    if (deadline != 0) wait = std::clamp<int64_t>(deadline - now, 0, wait);
    if (wait > 0) m_watchWake.Wait(wait);
  }
}

void CMysqlCtrl::CutOverdueWrite() {
  std::lock_guard<std::mutex> guard(m_cutLock);
  const int64_t deadline = m_writeDeadlineMs.load();
  if (deadline == 0 || NowMs() < deadline) return;
  // The write is still running (it clears the deadline under the same lock when it ends): the
  // socket shut down is the one its statement waits on.
  m_writeDeadlineMs = 0;
  m_writeCut = true;
  InterruptIo();
}

bool CMysqlCtrl::LockConnectionWatching() {
  while (!m_connectionLock.TryLock()) {
    if (m_exit) return false;
    CutOverdueWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPollMs));
  }
  return true;
}

void CMysqlCtrl::UpdateValue() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  if (!m_connectedFlag) return;
  Runner runner(*this);
  if (ReadCycle(runner, SqlDialect::MySql)) {
    SetReadTime(platform::time::LocalNow());
    m_linkLost = false;
  } else {
    PrintLog(L"ERROR: Mysql Update Value failed!\r\n", false);
    SetNetworkError();
    LostConnection(false);
  }
}

bool CMysqlCtrl::QueryTableColumn0() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  m_columnsKnown = false;
  if (!m_connectedFlag) return false;
  Runner runner(*this);
  const bool any = DiscoverColumns(runner, SqlDialect::MySql);
  if (any || m_mode2Tables.empty() || m_groups.empty()) m_columnsKnown = true;
  return true;
}

bool CMysqlCtrl::ConnectStored() {
  const ConnectBound bound{NowMs() + kConnectTimeoutSeconds * 1000, &m_exit};
  t_connectBound = &bound;
  const bool connected = Connect(m_host, m_user, m_password, m_sourceDatabase, m_port);
  t_connectBound = nullptr;
  return connected;
}

bool CMysqlCtrl::ReConnect() {
  // A write that holds the connection is cut at its deadline while this waits for it.
  if (!LockConnectionWatching()) return m_connectedFlag.load();
  struct Unlock {
    Project::Tools::Mutex& lock;
    ~Unlock() { lock.Unlock(); }
  } unlock{m_connectionLock};
  PrintLog(L"INFO : Mysql ReConnecting...\r\n", false);
  m_connectedFlag = false;
  m_columnsKnown = false;
  if (ConnectStored()) {
    PrintLog(L"INFO : Mysql reconnecting success!\r\n", false);
    m_connectedFlag = true;
    m_linkLost = false;
  } else {
    PrintLog(L"ERROR: Mysql ReConnecting failed!\r\n", false);
  }
  return m_connectedFlag.load();
}

void CMysqlCtrl::ReconnectSession() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  // Someone else (the reconnect thread) has made it already.
  if (m_exit || (m_connectedFlag && !m_linkLost)) return;
  if (ConnectStored()) {
    PrintLog(L"INFO : Mysql reconnecting success!\r\n", false);
    m_connectedFlag = true;
    m_linkLost = false;
  }
  // Failed: a connected engine's next cycle fails at once and counts, as a statement of a session
  // that cannot reconnect would; a not connected one waits for its next turn.
}

void CMysqlCtrl::SetNetworkError() {
  int count = m_networkErrors.load();
  while (count < 10000 && !m_networkErrors.compare_exchange_weak(count, count + 1)) {
  }
}

bool CMysqlCtrl::ValuesStale() {
  const int64_t elapsedMs =
      platform::time::ToEpochMs(platform::time::LocalNow()) - platform::time::ToEpochMs(ReadTime());
  const int64_t minutes = (elapsedMs + (elapsedMs < 0 ? -500 : 500)) / 60000;
  return minutes > 30;
}

bool CMysqlCtrl::SetValue(const std::wstring& name, const std::wstring& value) {
  if (m_exit) return false;
  int mode = 0;
  std::wstring sourceName, label, oldValue;
  {
    Project::Tools::ScopedLock lock(m_pointLock);
    auto it = std::find_if(m_points.begin(), m_points.end(), [&](const DataPointEntry& p) { return p.name == name; });
    if (it == m_points.end()) return false;
    mode = ReadModeOf(*it);
    sourceName = it->param1;
    label = it->description.empty() ? it->name : it->description;
    oldValue = it->valueText;
  }
  const bool unchanged = oldValue == value;
  // Called on the main loop: a source that is down or failing refuses the write at once instead
  // of holding the loop for its time-outs. A read cycle in progress is waited for a short while (it
  // takes milliseconds on a healthy host); one that runs longer refuses the write.
  // The write deadline counts from here, the wait included.
  const int64_t deadline = platform::time::SystemClock().MonotonicMs() + m_writeDeadlineMsSetting;
  const wchar_t* refusal = nullptr;
  if (!m_connectedFlag) {
    refusal = L"not connected";
  } else if (m_linkLost) {
    refusal = L"its connection was lost";
  } else if (!LockConnectionWithin(std::min(kBusyWaitMs, m_writeDeadlineMsSetting / 2))) {
    refusal = m_exit ? L"the engine is stopping" : L"its connection is busy";
  }
  if (refusal) {
    PrintLog(L"ERROR: Mysql Set Value(" + name + L") refused: " + refusal + L".\r\n", false);
    return false;
  }
  // The statements run here, under a deadline that the reconnect thread enforces by cutting the
  // connection: a host that stops answering in the middle holds the loop for that long at most.
  {
    std::lock_guard<std::mutex> guard(m_cutLock);
    m_writeCut = false;
    m_writeDeadlineMs = deadline;
  }
  m_watchWake.Set();
  struct Release {
    CMysqlCtrl& engine;
    ~Release() {
      bool cut = false;
      {
        std::lock_guard<std::mutex> guard(engine.m_cutLock);
        engine.m_writeDeadlineMs = 0;
        cut = engine.m_writeCut.exchange(false);
      }
      if (cut) {
        // The socket is gone: the value thread connects again at its next turn.
        engine.m_connectedFlag = false;
        engine.m_linkLost = true;
        engine.SetNetworkError();
        PrintLog(L"ERROR: Mysql Set Value: no answer within the write deadline; connection cut.\r\n", false);
      }
      engine.m_connectionLock.Unlock();
    }
  } release{*this};
  auto quoted = [this](const std::wstring& text) { return "'" + EscapeString(platform::text::WideToUtf8(text)) + "'"; };
  if (!unchanged) {
    if (mode != 0) return false;
    // realtimedata_output is a MEMORY table keyed by nothing: the old request goes first.
    if (!Execute("delete from `realtimedata_output` where pointname=" + quoted(sourceName) + ";") &&
        LostConnection(true)) {
      SetNetworkError();
      return false;
    }
    if (!Execute("insert into `realtimedata_output` values (" + quoted(sourceName) + "," + quoted(value) + ");")) {
      if (LostConnection(true)) SetNetworkError();
      return false;
    }
  }
  StoreName(sourceName, value);
  const std::wstring remark = L"remote pc(" + platform::text::Utf8ToWide(m_localAddress) + L") change " + label +
                              L" value (" + oldValue + L"->" + value + L")";
  Execute("insert into `operation_record` (user, OptRemark) values ('remote'," + quoted(remark) + ");");
  return true;
}

bool CMysqlCtrl::LockConnectionWithin(int waitMs) {
  const int64_t until = platform::time::SystemClock().MonotonicMs() + waitMs;
  while (!m_connectionLock.TryLock()) {
    if (m_exit || platform::time::SystemClock().MonotonicMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPollMs));
  }
  return true;
}

void CMysqlCtrl::TerminateUpdateValueThread() {
  m_valueThread.RequestStop();
  m_valueThread.Join();
}

void CMysqlCtrl::TerminateUpdatePointThread() {
  m_pointThread.RequestStop();
  m_pointThread.Join();
}

bool CMysqlCtrl::LostConnection(bool noErrorMeansLost) {
  const unsigned error = GetLastErrorNumber();
  // Server gone away, lost during a statement, cannot connect; a statement that failed without an
  // error number found no connection at all.
  const bool lost = error == 2006 || error == 2013 || error == 2002 || error == 2003 || error == 2055 ||
                    (error == 0 && noErrorMeansLost);
  if (lost) m_linkLost = true;
  return lost;
}

void CMysqlCtrl::RequestExit() {
  m_exit = true;
  m_valueThread.RequestStop();
  m_pointThread.RequestStop();
  m_reconnectThread.RequestStop();
  m_watchWake.Set();
  // A statement waiting on a host that stopped answering returns at once; a connect attempt in
  // progress ends within its time-out.
  InterruptIo();
}

bool CMysqlCtrl::Exit() {
  RequestExit();
  m_valueThread.Join();
  m_pointThread.Join();
  m_reconnectThread.Join();
  return true;
}
