#pragma once
// The engine of "DB-MySQL" points: reads their values out of tables of another MySQL database
// (host param3, user param4, password param5, port param6, database param8 of the first point) and
// writes changed mode-0 values back into that database's realtimedata_output.
//
// Threads: a value thread (column discovery until it succeeds, then a read cycle every 6 s), a point
// thread (the copy step every 2 s) and a reconnect thread (every 60 s: reconnects when not connected
// or after more than 5 failed cycles). Values older than 30 minutes are left out.
//
// The client library's automatic reconnect is off (a statement on a host that stopped answering
// must be cut-able); in its place the value thread connects again at its next turn after a cycle
// that found the connection lost, and whenever the engine is not connected, so a source that comes
// back is read again within one value period plus the connect time.
#include <atomic>
#include <mutex>
#include <string>

#include "common/db/database_session.h"
#include "dataengine/sources/db/db_addressing.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CMysqlCtrl : public CDatabaseSeesion, public CDbPointAddressing {
 public:
  CMysqlCtrl();
  ~CMysqlCtrl() override;

  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  bool Init();
  // Stops without waiting: the threads are told to end and a statement in progress is cut. Exit
  // does the same and then waits for the threads; a manager stopping several engines tells them
  // all first.
  void RequestExit();
  bool Exit();

  void UpdateValue();
  bool QueryTableColumn0();
  bool SetValue(const std::wstring& name, const std::wstring& value);
  bool ReConnect();
  void SetNetworkError();
  void ClearNetworkError() { m_networkErrors = 0; }
  int GetNetworkErrorCount() const { return m_networkErrors.load(); }
  bool ColumnsKnown() const { return m_columnsKnown.load(); }
  bool Connected() const { return m_connectedFlag.load(); }
  void TerminateUpdateValueThread();
  void TerminateUpdatePointThread();
  static void PrintLog(const std::wstring& text, bool flag);

  static int ThreadUpdateValueFunc(CMysqlCtrl* engine);
  static int ThreadUpdatePointFunc(CMysqlCtrl* engine);
  static int ThreadCheckAndRetryConnection(CMysqlCtrl* engine);

  // Time-outs of the source's connection: a connect (its whole handshake, one attempt, ended at
  // once by the stop), and each read or write of a statement.
  static constexpr unsigned kConnectTimeoutSeconds = 4;
  static constexpr unsigned kStatementTimeoutSeconds = 10;

  // Periods in milliseconds (value 6000, point 2000, reconnect 60000); tests shorten them.
  static constexpr int kValuePeriodMs = 6000;
  static constexpr int kPointPeriodMs = 2000;
  static constexpr int kReconnectPeriodMs = 60000;
  void SetPeriodsForTesting(int valueMs, int pointMs, int reconnectMs) {
    m_valuePeriodMs = valueMs;
    m_pointPeriodMs = pointMs;
    m_reconnectPeriodMs = reconnectMs;
  }
  int ValuePeriodMs() const { return m_valuePeriodMs; }
  int PointPeriodMs() const { return m_pointPeriodMs; }
  int ReconnectPeriodMs() const { return m_reconnectPeriodMs; }
  // How long a write on the main loop may wait for the source (2000 ms).
  static constexpr int kWriteDeadlineMs = 2000;
  void SetWriteDeadlineMsForTesting(int ms) { m_writeDeadlineMsSetting = ms; }
  // How long a write waits for a read cycle that holds the connection: 1000 ms, and at most half
  // the write deadline.
  static constexpr int kBusyWaitMs = 1000;
  // The pause after each statement's result (10 ms).
  void SetStatementPauseMsForTesting(int ms) { m_statementPauseMs = ms; }
  const std::string& GetLocalAddress() const { return m_localAddress; }

 protected:
  bool ValuesStale() override;

 private:
  class Runner;
  bool ConnectStored();
  // The value thread's reconnect: a new connection in place of one a cycle found lost (or none),
  // keeping what discovery found, as the library's automatic reconnect would on the next statement.
  void ReconnectSession();
  // After a failed statement: true when the connection was lost (then writes are refused at once
  // until a read cycle or a reconnect succeeds).
  bool LostConnection(bool noErrorMeansLost);
  std::atomic<bool> m_linkLost{false};
  // Cuts the connection when a write has passed its deadline (reconnect thread). The write's end
  // and the cut exclude each other (m_cutLock): a cut never reaches the connection after the write
  // has let it go.
  void CutOverdueWrite();
  // The reconnect thread's wait until untilMs (monotonic), cutting a write at its deadline; false
  // on exit.
  bool WatchWritesUntil(int64_t untilMs);
  // The connection lock for the reconnect thread, which goes on watching a write that holds it;
  // false on exit.
  bool LockConnectionWatching();
  static constexpr int64_t kWatchStepMs = 1000;
  static constexpr int kWatchPollMs = 10;
  std::mutex m_cutLock;
  std::atomic<int64_t> m_writeDeadlineMs{0};  // monotonic ms; 0 while no write runs
  std::atomic<bool> m_writeCut{false};
  // Set when a write starts and on exit: the watcher then waits for that deadline.
  platform::sync::Event m_watchWake{platform::sync::Event::Mode::kAutoReset};
  int m_writeDeadlineMsSetting = kWriteDeadlineMs;
  // Takes the connection lock, trying every few milliseconds; false after waitMs or on exit.
  bool LockConnectionWithin(int waitMs);
  static constexpr int kBusyPollMs = 2;

  std::wstring m_host, m_user, m_password;
  int m_port = 3306;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  std::string m_localAddress;
  std::atomic<int> m_networkErrors{0};
  std::atomic<bool> m_connectedFlag{false};
  std::atomic<bool> m_columnsKnown{false};
  std::atomic<bool> m_exit{false};
  platform::sync::StoppableThread m_valueThread, m_pointThread, m_reconnectThread;
  int m_valuePeriodMs = kValuePeriodMs;
  int m_pointPeriodMs = kPointPeriodMs;
  int m_reconnectPeriodMs = kReconnectPeriodMs;
  int m_statementPauseMs = 10;
};
