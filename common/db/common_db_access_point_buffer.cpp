// point_value_buffer operations of CCommonDBAccess.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/common_db_access_sql.h"
#include "common/db/point_value_buffer_rows.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/text/text.h"

namespace Zaftdatalink {
namespace {

constexpr char kPointValueBuffer[] = "point_value_buffer";
// Names per delete statement, so that a large clean-up never builds one huge statement.
constexpr size_t kDeleteGroupSize = 500;
// Column positions of "select *".
constexpr unsigned kColTime = 0;
constexpr unsigned kColName = 1;
constexpr unsigned kColValue = 2;

// The round's statements stay below the server's max_allowed_packet by this much (the packet
// header and what the client adds), and below kMaxRoundStatementBytes whatever the server allows.
constexpr size_t kPacketSlack = 4096;
constexpr size_t kMaxRoundStatementBytes = 16 * 1024 * 1024;
// The packet limit assumed when the server does not say (the smallest default of the servers).
constexpr size_t kAssumedPacketBytes = 1024 * 1024;

std::atomic<size_t> g_statementBytesForTesting{0};

// The statement size the round may use on this connection.
size_t RoundStatementBudget(CDatabaseSeesion& session) {
  if (const size_t bytes = g_statementBytesForTesting.load()) return bytes;
  size_t packet = kAssumedPacketBytes;
  CQueryResult rows;
  if (session.Query("select @@max_allowed_packet", rows) && rows.Next()) {
    const std::string text = rows.Text(0);
    size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 2 * kPacketSlack) packet = value;
  }
  return std::min(packet, kMaxRoundStatementBytes) - kPacketSlack;
}

// The number with at least width digits, zero-padded in front (printf "%0*u").
void AppendPadded(std::string& out, unsigned value, size_t width) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  const auto length = static_cast<size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(static_cast<const char*>(digits), end);
}

// The text SystemTimeToText gives, appended.
void AppendTimeText(const SystemTime& t, std::string& out) {
  AppendPadded(out, t.wYear, 4);
  out += '-';
  AppendPadded(out, t.wMonth, 2);
  out += '-';
  AppendPadded(out, t.wDay, 2);
  out += ' ';
  AppendPadded(out, t.wHour, 2);
  out += ':';
  AppendPadded(out, t.wMinute, 2);
  out += ':';
  AppendPadded(out, t.wSecond, 2);
}

// A name's key under the column's comparison as far as it can be told here: ASCII letters of
// either case and trailing blanks (utf8_general_ci pads with spaces) make no difference.
uint64_t FoldedNameKey(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  constexpr uint64_t kFnvOffset = 14695981039346656037ull;
  constexpr uint64_t kFnvPrime = 1099511628211ull;
  uint64_t hash = kFnvOffset;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  }
  return hash;
}

// The folded keys of one statement's names (open addressing; a statement's keys are told apart
// from the previous statements' by a generation number, so nothing is cleared between them).
class CFoldedKeys {
 public:
  explicit CFoldedKeys(size_t capacity) {
    size_t size = 16;
    while (size < capacity * 2) size *= 2;
    m_keys.resize(size);
    m_generations.resize(size, 0);
  }
  void NextStatement() { ++m_generation; }
  // False when the key is already one of the statement's.
  bool Insert(uint64_t key) {
    const size_t mask = m_keys.size() - 1;
    for (size_t slot = static_cast<size_t>(key) & mask;; slot = (slot + 1) & mask) {
      if (m_generations[slot] != m_generation) {
        m_generations[slot] = m_generation;
        m_keys[slot] = key;
        return true;
      }
      if (m_keys[slot] == key) return false;
    }
  }

 private:
  std::vector<uint64_t> m_keys;
  std::vector<uint32_t> m_generations;
  uint32_t m_generation = 1;
};

}  // namespace

void SetPointValueBufferStatementBytesForTesting(size_t bytes) { g_statementBytesForTesting = bytes; }

