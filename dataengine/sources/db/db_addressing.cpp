#include "dataengine/sources/db/db_addressing.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

bool IsIdentifierChar(wchar_t c) {
  if (c == L'_' || c == L'$') return true;
  if (c >= L'0' && c <= L'9') return true;
  if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) return true;
  // Characters beyond ASCII (Chinese names among them), save blanks, general punctuation and the
  // byte-order mark.
  if (c <= 0x7F) return false;
  return !std::iswspace(static_cast<wint_t>(c)) && c != 0xA0 && c != 0x3000 && !(c >= 0x2000 && c <= 0x206F) &&
         c != 0xFEFF;
}

std::vector<std::wstring> SplitDots(const std::wstring& name) {
  std::vector<std::wstring> parts;
  SplitString(name, L'.', parts);
  return parts;
}

}  // namespace

bool IsPlainDbIdentifier(const std::wstring& name) {
  if (name.empty()) return false;
  for (const std::wstring& part : SplitDots(name)) {
    if (part.empty()) return false;
    for (wchar_t c : part) {
      if (!IsIdentifierChar(c)) return false;
    }
  }
  return true;
}

bool QuoteDbIdentifier(const std::wstring& name, SqlDialect dialect, std::string& out) {
  if (!IsPlainDbIdentifier(name)) return false;
  out.clear();
  bool first = true;
  for (const std::wstring& part : SplitDots(name)) {
    if (!first) out += '.';
    first = false;
    const std::string utf8 = platform::text::WideToUtf8(part);
    if (dialect == SqlDialect::MySql) {
      out += "`" + utf8 + "`";
    } else if (dialect == SqlDialect::MsSql) {
      out += "[" + utf8 + "]";
    } else {
      out += "\"" + utf8 + "\"";
    }
  }
  return true;
}

std::string DbStatements::ColumnList(const std::wstring& table, const std::wstring& database) {
  if (!IsPlainDbIdentifier(table)) return {};
  // A qualified name is looked up by its last part within the schema (or catalog) it names.
  std::vector<std::wstring> parts = SplitDots(table);
  const std::wstring name = parts.back();
  std::wstring owner = database;
  if (m_dialect == SqlDialect::MySql && parts.size() >= 2) owner = parts[parts.size() - 2];
  if (m_dialect == SqlDialect::MsSql && parts.size() == 3) owner = parts[0];
  const std::string ownerColumn = m_dialect == SqlDialect::MySql ? "c.TABLE_SCHEMA" : "c.TABLE_CATALOG";
  // One literal after the other: a runner that binds takes its values in the order of the calls.
  const std::string nameLiteral = m_runner.Literal(name);
  const std::string ownerLiteral = m_runner.Literal(owner);
  return "SELECT COLUMN_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_NAME = " + nameLiteral + " and " +
         ownerColumn + "=" + ownerLiteral + " ORDER BY c.ORDINAL_POSITION;";
}

std::string DbStatements::SelectAll(const std::wstring& table) {
  std::string t;
  if (!Quote(table, t)) return {};
  return "select * from " + t + ";";
}

std::string DbStatements::NewestRow(const std::wstring& table, const std::wstring& orderColumn) {
  std::string t, c;
  if (!Quote(table, t) || !Quote(orderColumn, c)) return {};
  if (m_dialect == SqlDialect::MsSql) return "SELECT TOP 1 * from " + t + " order by " + c + " desc;";
  return "SELECT * from " + t + " order by " + c + " desc limit 0,1;";
}

std::string DbStatements::Batch(const std::wstring& table, const std::wstring& firstColumn, const std::wstring& key) {
  std::string t, c;
  if (!Quote(table, t) || !Quote(firstColumn, c)) return {};
  return "select * from " + t + " where " + c + "=" + m_runner.Literal(key) + ";";
}

std::string DbStatements::Lookup(const std::wstring& table, const std::wstring& keyColumn, const std::wstring& key,
                                 const std::wstring& orderColumn) {
  std::string t, k, o;
  if (!Quote(table, t) || !Quote(keyColumn, k) || !Quote(orderColumn, o)) return {};
  if (m_dialect == SqlDialect::MsSql) {
    return "select TOP 1 * from " + t + " where " + k + " =" + m_runner.Literal(key) + " order by " + o + " desc;";
  }
  return "select * from " + t + " where " + k + " =" + m_runner.Literal(key) + " order by " + o + " desc limit 0,1;";
}

