#pragma once
// The engine of "DB-SQLSERVER" points: reads their values out of tables of a SQL Server database
// (server param3, user param4, password param5, database param8 of the first point) through an
// ODBC driver. It writes nothing back. Threads: a value thread (column discovery, then a read
// cycle every 6 s), a point thread (the copy step every 2 s) and a check loop (every 6 s: connects
// again when the connection is closed or dead, and then discovers the columns again). The value
// thread makes the same check at each of its turns before it reads.
//
// qorcore.ini section "sqlserver": odbcdriver ("FreeTDS"), connectextra (more attributes, e.g.
// "Port=1433;TDS_Version=7.4"), dialect ("mssql"; "mysql" for a MySQL-speaking driver),
// logintimeoutms (15000), querytimeoutms (30000).
#include <atomic>
#include <string>

#include "dataengine/sources/db/db_addressing.h"
#include "platform/odbc/odbc.h"
#include "platform/sync/thread.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

struct SqlServerSettings {
  std::string odbcDriver = "FreeTDS";
  std::string connectExtra;
  SqlDialect dialect = SqlDialect::MsSql;
  int loginTimeoutMs = 15000;
  int queryTimeoutMs = 30000;
  static SqlServerSettings ReadFromIni(const std::string& path);
};

class CSqlServerCtrl : public CDbPointAddressing {
 public:
  explicit CSqlServerCtrl(SqlServerSettings settings = SqlServerSettings::ReadFromIni(DefaultIniPath()));
  ~CSqlServerCtrl() override;

  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  bool Init();
  bool Exit();
  bool ConnectSqlDB(const std::wstring& server, const std::wstring& user, const std::wstring& password,
                    const std::wstring& database);
  bool IsConnected();
  bool ReConnect();
  void ExitConnect();
  bool QueryTableColumn0();
  void UpdateValue();
  // Writes nothing: the source is read-only; false, so the write is reported as failed.
  bool SetValue(const std::wstring& name, const std::wstring& value);
  void TerminateUpdateValueThread();
  void TerminateUpdatePointThread();

  static int ThreadUpdateValueFunc(CSqlServerCtrl* engine);
  static int ThreadUpdatePointFunc(CSqlServerCtrl* engine);
  static int ThreadCheckAndRetryConnection(CSqlServerCtrl* engine);

  // The connection string for the settings (values braced); never logged.
  std::string ConnectionString(const std::wstring& server, const std::wstring& user, const std::wstring& password,
                               const std::wstring& database) const;
  // Periods in milliseconds (value 6000, point 2000, check 6000); tests shorten them.
  static constexpr int kValuePeriodMs = 6000;
  static constexpr int kPointPeriodMs = 2000;
  static constexpr int kCheckPeriodMs = 6000;
  void SetPeriodsForTesting(int valueMs, int pointMs, int checkMs) {
    m_valuePeriodMs = valueMs;
    m_pointPeriodMs = pointMs;
    m_checkPeriodMs = checkMs;
  }
  int ValuePeriodMs() const { return m_valuePeriodMs; }
  int PointPeriodMs() const { return m_pointPeriodMs; }
  int CheckPeriodMs() const { return m_checkPeriodMs; }
  void SetStatementPauseMsForTesting(int ms) { m_statementPauseMs = ms; }

 private:
  class Runner;
  static std::string DefaultIniPath();

  SqlServerSettings m_settings;
  std::wstring m_server, m_user, m_password;
  platform::odbc::Connection m_connection;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_rediscover{true};
  platform::sync::StoppableThread m_valueThread, m_pointThread, m_checkThread;
  int m_valuePeriodMs = kValuePeriodMs;
  int m_pointPeriodMs = kPointPeriodMs;
  int m_checkPeriodMs = kCheckPeriodMs;
  int m_statementPauseMs = 10;
};
