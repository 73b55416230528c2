/*
 * Builds SQL text for the record and user tables, runs it over the inherited connection and copies
 * the rows into plain structs or strings. GetInstance hands out one shared object, so each table
 * method takes m_lock first; escaping also uses the connection and happens under that lock. Reads
 * go through a local CQueryResult, declared after the guard and therefore freed before the lock is
 * released. The methods return the failure of a statement to the caller, and LogDBError turns the
 * connection's last error into text on request.
 */
#include "common/db/db_access_container.h"

#include <cstdlib>

#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

// g_DBAccessContainer is read without a lock on the fast path; m_mutex serialises only creation
// and deletion. Statements are serialised by the separate per-object m_lock.
std::atomic<DBAccessContainer*> DBAccessContainer::g_DBAccessContainer{nullptr};
Project::Tools::Mutex DBAccessContainer::m_mutex;

namespace {

// These three names pass through QualifiedTable and so follow the database chosen at connect.
// kUsersTable already carries its database and is joined as it stands: quoting it as one
// identifier would make the dot part of the name.
constexpr char kWarningRecord[] = "warning_record";
constexpr char kOperationRecord[] = "operation_record";
constexpr char kWarningConfigList[] = "warning_config_list";
// The user database is created and filled outside this system.
constexpr char kUsersTable[] = "Zaft_user.users";

// Gives a complete SQL literal, quotes included, so callers add none of their own. Converting to
// UTF-8 comes before escaping because EscapeString works on bytes in the connection's character
// set.
std::string Quoted(CDatabaseSeesion& session, const std::wstring& text) {
  return "'" + session.EscapeString(platform::text::WideToUtf8(text)) + "'";
}

std::string TimeText(const platform::time::OleDateTime& time) {
  return platform::text::WideToUtf8(DateTimeToWideText(time));
}

}  // namespace

DBAccessContainer::DBAccessContainer() = default;
DBAccessContainer::~DBAccessContainer() = default;

DBAccessContainer* DBAccessContainer::GetInstance() {
  DBAccessContainer* instance = g_DBAccessContainer.load(std::memory_order_acquire);
  if (instance) return instance;
  Project::Tools::ScopedLock guard(m_mutex);
  // Second check: another thread may have created the object while this one waited for m_mutex.
  // Without it, two callers that both saw null would each create an instance.
  instance = g_DBAccessContainer.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new DBAccessContainer();
  // The release store pairs with the acquire load above, so a thread that sees the pointer also
  // sees the finished object.
  g_DBAccessContainer.store(instance, std::memory_order_release);
  // Registered once: an instance created again after DestroyInstance goes the same way.
  static const bool registered = std::atexit(&DBAccessContainer::DestroyInstance) == 0;
  (void)registered;
  return instance;
}

void DBAccessContainer::DestroyInstance() {
  Project::Tools::ScopedLock guard(m_mutex);
  // The exchange clears the pointer before deletion, and a repeated call deletes null, which does
  // nothing. Pointers obtained earlier from GetInstance dangle afterwards.
  delete g_DBAccessContainer.exchange(nullptr, std::memory_order_acq_rel);
}

bool DBAccessContainer::InsertWarningRecord(const SystemTime& time, const std::wstring& text) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // No column list is given, so the table must have exactly two columns, time first.
  return Execute("insert into " + QualifiedTable(kWarningRecord) + " values('" + SystemTimeToText(time) + "', " +
                 Quoted(*this, text) + ")");
}

bool DBAccessContainer::InsertWarningRecord(int32_t code) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // The code is written as a bare number: 17 ends the statement with ",17)".
  return Execute("insert into " + QualifiedTable(kWarningRecord) + " values('" +
                 SystemTimeToText(platform::time::LocalNow()) + "'," + std::to_string(code) + ")");
}

bool DBAccessContainer::InsertOperationRecord(const SystemTime& time, const std::wstring& remark,
                                              const std::wstring& user) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  // The columns are named: later schema versions append columns to the table.
  return Execute("insert into " + QualifiedTable(kOperationRecord) + " (RecordTime, user, OptRemark) values('" +
                 SystemTimeToText(time) + "'," + Quoted(*this, user) + "," + Quoted(*this, remark) + ")");
}

bool DBAccessContainer::ReadAllOperationRecord(std::vector<COperationRecord>& records,
                                               const platform::time::OleDateTime& from,
                                               const platform::time::OleDateTime& to) {
  Project::Tools::ScopedLock guard(m_lock);
  // Cleared before the query, so a failed read leaves an empty list rather than old records.
  records.clear();
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + QualifiedTable(kOperationRecord) + " where recordtime >= '" + TimeText(from) +
                 "' and recordtime <= '" + TimeText(to) + "'",
             rows)) {
    return false;
  }
  while (rows.Next()) {
    // Positions 0 to 2 are the time, user and remark; columns appended later don't shift them. A
    // row with NULL in one of these is skipped.
    if (rows.IsNull(0) || rows.IsNull(1) || rows.IsNull(2)) continue;
    // The record takes the remark before the user, hence the order 0, 2, 1.
    records.push_back({rows.WideText(0), rows.WideText(2), rows.WideText(1)});
  }
  return true;
}

