#include "dataengine/sources/db/mysql_ctrl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/db/query_result.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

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
  // reconnect thread, not the client library, rebuilds a lost connection, so that Exit can cut
  // the socket of a statement in progress.
  SetTimeouts(kConnectTimeoutSeconds, kStatementTimeoutSeconds, kStatementTimeoutSeconds, false);
  SetConnectPolicy(1, false, false);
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
    if (Connect(m_host, m_user, m_password, m_sourceDatabase, m_port)) {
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
  while (!engine->m_exit && !engine->m_valueThread.StopRequested()) {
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
    int64_t waited = 0;
    while (waited < engine->m_reconnectPeriodMs) {
      const int64_t step = std::min<int64_t>(kWatchStepMs, engine->m_reconnectPeriodMs - waited);
      if (!engine->m_reconnectThread.SleepFor(step)) return 0;
      waited += step;
      engine->CutOverdueWrite();
    }
  }
  return 0;
}

void CMysqlCtrl::CutOverdueWrite() {
  int64_t deadline = m_writeDeadlineMs.load();
  if (deadline == 0 || platform::time::SystemClock().MonotonicMs() < deadline) return;
  if (m_writeDeadlineMs.compare_exchange_strong(deadline, 0)) {
    m_writeCut = true;
    InterruptIo();
  }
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

bool CMysqlCtrl::ConnectStored() { return Connect(m_host, m_user, m_password, m_sourceDatabase, m_port); }

bool CMysqlCtrl::ReConnect() {
  Project::Tools::ScopedLock lock(m_connectionLock);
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
  m_writeCut = false;
  m_writeDeadlineMs = deadline;
  struct Release {
    CMysqlCtrl& engine;
    ~Release() {
      engine.m_writeDeadlineMs = 0;
      if (engine.m_writeCut.exchange(false)) {
        // The socket is gone: the reconnect thread builds a new connection at its next turn.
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