PointValueBufferRowsResult UpdatePointValueBufferRows(CDatabaseSeesion& session,
                                                      const std::map<std::string, CRealTimeDataEntry>& entries,
                                                      const char* context,
                                                      const std::function<bool()>& stopRequested) {
  PointValueBufferRowsResult result;
  if (entries.empty()) return result;
  const std::string table = session.QualifiedTable(kPointValueBuffer);
  const size_t budget = RoundStatementBudget(session);
  // One statement: update <table> t join (select <name> as n, <value> as v, <time> as tm union all
  // values (...), (...)) s on t.pointname = s.n set t.pointvalue = s.v, t.time = s.tm (the first
  // row names the columns, the table value constructor carries the others). Two names that the
  // column's comparison takes as one never share a statement: a row matched twice by one UPDATE
  // would take either value, the statements in name order give it the later one.
  const std::string head = "update " + table + " t join (";
  const std::string tail = ") s on t.pointname = s.n set t.pointvalue = s.v, t.time = s.tm";
  std::string statement;
  statement.reserve(std::min(budget, entries.size() * 64 + head.size() + tail.size()));
  std::string value;
  std::string timeText;
  SystemTime lastTime{};
  bool haveTime = false;
  CFoldedKeys keys(entries.size());
  const auto appendQuoted = [&](std::string_view text) {
    statement += '\'';
    session.AppendEscaped(text, statement);
    statement += '\'';
  };
  // The row of an entry: <name>, <value>, <time> (first row with the column names).
  const auto appendRow = [&](const std::string& name, const CRealTimeDataEntry& entry, bool first) {
    appendQuoted(name);
    statement += first ? " as n, " : ", ";
    platform::text::WideToUtf8Into(entry.m_value, value);
    appendQuoted(value);
    statement += first ? " as v, '" : ", '";
    if (!haveTime || !(entry.m_time == lastTime)) {
      timeText.clear();
      AppendTimeText(entry.m_time, timeText);
      lastTime = entry.m_time;
      haveTime = true;
    }
    statement += timeText;
    statement += first ? "' as tm" : "'";
  };

  auto next = entries.begin();
  while (next != entries.end()) {
    if (stopRequested && stopRequested()) return result;
    statement = head;
    keys.NextStatement();
    size_t count = 0;
    auto end = next;
    for (; end != entries.end(); ++end) {
      if (!keys.Insert(FoldedNameKey(end->first))) break;
      const size_t before = statement.size();
      statement += count == 0 ? "select " : count == 1 ? " union all values (" : ",(";
      appendRow(end->first, end->second, count == 0);
      if (count > 0) statement += ')';
      if (count > 0 && statement.size() + tail.size() > budget) {
        statement.resize(before);
        break;
      }
      ++count;
    }
    statement += tail;
    if (session.Execute(statement)) {
      result.sent += count;
      next = end;
      continue;
    }
    const unsigned code = session.GetLastErrorNumber();
    session.LogError(context, session.GetLastError());
    result.allUpdated = false;
    if (sql::IsClientError(code)) {
      // The statement did not get through (the link was lost or timed out): the transaction is
      // gone, and the caller's commit says so.
      result.sent += count;
      next = end;
      continue;
    }
    // Refused by the server: the names again one per statement, so that one refused value does
    // not cost the others their update.
    for (bool first = true; next != end; ++next, first = false) {
      if (!first && stopRequested && stopRequested()) return result;
      const CRealTimeDataEntry& entry = next->second;
      statement = "update " + table + " set pointvalue = ";
      platform::text::WideToUtf8Into(entry.m_value, value);
      appendQuoted(value);
      statement += ", time = '";
      AppendTimeText(entry.m_time, statement);
      statement += "' where pointname = ";
      appendQuoted(next->first);
      ++result.sent;
      if (!session.Execute(statement)) session.LogError(context, session.GetLastError());
    }
  }
  return result;
}

bool CCommonDBAccess::InsertPointValueBuffer(const std::vector<CRealTimeDataEntry>& entries,
                                             const std::function<bool()>& stopRequested) {
  if (entries.empty()) return false;
  Project::Tools::ScopedLock guard(m_lock);
  sql::CTransaction transaction(*this);
  if (!transaction.Begin()) return false;
  const std::string head = "insert into " + QualifiedTable(kPointValueBuffer) + " (time, pointname, pointvalue) values ";
  std::string statement;
  std::string row;
  // One "(time, name, value)" group of an entry.
  auto group = [&](const CRealTimeDataEntry& entry) {
    row = "('" + SystemTimeToText(entry.m_time) + "', " + sql::Quoted(*this, entry.m_name) + ", " +
          sql::Quoted(*this, platform::text::WideToUtf8(entry.m_value)) + ")";
    return row;
  };
  bool stopped = false;
  for (size_t start = 0; start < entries.size();) {
    if (stopRequested && stopRequested()) {
      stopped = true;
      break;
    }
    statement = head;
    size_t end = start;
    while (end < entries.size() && end - start < sql::kInsertGroupRows && statement.size() < sql::kInsertGroupBytes) {
      if (end > start) statement += ", ";
      statement += group(entries[end]);
      ++end;
    }
    if (!Execute(statement)) {
      const unsigned code = GetLastErrorNumber();
      if (sql::IsClientError(code)) {
        // The statement did not get through (the link was lost or timed out): the transaction is gone,
        // and the commit below says so.
        LogError("insert point_value_buffer err", GetLastError());
      } else {
        // Refused by the server (a row it does not take): the rows go again one by one, so that a
        // failing row is logged and the others still go in.
        for (size_t i = start; i < end; ++i) {
          if (i > start && stopRequested && stopRequested()) {
            stopped = true;
            break;
          }
          sql::RunLogged(*this, head + group(entries[i]), "insert point_value_buffer err");
        }
      }
    }
    start = end;
    if (stopped) break;
  }
  const bool committed = transaction.Commit("commit point_value_buffer err");
  return committed && !stopped;
}

bool CCommonDBAccess::DeletePointValueBuffer(const std::vector<std::string>& names) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  const std::string prefix = "delete from " + QualifiedTable(kPointValueBuffer) + " where pointname in (";
  int group = 0;
  for (size_t start = 0; start < names.size(); start += kDeleteGroupSize) {
    ++group;
    platform::console::Write(platform::text::FormatW(L"Delete Batch Group %d \r\n", group));
    const size_t end = std::min(names.size(), start + kDeleteGroupSize);
    std::string statement = prefix;
    for (size_t i = start; i < end; ++i) {
      if (i > start) statement += ", ";
      statement += sql::Quoted(*this, names[i]);
    }
    statement += ")";
    if (!Execute(statement)) return false;
  }
  return true;
}

bool CCommonDBAccess::ReadPointValueBuffer(std::map<std::string, CRealTimeDataEntry>& values) {
  Project::Tools::ScopedLock guard(m_lock);
  SetNamesUtf8();
  CQueryResult rows;
  if (!Query("select * from " + QualifiedTable(kPointValueBuffer), rows)) return false;
  while (rows.Next()) {
    CRealTimeDataEntry entry;
    ParseDateTimeText(entry.m_time, rows.Text(kColTime));
    entry.m_name = rows.Text(kColName);
    entry.m_value = rows.WideText(kColValue);
    values[entry.m_name] = std::move(entry);
  }
  return true;
}

}  // namespace Zaftdatalink