int ReadModeOf(const DataPointEntry& point) { return platform::text::WideToInt(point.param9); }

CDbPointAddressing::CDbPointAddressing() : m_readTime(platform::time::LocalNow()) {}

void CDbPointAddressing::SetReadTime(const SystemTime& time) {
  std::lock_guard<std::mutex> lock(m_readTimeLock);
  m_readTime = time;
}

SystemTime CDbPointAddressing::ReadTime() const {
  std::lock_guard<std::mutex> lock(m_readTimeLock);
  return m_readTime;
}

void CDbPointAddressing::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock lock(m_pointLock);
  m_points = points;
  m_boundKeys = 0;
}

CDbPointAddressing::NameEntry& CDbPointAddressing::FindOrAddName(const std::wstring& name) {
  auto found = m_nameMap.find(name);
  if (found == m_nameMap.end()) {
    found = m_nameMap.emplace(name, std::wstring()).first;
    ++m_cacheKeys;
  }
  return *found;
}

std::vector<DataPointEntry> CDbPointAddressing::GetPointList() {
  Project::Tools::ScopedLock lock(m_pointLock);
  return m_points;
}

std::map<std::wstring, std::wstring> CDbPointAddressing::NameMap() {
  Project::Tools::ScopedLock lock(m_connectionLock);
  return {m_nameMap.begin(), m_nameMap.end()};
}

int32_t CDbPointAddressing::IsExistInVec(const std::wstring& text, const std::vector<std::wstring>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(list.size());
}

int32_t CDbPointAddressing::IsExistInVec(const std::wstring& table, const std::wstring& orderColumn,
                                         const std::wstring& key, const std::vector<_MysqlCrossTableUnit>& groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const _MysqlCrossTableUnit& g = groups[i];
    if (g.table == table && g.orderColumn == orderColumn &&
        g.keyColumn + L"/" + std::to_wstring(g.groupNumber) == key) {
      return static_cast<int32_t>(i);
    }
  }
  return static_cast<int32_t>(groups.size());
}

void CDbPointAddressing::Gather() {
  std::vector<DataPointEntry> points = GetPointList();
  auto refuse = [&](const DataPointEntry& point, const std::wstring& what) {
    platform::console::Write(L"ERROR: DB point(" + point.name + L") " + what + L" is not a plain table or column name.\r\n");
  };
  for (const DataPointEntry& point : points) {
    const int mode = ReadModeOf(point);
    if (!IsPlainDbIdentifier(point.param7)) {
      refuse(point, L"table(" + point.param7 + L")");
      continue;
    }
    if (mode == 1) {
      if (!IsPlainDbIdentifier(point.param1)) {
        refuse(point, L"column(" + point.param1 + L")");
        continue;
      }
      if (IsExistInVec(point.param7, m_mode1Tables) == static_cast<int32_t>(m_mode1Tables.size())) {
        m_mode1Tables.push_back(point.param7);
      }
    } else if (mode == 2) {
      if (IsExistInVec(point.param7, m_mode2Tables) == static_cast<int32_t>(m_mode2Tables.size())) {
        m_mode2Tables.push_back(point.param7);
      }
    } else if (mode == 3) {
      std::vector<std::wstring> keyParts;
      SplitString(point.param2, L'/', keyParts);
      if (keyParts.size() != 2) continue;
      if (!IsPlainDbIdentifier(keyParts[0]) || !IsPlainDbIdentifier(point.param10)) {
        refuse(point, L"key or order column");
        continue;
      }
      const int32_t at = IsExistInVec(point.param7, point.param10, point.param2, m_groups);
      const bool isNew = at == static_cast<int32_t>(m_groups.size());
      _MysqlCrossTableUnit fresh;
      _MysqlCrossTableUnit& group = isNew ? fresh : m_groups[static_cast<std::size_t>(at)];
      if (isNew) {
        group.table = point.param7;
        group.orderColumn = point.param10;
        group.keyColumn = keyParts[0];
        group.groupNumber = platform::text::WideToInt(keyParts[1]);
      }
      std::vector<std::wstring> cell;
      SplitString(point.param1, L'#', cell);
      if (cell.size() == 2 && IsExistInVec(cell[0], group.keys) == static_cast<int32_t>(group.keys.size())) {
        group.keys.push_back(cell[0]);
      }
      if (isNew) m_groups.push_back(group);
    } else {
      if (IsExistInVec(point.param7, m_mode0Tables) == static_cast<int32_t>(m_mode0Tables.size())) {
        m_mode0Tables.push_back(point.param7);
      }
    }
  }
}