bool DBAccessContainer::ReadWarningRecord(std::vector<CWarningRecord>& records, const platform::time::OleDateTime& from,
                                          const platform::time::OleDateTime& to) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  // Both bounds are exclusive: a record at 09:00:00 is returned neither for 08:00:00 to 09:00:00
  // nor for 09:00:00 to 10:00:00.
  if (!Query("select recordtime, warninginfo from " + QualifiedTable(kWarningRecord) + " where recordtime > '" +
                 TimeText(from) + "' and recordtime < '" + TimeText(to) + "'",
             rows)) {
    return false;
  }
  while (rows.Next()) {
    if (rows.IsNull(0) || rows.IsNull(1)) continue;
    records.push_back({rows.WideText(0), rows.WideText(1)});
  }
  return true;
}

std::vector<std::wstring> DBAccessContainer::ReadWarningConfigList() {
  Project::Tools::ScopedLock guard(m_lock);
  std::vector<std::wstring> names;
  CQueryResult rows;
  // A failed query and a table without usable names both give an empty list.
  if (!Query("select * from " + QualifiedTable(kWarningConfigList), rows)) return names;
  while (rows.Next()) {
    std::wstring name = rows.WideText(1);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool DBAccessContainer::ReadAllUsers(std::vector<std::wstring>& users) {
  Project::Tools::ScopedLock guard(m_lock);
  users.clear();
  CQueryResult rows;
  if (!Query(std::string("select username from ") + kUsersTable, rows)) return false;
  while (rows.Next()) users.push_back(rows.WideText(0));
  return true;
}

bool DBAccessContainer::ReadUserInfo(const std::wstring& userName, tag_ZaftUserInfo& info) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  if (!Query(std::string("select readright, writeright, modelright, simulateright, lastlogintime from ") + kUsersTable +
                 " where username = " + Quoted(*this, userName),
             rows)) {
    return false;
  }
  // If several rows match, the last one read wins.
  while (rows.Next()) {
    info.userName = userName;
    info.readright = rows.Int(0);
    info.writeright = rows.Int(1);
    info.modelright = rows.Int(2);
    info.simulateright = rows.Int(3);
    info.lastlogintime = rows.WideText(4);
  }
  return true;
}

bool DBAccessContainer::ReadALLUserInfo(std::vector<std::unique_ptr<tag_ZaftUserInfo>>& users) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  if (!Query(std::string("select * from ") + kUsersTable, rows)) return false;
  while (rows.Next()) {
    auto info = std::make_unique<tag_ZaftUserInfo>();
    info->userName = rows.WideText(0);
    // With "select *" the values are found by table position, so the rights start at 2 here but at
    // 0 in ReadUserInfo. Column 1 is not copied.
    info->readright = rows.Int(2);
    info->writeright = rows.Int(3);
    info->modelright = rows.Int(4);
    info->simulateright = rows.Int(5);
    info->lastlogintime = rows.WideText(6);
    users.push_back(std::move(info));
  }
  return true;
}

bool DBAccessContainer::ValidateUser(const std::wstring& userName, const std::wstring& password) {
  Project::Tools::ScopedLock guard(m_lock);
  CQueryResult rows;
  // The password is compared as bytes: the column's collation would ignore letter case and
  // trailing blanks.
  if (!Query(std::string("select username from ") + kUsersTable + " where username = " + Quoted(*this, userName) +
                 " and binary userpwd = binary " + Quoted(*this, password),
             rows)) {
    return false;
  }
  // Query has stored the whole result set, so the count is valid without calling Next. False means
  // either no match or a failed query.
  return rows.RowCount() > 0;
}

bool DBAccessContainer::DeleteUser(const std::wstring& userName) {
  Project::Tools::ScopedLock guard(m_lock);
  // Deleting an unknown name still returns true, since only a failed statement gives false.
  return Execute(std::string("delete from ") + kUsersTable + " where username = " + Quoted(*this, userName));
}

// Takes no lock. To pair the text with a particular failure, hold GetStatementLock across both
// calls; otherwise another thread's statement may replace the error first. A null context counts
// as empty.
std::string DBAccessContainer::LogDBError(const char* context) {
  return GetLastError() + " while " + (context ? context : "");
}

std::string DBAccessContainer::LogDBError(const std::string& context) { return LogDBError(context.c_str()); }
