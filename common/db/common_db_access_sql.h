#pragma once
// Small statement helpers shared by the table operations of the access objects: quoting of texts
// and the transaction frame. Callers hold the object's statement lock.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/db/database_session.h"

namespace Zaftdatalink::sql {

// Rows per multi-row insert statement, and the size after which a statement takes no further row.
inline constexpr size_t kInsertGroupRows = 1000;
inline constexpr size_t kInsertGroupBytes = 256 * 1024;

// A client library error (2000-2999): the statement did not get through to its end (the link was
// lost or timed out), as opposed to one the server refused.
inline bool IsClientError(unsigned code) { return code >= 2000 && code < 3000; }

// The UTF-8 text escaped and between single quotes.
inline std::string Quoted(CDatabaseSeesion& session, std::string_view utf8) {
  return "'" + session.EscapeString(std::string(utf8)) + "'";
}

// Runs the statement; a failure is written to the hourly error file with the context.
inline bool RunLogged(CDatabaseSeesion& session, const std::string& statement, const char* context) {
  if (session.Execute(statement)) return true;
  session.LogError(context, session.GetLastError());
  return false;
}

// The server's id of the session's connection; "" when it cannot be read.
inline std::string ConnectionId(CDatabaseSeesion& session) {
  CQueryResult rows;
  if (!session.Query("select connection_id()", rows) || !rows.Next()) return std::string();
  return rows.Text(0);
}

// A transaction on one connection. The client library reconnects on its own after a lost
// connection; a transaction that ran into that is gone (the server rolled it back, later
// statements ran on a fresh connection in autocommit), so its commit must not count as one.
class CTransaction {
 public:
  explicit CTransaction(CDatabaseSeesion& session) : m_session(session) {}

  // False when the transaction could not be opened.
  bool Begin() {
    m_connectionId = ConnectionId(m_session);
    return !m_connectionId.empty() && m_session.Execute("start transaction;");
  }

  // Commits; true only when the commit succeeded on the connection the transaction began on. A
  // failure is logged with the context and rolled back, so the connection is not left inside it.
  bool Commit(const char* context) {
    if (ConnectionId(m_session) != m_connectionId) {
      m_session.LogError(context, "the connection was lost during the transaction");
      m_session.Execute("rollback;");
      return false;
    }
    if (m_session.Execute("commit;")) return true;
    m_session.LogError(context, m_session.GetLastError());
    m_session.Execute("rollback;");
    return false;
  }

 private:
  CDatabaseSeesion& m_session;
  std::string m_connectionId;
};

}  // namespace Zaftdatalink::sql
