// The common object's strategy store (sys_logic), file storage, schema version and process status.
#include <filesystem>
#include <system_error>

#include "logicengine/dataaccess/common_db_access.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic::Zaftdatalink {

namespace {

// filestorage: the file's bytes are the tenth column.
constexpr unsigned kColumnFileBlob = 9;
// core_status ids start above this when the table cannot be counted.
constexpr int kFallbackMaxId = 10;
constexpr double kNoVersion = -1.0;

}  // namespace

bool CCommonDBAccess::UpdateSysLogic(const std::wstring& name, const std::wstring& author, const std::wstring& version,
                                     const std::wstring& description, const std::wstring& inputDescription,
                                     const std::wstring& outputDescription) {
  Project::Tools::ScopedLock guard(m_objectLock);
  const std::string n = Escaped(name);
  const std::string table = DatabasePrefix() + "sys_logic";
  // Delete and insert together, so that a refused insert leaves the strategy's old row in place.
  if (!Execute("start transaction;")) return false;
  Execute("delete from " + table + " " + "where name = '" + n + "'");
  const bool inserted = Execute(
      "insert into  " + table + "(name,author,version,group_name,order_index,description,param_input, param_output)" +
      " values " + "('" + n + "','" + Escaped(author) + "', '" + Escaped(version) + "', '" + "" + "', '" + "0" +
      "', '" + Escaped(description) + "', '" + Escaped(inputDescription) + "', '" + Escaped(outputDescription) + "')");
  if (!inserted) {
    LogLastError("insert sys_logic err");
    Execute("rollback;");
    return false;
  }
  return Execute("commit;");
}

bool CCommonDBAccess::ReadFileStorage(const std::wstring& fileId, const std::wstring& path) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + DatabasePrefix() + "filestorage" + " where fileid = '" + Escaped(fileId) + "';",
             rows) ||
      !rows.Next()) {
    return false;
  }
  const std::string bytes = rows.Text(kColumnFileBlob);
  const std::string target = platform::text::WideToUtf8(path);
  std::error_code error;
  if (bytes.empty() && std::filesystem::exists(std::filesystem::symlink_status(target, error))) return true;
  // Written beside and renamed over the target: a half-written library is never loaded. The mode
  // is fixed whatever the umask, as the strategy host refuses libraries that everyone may write.
  constexpr int kLibraryFileMode = 0644;
  return platform::files::WriteWholeFile(target, bytes, kLibraryFileMode);
}

bool CCommonDBAccess::DeleteFileStorage(const std::wstring& fileId) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  return Execute("delete from " + DatabasePrefix() + "filestorage" + " where fileid = '" + Escaped(fileId) + "';");
}

double CCommonDBAccess::ReadZaftVersion() {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query(std::string("SELECT incocontent FROM ") + "zaftinfo" + " where infoname = 'version'", rows) ||
      !rows.Next()) {
    return kNoVersion;
  }
  return platform::text::WideToDouble(rows.WideText(0));
}

bool CCommonDBAccess::UpdateCoreStatus(const std::string& processName) {
  Project::Tools::ScopedLock guard(m_objectLock);
  SetNamesUtf8();
  const std::string now = TimeText(platform::time::LocalNow());
  const std::string name = Escaped(processName);
  CQueryResult rows;
  if (Query(std::string("SELECT id,timeFrom, timeTo FROM ") + "core_status" + " where process = '" + name +
                "' order by id DESC",
            rows) &&
      rows.Next()) {
    const int id = rows.Int(0);
    rows.Reset();
    return Execute("update  " + DatabasePrefix() + "core_status set timeTo = '" + now + "'" +
                   " where id = " + std::to_string(id) + " and process = '" + name + "'");
  }
  int maxId = kFallbackMaxId;
  if (Query(std::string("SELECT max(id) FROM ") + "core_status", rows) && rows.Next()) maxId = rows.Int(0);
  rows.Reset();
  return Execute("insert into  " + DatabasePrefix() + "core_status(id, timeFrom, timeTo, process, status)" +
                 " values(" + std::to_string(maxId + 1) + ", '" + now + "', '" + now + "','" + name + "',1)");
}

}  // namespace qorlogic::Zaftdatalink
