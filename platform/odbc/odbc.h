#pragma once
// A connection to a database through unixODBC, for the sources that reach their server through an
// ODBC driver: a DSN-less connect, the dead-connection state, statements with bound text
// parameters read forward once, cells as wide text or NULL (long cells read whole), and the
// driver's diagnostics. The connection string is never logged.
//
// Cells are read as narrow text (SQL_C_CHAR) and decoded from UTF-8 where Open found that the
// driver gives this connection's narrow text as UTF-8 (a bound wide text read back narrow comes
// as its UTF-8 bytes); else they are read wide (SQL_C_WCHAR), which some drivers convert cell by
// cell. Both give the same texts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::odbc {

using Cell = std::optional<std::wstring>;  // nullopt: NULL
using Row = std::vector<Cell>;

// value as an attribute value: in braces with every "}" doubled when it holds ";", "{", "}", "="
// or blanks at an end (so it adds no attribute), else unchanged.
std::string BraceValue(const std::string& value);

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes a connection first. False (diagnostics in LastError) when the driver refused.
  bool Open(const std::string& connectionString, int loginTimeoutMs);
  // Open and not reported dead by the driver.
  bool IsOpen();
  void Close();
  // Runs sql (UTF-8) with the parameters bound in order as texts; rows receive every row. False
  // when the statement failed or gave no result set.
  bool Query(const std::string& sql, const std::vector<std::wstring>& parameters, std::vector<Row>& rows,
             int queryTimeoutMs);
  // As Query, handing each row to onRow as it is fetched; the same row object comes back with the
  // next row's cells (its texts keep their storage).
  bool QueryEach(const std::string& sql, const std::vector<std::wstring>& parameters,
                 const std::function<void(Row&)>& onRow, int queryTimeoutMs);
  const std::string& LastError() const { return m_lastError; }
  // True when this connection reads cells narrow (see above).
  bool NarrowCells() const { return m_narrow && !m_wideOnly; }
  // Tests compare the two ways: true reads every cell wide.
  void SetWideCellsOnly(bool wideOnly) { m_wideOnly = wideOnly; }

 private:
  bool NarrowTextIsUtf8();

  void* m_env = nullptr;
  void* m_dbc = nullptr;
  bool m_open = false;
  bool m_narrow = false;
  bool m_wideOnly = false;
  std::string m_lastError;
};

}  // namespace platform::odbc
