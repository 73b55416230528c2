#include "common/db/realtime_db_access.h"

#include <mysql.h>

#include <cstdio>

namespace Zaftdatalink {

CRealTimeDBAccess::CRealTimeDBAccess() = default;
CRealTimeDBAccess::~CRealTimeDBAccess() = default;

bool CRealTimeDBAccess::RunStatement(const std::string& sql) { return Execute(sql); }

void CRealTimeDBAccess::AppendEscaped(std::string& out, std::string_view text) {
  if (text.empty()) return;
  const size_t start = out.size();
  // The escaped form is at most twice as long, plus the terminating zero the library writes.
  out.resize(start + text.size() * 2 + 1);
  unsigned long length = static_cast<unsigned long>(-1);
  if (m_mysql && m_connected) {
    length = mysql_real_escape_string(m_mysql, out.data() + start, text.data(), text.size());
  }
  // Before a connect the handle has no character set; the plain escape is safe for UTF-8.
  if (length == static_cast<unsigned long>(-1)) {
    length = mysql_escape_string(out.data() + start, text.data(), text.size());
  }
  out.resize(start + length);
}

bool CRealTimeDBAccess::StartTransaction(const char* context) {
  if (RunStatement("start transaction;")) return true;
  LogError(context, GetLastError());
  return false;
}

bool CRealTimeDBAccess::Commit(const char* context) {
  if (RunStatement("commit;")) return true;
  LogError(context, GetLastError());
  Rollback();
  return false;
}

void CRealTimeDBAccess::Rollback() { RunStatement("rollback;"); }

unsigned long long CRealTimeDBAccess::MatchedRowsOfLastUpdate() {
  // The affected-row count leaves out rows that already held the value; the info text of an
  // update ("Rows matched: 1  Changed: 0  Warnings: 0") counts them.
  const char* info = m_mysql ? mysql_info(m_mysql) : nullptr;
  unsigned long long matched = 0;
  if (info == nullptr || std::sscanf(info, "Rows matched: %llu", &matched) != 1) return 0;
  return matched;
}

}  // namespace Zaftdatalink