bool CDbPointAddressing::DiscoverColumns(IDbStatementRunner& runner, SqlDialect dialect) {
  Project::Tools::ScopedLock lock(m_connectionLock);
  DbStatements sql(dialect, runner);
  bool anyResult = false;
  std::vector<DbRow> rows;
  for (const std::wstring& table : m_mode2Tables) {
    if (!runner.Connected()) break;
    if (runner.Run(sql.ColumnList(table, m_sourceDatabase), rows)) {
      anyResult = true;
      if (!rows.empty() && !rows[0].empty() && rows[0][0]) m_firstColumn[table] = *rows[0][0];
      runner.Pause();
    }
  }
  for (_MysqlCrossTableUnit& group : m_groups) {
    if (!runner.Connected()) break;
    if (runner.Run(sql.ColumnList(group.table, m_sourceDatabase), rows)) {
      anyResult = true;
      group.columnCount = static_cast<int32_t>(rows.size());
      runner.Pause();
    }
  }
  return anyResult;
}

bool CDbPointAddressing::ReadCycle(IDbStatementRunner& runner, SqlDialect dialect) {
  Project::Tools::ScopedLock lock(m_connectionLock);
  DbStatements sql(dialect, runner);
  bool anyResult = false;
  std::vector<DbRow> rows;
  auto text = [](const DbRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::wstring(); };

  m_rowEntries.resize(m_mode0Tables.size());
  for (std::size_t t = 0; t < m_mode0Tables.size(); ++t) {
    if (!runner.Connected()) return anyResult;
    std::vector<NameEntry*>& entries = m_rowEntries[t];
    std::size_t at = 0;
    // Rows go into the map as they come; a name already known keeps its entry and takes the value.
    const bool ran = runner.RunEach(sql.SelectAll(m_mode0Tables[t]), [&](DbRow& row) {
      if (row.size() < 3) return;  // not a name/value row
      static const std::wstring kEmpty;
      const std::wstring& name = row[1] ? *row[1] : kEmpty;
      const std::wstring& value = row[2] ? *row[2] : kEmpty;
      NameEntry*& entry = at < entries.size() ? entries[at] : entries.emplace_back(nullptr);
      ++at;
      if (!entry || entry->first != name) entry = &FindOrAddName(name);
      entry->second = value;
    });
    if (!ran) continue;
    anyResult = true;
    runner.Pause();
  }
  for (const std::wstring& table : m_mode1Tables) {
    if (!runner.Connected()) return anyResult;
    if (!runner.Run(sql.ColumnList(table, m_sourceDatabase), rows)) continue;
    anyResult = true;
    runner.Pause();
    std::vector<std::wstring> columns;
    for (const DbRow& row : rows) columns.push_back(text(row, 0));
    if (columns.empty()) continue;
    if (!runner.Run(sql.NewestRow(table, columns[0]), rows) || rows.empty()) continue;
    const DbRow& row = rows[0];
    for (std::size_t j = 0; j < columns.size() && j < row.size(); ++j) StoreName(columns[j], text(row, j));
  }
  for (const std::wstring& table : m_mode2Tables) {
    auto first = m_firstColumn.find(table);
    if (first == m_firstColumn.end()) continue;
    if (!runner.Connected()) return anyResult;
    if (!runner.Run(sql.NewestRow(table, first->second), rows)) continue;
    anyResult = true;
    runner.Pause();
    const std::wstring key = rows.empty() ? std::wstring() : text(rows[0], 0);
    if (!runner.Run(sql.Batch(table, first->second, key), rows)) continue;
    std::map<std::wstring, std::wstring>& target = m_tableMap[table];
    for (const DbRow& row : rows) {
      if (row.size() < 3) continue;
      auto [entry, added] = target.try_emplace(text(row, 1));
      if (added) ++m_cacheKeys;
      entry->second = text(row, 2);
    }
    runner.Pause();
  }
  for (const _MysqlCrossTableUnit& group : m_groups) {
    for (const std::wstring& key : group.keys) {
      if (!runner.Connected()) return anyResult;
      if (!runner.Run(sql.Lookup(group.table, group.keyColumn, key, group.orderColumn), rows)) continue;
      anyResult = true;
      runner.Pause();
      if (rows.empty()) continue;
      // The key's cells become the row's counted non-NULL cells, updated in place.
      auto [entry, added] = m_crossMap.try_emplace(group.table + L"/" + key);
      if (added) ++m_cacheKeys;
      std::map<int32_t, std::wstring>& cells = entry->second;
      const DbRow& row = rows[0];
      const int32_t counted = std::min<int32_t>(group.columnCount, static_cast<int32_t>(row.size()));
      for (auto cell = cells.begin(); cell != cells.end();) {
        if (cell->first >= counted || !row[static_cast<std::size_t>(cell->first)]) {
          cell = cells.erase(cell);
          ++m_cacheKeys;
        } else {
          ++cell;
        }
      }
      for (int32_t i = 0; i < counted; ++i) {
        const DbCell& cell = row[static_cast<std::size_t>(i)];
        if (!cell) continue;
        auto [at, fresh] = cells.try_emplace(i);
        if (fresh) ++m_cacheKeys;
        at->second = *cell;
      }
    }
  }
  return anyResult;
}

