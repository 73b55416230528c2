#pragma once
// What the MySQL and SQL Server point sources share: the point parameters that name a table and a
// cell, the four read modes, gathering of tables and lookup groups, the read statements of one read
// cycle and of column discovery, the caches, the copy step and the value set.
//
// Read modes (param9): 0 (and any value other than 1, 2, 3) name/value table, 1 wide table, 2 batch
// table, 3 cross-table lookup. Table and column names from the points must be dot-separated plain
// identifiers and go into statements quoted; values are escaped or bound by the statement runner.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/point/data_point_entry.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

// One lookup group of mode-3 points.
struct _MysqlCrossTableUnit {
  std::wstring table;        // param7
  std::wstring orderColumn;  // param10
  std::wstring keyColumn;    // param2 before "/"
  int32_t columnCount = 0;   // columns found by discovery
  int32_t groupNumber = 0;   // param2 after "/"
  std::vector<std::wstring> keys;  // param1 before "#", distinct, first appearance first
};

enum class SqlDialect { MySql, MsSql, Sqlite };

// True when name is one or more "."-separated parts, each non-empty and made of letters (non-ASCII
// too), digits, "_" and "$".
bool IsPlainDbIdentifier(const std::wstring& name);
// The name as UTF-8 with each part quoted for the dialect (backticks, brackets or double quotes); false when it is
// not a plain identifier.
bool QuoteDbIdentifier(const std::wstring& name, SqlDialect dialect, std::string& out);

using DbCell = std::optional<std::wstring>;  // nullopt: NULL
using DbRow = std::vector<DbCell>;

// Runs statements for the read cycle. Literal turns a value into its place in the next statement:
// an escaped quoted text, or a placeholder whose value the runner binds at Run.
class IDbStatementRunner {
 public:
  virtual ~IDbStatementRunner() = default;
  virtual bool Connected() = 0;
  virtual std::string Literal(const std::wstring& value) = 0;
  // Runs the statement and reads all its rows; false (rows empty) when it failed or gave no result.
  virtual bool Run(const std::string& sql, std::vector<DbRow>& rows) = 0;
  // Runs the statement and hands each row to onRow, which may change it; the same row object may
  // come back with the next row's cells. False when it failed or gave no result.
  virtual bool RunEach(const std::string& sql, const std::function<void(DbRow&)>& onRow) {
    std::vector<DbRow> rows;
    if (!Run(sql, rows)) return false;
    for (DbRow& row : rows) onRow(row);
    return true;
  }
  // The pause after a statement's rows were read.
  virtual void Pause() {}
};

// Statement texts of both dialects.
class DbStatements {
 public:
  DbStatements(SqlDialect dialect, IDbStatementRunner& runner) : m_dialect(dialect), m_runner(runner) {}
  // Empty text when a name is not a plain identifier.
  std::string ColumnList(const std::wstring& table, const std::wstring& database);
  std::string SelectAll(const std::wstring& table);
  std::string NewestRow(const std::wstring& table, const std::wstring& orderColumn);
  std::string Batch(const std::wstring& table, const std::wstring& firstColumn, const std::wstring& key);
  std::string Lookup(const std::wstring& table, const std::wstring& keyColumn, const std::wstring& key,
                     const std::wstring& orderColumn);

 private:
  bool Quote(const std::wstring& name, std::string& out) const { return QuoteDbIdentifier(name, m_dialect, out); }
  SqlDialect m_dialect;
  IDbStatementRunner& m_runner;
};

int ReadModeOf(const DataPointEntry& point);

class CDbPointAddressing {
 public:
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

  CDbPointAddressing();
  virtual ~CDbPointAddressing() = default;
  CDbPointAddressing(const CDbPointAddressing&) = delete;
  CDbPointAddressing& operator=(const CDbPointAddressing&) = delete;

  void SetPointList(const std::vector<DataPointEntry>& points);
  void SetIndex(int index) { m_index = index; }
  int GetIndex() const { return m_index; }

