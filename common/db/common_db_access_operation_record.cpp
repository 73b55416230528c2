// operation_record of CCommonDBAccess, and the value tuples of the recent records for the remote
// sender.
#include "common/db/common_db_access.h"
#include "common/tools/text_functions.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr char kOperationRecord[] = "operation_record";

// Values reach the SQL text only through here, already converted to UTF-8. The session does the
// escaping, so an apostrophe in a remark cannot end the literal early.
std::string Quoted(CDatabaseSeesion& session, const std::string& utf8) {
  return "'" + session.EscapeString(utf8) + "'";
}

}  // namespace

bool CCommonDBAccess::InsertOperationRecord(const SystemTime& time, const std::wstring& remark,
                                            const std::wstring& user) {
  Project::Tools::ScopedLock guard(m_lock);
  // Comes before the statement is sent, because the values go out as UTF-8 bytes and the server
  // reads them by the connection's character set.
  SetNamesUtf8();
  // The columns are named: later schema versions append columns to the table.
  const std::string sql = "insert into " + QualifiedTable(kOperationRecord) +
                          " (RecordTime, user, OptRemark) values (" + Quoted(*this, SystemTimeToText(time)) + ", " +
                          Quoted(*this, platform::text::WideToUtf8(user)) + ", " +
                          Quoted(*this, platform::text::WideToUtf8(remark)) + ")";
  if (Execute(sql)) return true;
  LogError("insert operationrecord err", GetLastError());
  return false;
}

// Appends the records strictly later than time, newest first, and keeps what the caller already
// had in the list. False means either a failed query or no newer record.
bool CCommonDBAccess::ReadOperationRecordsSince(std::vector<COperationRecord>& records, const std::wstring& time) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  // Columns are read by position below. Remark comes before user here, the reverse of
  // ReadOperationRecords, so the select list and the reads must change together.
  const std::string sql = "select RecordTime, OptRemark, user from " + QualifiedTable(kOperationRecord) +
                          " where RecordTime > " + Quoted(*this, platform::text::WideToUtf8(time)) +
                          " order by RecordTime desc";
  if (!Query(sql, rows) || rows.RowCount() == 0) return false;
  records.reserve(records.size() + rows.RowCount());
  while (rows.Next()) records.push_back({rows.WideText(0), rows.WideText(1), rows.WideText(2)});
  return true;
}

// Appends the records from from to to, both ends included, in no set order. A failed query adds
// nothing and still returns true.
bool CCommonDBAccess::ReadOperationRecords(const platform::time::OleDateTime& from,
                                           const platform::time::OleDateTime& to,
                                           std::vector<COperationRecordText>& records) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  const std::string sql =
      "select RecordTime, user, OptRemark from " + QualifiedTable(kOperationRecord) +
      " where RecordTime >= " + Quoted(*this, platform::text::WideToUtf8(DateTimeToWideText(from))) +
      " and RecordTime <= " + Quoted(*this, platform::text::WideToUtf8(DateTimeToWideText(to)));
  if (!Query(sql, rows)) return true;
  while (rows.Next()) {
    // A row with NULL in one of the three columns is left out whole.
    if (rows.IsNull(0) || rows.IsNull(1) || rows.IsNull(2)) continue;
    records.push_back({rows.Text(0), rows.Text(1), rows.Text(2)});
  }
  return true;
}

}  // namespace Zaftdatalink

// Appends to text and returns false only without a connection; with no recent records it returns
// true and text stays as it was.
bool BuildOperationRecordValues(std::string& text) {
  Zaftdatalink::CCommonDBAccess* access = Zaftdatalink::CCommonDBAccess::GetInstance();
  if (!access->IsConnected()) return false;
  // The escaping reads the connection's state too, so it runs under the statement lock.
  Project::Tools::ScopedLock guard(access->GetStatementLock());
  const platform::time::OleDateTime now = platform::time::OleDateTime::GetCurrentTime();
  // The window is the last two and a half minutes: at 12:00:00 it starts at 11:57:30.
  const platform::time::OleDateTime from = now - platform::time::OleDateTimeSpan(0, 0, 2, 30);
  std::vector<COperationRecordText> records;
  access->ReadOperationRecords(from, now, records);
  for (const COperationRecordText& record : records) {
    // Each tuple closes with its own semicolon, so two records give
    // ('t1','u1','r1');('t2','u2','r2');
    text += "('" + access->EscapeString(record.recordTime) + "','" + access->EscapeString(record.user) + "','" +
            access->EscapeString(record.remark) + "');";
  }
  return true;
}