void CDbPointAddressing::BindPoints() {
  m_pointSources.assign(m_points.size(), nullptr);
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    const DataPointEntry& point = m_points[i];
    const int mode = ReadModeOf(point);
    if (mode == 3) {
      std::vector<std::wstring> cell;
      SplitString(point.param1, L'#', cell);
      if (cell.size() != 2) continue;
      auto entry = m_crossMap.find(point.param7 + L"/" + cell[0]);
      if (entry == m_crossMap.end()) continue;
      auto at = entry->second.find(platform::text::WideToInt(cell[1]));
      if (at != entry->second.end()) m_pointSources[i] = &at->second;
    } else if (mode == 2) {
      auto table = m_tableMap.find(point.param7);
      if (table == m_tableMap.end()) continue;
      auto at = table->second.find(point.param1);
      if (at != table->second.end()) m_pointSources[i] = &at->second;
    } else {
      auto at = m_nameMap.find(point.param1);
      if (at != m_nameMap.end()) m_pointSources[i] = &at->second;
    }
  }
  m_boundKeys = m_cacheKeys;
}

void CDbPointAddressing::UpdatePoint() {
  Project::Tools::ScopedLock connection(m_connectionLock);
  if (ValuesStale()) return;
  Project::Tools::ScopedLock points(m_pointLock);
  if (m_boundKeys != m_cacheKeys) BindPoints();
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    const std::wstring* value = m_pointSources[i];
    // An unchanged text leaves the point as it is (its number comes from the text).
    if (value && m_points[i].valueText != *value) m_points[i].SetValueText(*value);
  }
}

void CDbPointAddressing::GetValueSet(ValueSet& values) {
  const bool stale = ValuesStale();
  Project::Tools::ScopedLock lock(m_pointLock);
  if (m_points.empty()) return;
  if (!stale) {
    for (const DataPointEntry& point : m_points) values.emplace_back(point.name, point.valueText);
  }
  values.emplace_back(L"time_update_mysql" + std::to_wstring(m_index), SystemTimeToWideText(ReadTime()));
}

bool CDbPointAddressing::FindEntry(const std::wstring& text, DataPointEntry& out) {
  Project::Tools::ScopedLock lock(m_pointLock);
  for (const DataPointEntry& point : m_points) {
    if (point.param1 == text) {
      out = point;
      return true;
    }
  }
  return false;
}

std::string CDbPointAddressing::GetHostIP() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "0";
  char dotted[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof(dotted));
  freeaddrinfo(found);
  return dotted;
}
