// The unit01 key/value board of CCommonDBAccess.
#include <initializer_list>
#include <string>

#include "common/db/common_db_access.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

// Stores settings as rows of texts, addressed either by unitproperty01 alone, with the value in
// unitproperty02, or by the pair of unitproperty01 and unitproperty02, with the value in
// unitproperty03. Each public method locks the object, sets the connection to UTF-8 and then
// builds its condition, and the writers look for a row first to choose between update and insert.
// Both kinds of row share one table, so a text used as the owner of pairs should not also serve as
// a plain key.
constexpr char kUnit01[] = "unit01";
constexpr int kUnit01Columns = 15;
// Positions of the columns in "select *".
constexpr unsigned kProperty02 = 1;
// Each position is one less than the column's number and follows the table's own column order.
// Inserts name their columns, but reads depend on this order.
constexpr unsigned kProperty03 = 2;
constexpr unsigned kProperty04 = 3;

// The bytes sent are UTF-8, so callers run SetNamesUtf8 first; otherwise the server could read
// them in another character set.
std::string Quoted(CDatabaseSeesion& session, const std::wstring& text) {
  return "'" + session.EscapeString(platform::text::WideToUtf8(text)) + "'";
}

std::string KeyCondition(CDatabaseSeesion& session, const std::wstring& key) {
  return " where unitproperty01 = " + Quoted(session, key);
}

std::string PairCondition(CDatabaseSeesion& session, const std::wstring& owner, const std::wstring& subKey) {
  return " where unitproperty01 = " + Quoted(session, owner) + " and unitproperty02 = " + Quoted(session, subKey);
}

bool SelectRows(CDatabaseSeesion& session, const std::string& condition, CQueryResult& rows) {
  return session.Query("select * from " + session.QualifiedTable(kUnit01) + condition, rows);
}

// A board row: the given leading values, then the empty text (never NULL) up to unitproperty15.
// The columns are named so that the statement does not depend on the table having exactly fifteen.
std::string InsertRowSql(CDatabaseSeesion& session, std::initializer_list<const std::wstring*> values) {
  std::string columns;
  std::string texts;
  // Values are taken in order until they run out: a key and a value fill the first two columns and
  // the other thirteen get ''. The list holds pointers, so the texts must outlive the call.
  auto it = values.begin();
  for (int index = 1; index <= kUnit01Columns; ++index) {
    if (index > 1) {
      columns += ", ";
      texts += ", ";
    }
    columns += platform::text::Format("unitproperty%02d", index);
    if (it != values.end()) {
      texts += Quoted(session, **it);
      ++it;
    } else {
      texts += "''";
    }
  }
  return "insert into " + session.QualifiedTable(kUnit01) + " (" + columns + ") values (" + texts + ")";
}

bool RunLogged(CDatabaseSeesion& session, const std::string& sql, const char* context) {
  if (session.Execute(sql)) return true;
  session.LogError(context, session.GetLastError());
  return false;
}

}  // namespace

// Returns the default when the query fails, when no row exists and when the new row cannot be
// stored. Only a query that ran and found nothing leads to an insert, so a failed read does not
// add a second row for an existing key.
std::wstring CCommonDBAccess::ReadOrCreateUnit01(const std::wstring& key, const std::wstring& defaultValue) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!SelectRows(*this, KeyCondition(*this, key), rows)) return defaultValue;
  if (rows.RowCount() > 0) return rows.Next() ? rows.WideText(kProperty02) : defaultValue;
  RunLogged(*this, InsertRowSql(*this, {&key, &defaultValue}), "insert unit01 err");
  return defaultValue;
}

std::wstring CCommonDBAccess::ReadUnit01OrInsertZero(const std::wstring& key) {
  Project::Tools::ScopedLock guard(m_lock);
  const std::wstring zero = L"0";
  SetNamesUtf8();
  CQueryResult rows;
  // A failed query gives an empty text here and not "0", so the caller can tell it from a freshly
  // created key.
  if (!SelectRows(*this, KeyCondition(*this, key), rows)) return std::wstring();
  if (rows.RowCount() > 0) return rows.Next() ? rows.WideText(kProperty02) : zero;
  RunLogged(*this, InsertRowSql(*this, {&key, &zero}), "insert unit01 err");
  return zero;
}

// On false the caller's value keeps what it held before.
bool CCommonDBAccess::ReadUnit01(const std::wstring& key, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!SelectRows(*this, KeyCondition(*this, key), rows) || !rows.Next()) return false;
  value = rows.WideText(kProperty02);
  return true;
}

bool CCommonDBAccess::ReadUnit01Properties(const std::wstring& key, std::vector<std::wstring>& values) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!SelectRows(*this, KeyCondition(*this, key), rows) || !rows.Next()) return false;
  // Appends without clearing the list. NULL columns are skipped, so a position does not identify a
  // column: if unitproperty03 is NULL and unitproperty04 is set, the latter comes second. Rows
  // inserted by this code hold '' there and give three values.
  values.push_back(rows.WideText(kProperty02));
  if (!rows.IsNull(kProperty03)) values.push_back(rows.WideText(kProperty03));
  if (!rows.IsNull(kProperty04)) values.push_back(rows.WideText(kProperty04));
  return true;
}

bool CCommonDBAccess::ReadUnit01Property03(const std::wstring& owner, const std::wstring& subKey, std::wstring& value) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!SelectRows(*this, PairCondition(*this, owner, subKey), rows) || !rows.Next()) return false;
  value = rows.WideText(kProperty03);
  return true;
}

// The update reaches every row with this unitproperty01. For a text that owns pairs it would
// overwrite their unitproperty02, the second half of their address.
bool CCommonDBAccess::WriteUnit01(const std::wstring& key, const std::wstring& value) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string condition = KeyCondition(*this, key);
  CQueryResult rows;
  if (!SelectRows(*this, condition, rows)) return false;
  // Existence is taken from the select because MySQL by default counts only changed rows, so
  // writing the same value again would look like a missing row.
  const bool exists = rows.RowCount() > 0;
  rows.Reset();
  if (exists) {
    return RunLogged(*this,
                     "update " + QualifiedTable(kUnit01) + " set unitproperty02 = " + Quoted(*this, value) + condition,
                     "update unit01 err");
  }
  return RunLogged(*this, InsertRowSql(*this, {&key, &value}), "insert unit01 err");
}

// The value comes first here, unlike in ReadUnit01Property03, and all three parameters have the
// same type, so the compiler does not catch a swap.
bool CCommonDBAccess::WriteUnit01Property03(const std::wstring& value, const std::wstring& owner,
                                            const std::wstring& subKey) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string condition = PairCondition(*this, owner, subKey);
  CQueryResult rows;
  if (!SelectRows(*this, condition, rows)) return false;
  const bool exists = rows.RowCount() > 0;
  rows.Reset();
  if (exists) {
    return RunLogged(*this,
                     "update " + QualifiedTable(kUnit01) + " set unitproperty03 = " + Quoted(*this, value) + condition,
                     "update unit01 err");
  }
  // The order of the list decides the columns: owner, subKey and value land in unitproperty01, 02
  // and 03, where PairCondition and the reader look for them.
  return RunLogged(*this, InsertRowSql(*this, {&owner, &subKey, &value}), "insert unit01 err");
}

// Matches on unitproperty01 alone, so passing an owner removes all of its pairs.
bool CCommonDBAccess::DeleteUnit01(const std::wstring& key) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  return RunLogged(*this, "delete from " + QualifiedTable(kUnit01) + KeyCondition(*this, key),
                   "delete from unit01 err");
}

}  // namespace Zaftdatalink