  static int32_t IsExistInVec(const std::wstring& text, const std::vector<std::wstring>& list);
  static int32_t IsExistInVec(const std::wstring& table, const std::wstring& orderColumn, const std::wstring& key,
                              const std::vector<_MysqlCrossTableUnit>& groups);

  // The copy step: cached values into the points (nothing while the values are stale).
  void UpdatePoint();
  // Appends (name, value) per point (none while stale) and, with any point, the status point
  // "time_update_mysql<n>" with the read time.
  void GetValueSet(ValueSet& values);
  // The first point whose param1 equals text; false when none.
  bool FindEntry(const std::wstring& text, DataPointEntry& out);
  // The first IPv4 address of this host's name in dotted form; "0" when it cannot be resolved.
  static std::string GetHostIP();

  // Gathers the table lists and lookup groups from the points (once, at Init). A point whose table
  // or column names are not plain identifiers is not gathered; a console line names it.
  void Gather();
  // Column discovery; true when at least one statement gave a result.
  bool DiscoverColumns(IDbStatementRunner& runner, SqlDialect dialect);
  // One read cycle; true when at least one statement that counts gave a result.
  bool ReadCycle(IDbStatementRunner& runner, SqlDialect dialect);

  // Read-only views for tests and the sources.
  const std::vector<std::wstring>& Mode0Tables() const { return m_mode0Tables; }
  const std::vector<std::wstring>& Mode1Tables() const { return m_mode1Tables; }
  const std::vector<std::wstring>& Mode2Tables() const { return m_mode2Tables; }
  const std::vector<_MysqlCrossTableUnit>& Groups() const { return m_groups; }
  std::vector<DataPointEntry> GetPointList();
  std::map<std::wstring, std::wstring> NameMap();

 protected:
  // True while the copy step and the value set leave the values out (the MySQL source's rule).
  virtual bool ValuesStale() { return false; }

  std::vector<DataPointEntry> m_points;
  Project::Tools::Mutex m_pointLock;
  Project::Tools::Mutex m_connectionLock;  // the connection and the caches

  std::vector<std::wstring> m_mode1Tables;
  std::vector<std::wstring> m_mode0Tables;
  std::vector<std::wstring> m_mode2Tables;
  std::vector<_MysqlCrossTableUnit> m_groups;
  // Hashed: a read cycle stores every row of its name/value tables and the copy step looks every
  // point up.
  std::unordered_map<std::wstring, std::wstring> m_nameMap;
  std::map<std::wstring, std::map<std::wstring, std::wstring>> m_tableMap;
  std::map<std::wstring, std::wstring> m_firstColumn;
  std::map<std::wstring, std::map<int32_t, std::wstring>> m_crossMap;

  std::wstring m_sourceDatabase;
  // Stores a value of the name map (modes 0 and 1, and writes) under name.
  void StoreName(const std::wstring& name, const std::wstring& value) { FindOrAddName(name).second = value; }
  // The read time shown by the status point (each source says when it is stamped).
  void SetReadTime(const SystemTime& time);
  SystemTime ReadTime() const;

 private:
  using NameEntry = std::unordered_map<std::wstring, std::wstring>::value_type;
  NameEntry& FindOrAddName(const std::wstring& name);
  // Points every point at the cached text the copy step copies into it.
  void BindPoints();

  mutable std::mutex m_readTimeLock;
  SystemTime m_readTime;
  // The copy step's view of the caches: per point of m_points, its cached text (null: none yet).
  // Entries of the maps keep their place while their keys stay, so the view is built again only
  // when a cache gains or loses a key (m_cacheKeys counts those changes) or the points change.
  std::vector<const std::wstring*> m_pointSources;
  uint64_t m_cacheKeys = 1;
  uint64_t m_boundKeys = 0;  // m_cacheKeys when m_pointSources was built; 0: not built
  // Per name/value table, the name map entry of each row of its last read: a table that comes in
  // the same order again finds its entries without hashing.
  std::vector<std::vector<NameEntry*>> m_rowEntries;

 protected:
  int m_index = 0;
};
