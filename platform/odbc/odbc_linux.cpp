/*
 * Runs parameterised SQL through the ODBC driver manager and turns each fetched cell into wide
 * text or NULL. Open connects and then probes the driver once, and that result decides whether
 * QueryEach fetches cells as UTF-8 bytes or as UTF-16 units. Both ways share one loop that
 * collects a long cell part by part. Query is QueryEach with a callback that stores copies. The
 * environment handle outlives a single connection and is freed with the object, while the
 * connection handle is replaced by each Open and each statement handle lives for one call.
 */
#include "platform/odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <string_view>

#include "platform/text/text.h"

namespace platform::odbc {
namespace {

// wchar_t holds a whole code point on Linux, while the driver manager takes 16-bit units, so code
// points from 0x10000 up become two. For 0x1F600 the remainder is 0xF600, which gives 0xD83D and
// 0xDE00.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  for (wchar_t c : text) {
    auto code = static_cast<char32_t>(c);
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

// The reverse of ToUtf16: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high
// surrogate in the last place has no partner to read and is passed on as it stands.
std::wstring FromUtf16(const char16_t* text, std::size_t count) {
  std::wstring out;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

// Joins the handle's records, numbered from 1, as "state: message; state: message". Call it before
// the handle is freed or used for another ODBC call, because either discards the records.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  SQLCHAR state[6] = {};
  SQLCHAR message[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1; SQLGetDiagRecA(type, handle, i, state, &native, message, sizeof(message), &length) ==
                          SQL_SUCCESS;
       ++i) {
    if (!out.empty()) out += "; ";
    out += std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(message);
  }
  return out;
}

// SQL_SUCCESS_WITH_INFO counts as success; ReadParts relies on this, as a cell that was cut to the
// buffer is reported that way.
bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// Frees the statement on every return path, which also ends its cursor and its parameter bindings.
struct StatementGuard {
  SQLHSTMT stmt;
  ~StatementGuard() { SQLFreeHandle(SQL_HANDLE_STMT, stmt); }
};

// Reads a cell's parts into buffer, handing each part's bytes to take; a part that did not fit
// fills the buffer but its terminating zero. False for NULL. A failed read ends the cell.
template <typename Char, typename Take>
bool ReadParts(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type, Char* buffer, std::size_t capacity, Take take) {
  for (bool first = true;; first = false) {
    SQLLEN indicator = 0;
    const SQLRETURN r = SQLGetData(stmt, column, type, buffer, static_cast<SQLLEN>(capacity * sizeof(Char)), &indicator);
    if (r == SQL_NO_DATA || !Ok(r)) return true;
    if (indicator == SQL_NULL_DATA) return false;
    // The indicator is the byte length still to come before this call, not the length delivered,
    // so it is capped at the buffer less its terminator. With 4096 bytes, a 5000-byte cell gives
    // 4095 (indicator 5000), then 905 (indicator 905). SQL_NO_TOTAL means the driver does not know
    // the length, and the buffer is taken as full.
    std::size_t got = capacity - 1;
    if (indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) / sizeof(Char) < got) {
      got = static_cast<std::size_t>(indicator) / sizeof(Char);
    }
    take(buffer, got, first, r == SQL_SUCCESS);
    if (r == SQL_SUCCESS) return true;
  }
}

// A cell read as UTF-8 text. A cell in one part is decoded straight from the buffer; a longer one
// is gathered in longCell first, so a character split between parts is decoded whole.
void ReadNarrowCell(SQLHSTMT stmt, SQLUSMALLINT column, Cell& cell, std::string& longCell) {
  char buffer[4096];
  // The string of the previous row is reused when there is one; after a NULL a new one has to be
  // made.
  if (!cell) cell.emplace();
  cell->clear();
  bool gathered = false;
  const bool notNull = ReadParts(stmt, column, SQL_C_CHAR, buffer, sizeof(buffer),
                                 [&](const char* part, std::size_t size, bool first, bool last) {
                                   if (first && last) {
                                     platform::text::Utf8ToWideInto(std::string_view(part, size), *cell);
                                     return;
                                   }
                                   if (first) longCell.clear();
                                   longCell.append(part, size);
                                   gathered = true;
                                 });
  if (!notNull) {
    cell.reset();
  } else if (gathered) {
    platform::text::Utf8ToWideInto(longCell, *cell);
  }
}

// A cell read as UTF-16 text.
void ReadWideCell(SQLHSTMT stmt, SQLUSMALLINT column, Cell& cell) {
  char16_t buffer[2048];
  std::u16string text;
  // Units of all parts are joined before decoding, so a surrogate pair split between two parts
  // stays whole.
  const bool notNull = ReadParts(stmt, column, SQL_C_WCHAR, buffer, sizeof(buffer) / sizeof(char16_t),
                                 [&](const char16_t* part, std::size_t size, bool, bool) { text.append(part, size); });
  if (notNull) {
    cell = FromUtf16(text.data(), text.size());
  } else {
    cell.reset();
  }
}

}  // namespace

// For example, "a;b}c" becomes "{a;b}}c}", while "abc" and the empty text are returned as they
// are.
std::string BraceValue(const std::string& value) {
  // Plain values go as they are (some drivers take no braces); any character that could end the
  // value or start another attribute puts it in braces.
  const bool plain = value.find_first_of(";{}=") == std::string::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Close comes first because an environment cannot be freed while a connection handle still belongs
// to it.
Connection::~Connection() {
  Close();
  if (m_env) SQLFreeHandle(SQL_HANDLE_ENV, m_env);
}

bool Connection::Open(const std::string& connectionString, int loginTimeoutMs) {
  Close();
  if (!m_env) {
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env))) {
      m_env = nullptr;
      m_lastError = "no ODBC environment";
      return false;
    }
    // The version has to be set before a connection handle can be allocated from the environment.
    SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc))) {
    m_dbc = nullptr;
    m_lastError = "no ODBC connection handle";
    return false;
  }
  // ODBC counts in whole seconds, so the time is rounded up: 1500 ms gives 2 and 1 ms gives 1.
  // Rounding down would turn short times into 0, which means no limit.
  const SQLULEN seconds = static_cast<SQLULEN>((loginTimeoutMs + 999) / 1000);
  SQLSetConnectAttr(m_dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  std::string text = connectionString;
  const SQLRETURN r = SQLDriverConnectA(m_dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                        static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // Scrub the copy that held the password.
  std::fill(text.begin(), text.end(), '\0');
  if (!Ok(r)) {
    // The diagnostics belong to the handle, so they are read before it is freed. Clearing m_dbc
    // then keeps a later Close from freeing it again.
    m_lastError = Diagnostics(SQL_HANDLE_DBC, m_dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    m_dbc = nullptr;
    return false;
  }
  m_open = true;
  // Asked anew for each connection, since the answer depends on the driver and on the connection's
  // settings.
  m_narrow = NarrowTextIsUtf8();
  return true;
}

// The attribute gives the driver's last known state without a round trip to the server, so a lost
// link may show only after a statement has failed. A driver that cannot answer counts as alive.
bool Connection::IsOpen() {
  if (!m_open || !m_dbc) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (Ok(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) return false;
  return true;
}

// May be called at any time and repeatedly. A connected handle must be disconnected before it can
// be freed; the environment is kept for the next Open.
void Connection::Close() {
  m_narrow = false;
  if (m_dbc) {
    if (m_open) SQLDisconnect(m_dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
  }
  m_dbc = nullptr;
  m_open = false;
}

bool Connection::Query(const std::string& sql, const std::vector<std::wstring>& parameters, std::vector<Row>& rows,
                       int queryTimeoutMs) {
  rows.clear();
  // The row is copied, not moved, because QueryEach fills the same object again for the next row.
  return QueryEach(sql, parameters, [&rows](Row& row) { rows.push_back(row); }, queryTimeoutMs);
}

bool Connection::QueryEach(const std::string& sql, const std::vector<std::wstring>& parameters,
                           const std::function<void(Row&)>& onRow, int queryTimeoutMs) {
  if (!m_open || !m_dbc) return false;
  SQLHSTMT stmt = nullptr;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt))) return false;
  StatementGuard guard{stmt};
  if (queryTimeoutMs > 0) {
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>((queryTimeoutMs + 999) / 1000)), 0);
  }
  // Values go as UTF-8 text; every driver here converts it for its column.
  std::vector<std::string> values;
  std::vector<SQLLEN> lengths(parameters.size());
  // The driver keeps pointers into values and lengths until the statement runs, so neither may
  // reallocate after the first bind. A short string stores its text inside the object, and moving
  // it would leave the bound pointer dangling.
  values.reserve(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    values.push_back(platform::text::WideToUtf8(parameters[i]));
    lengths[i] = static_cast<SQLLEN>(values[i].size());
    // An empty text is bound with column size 1, as some drivers refuse 0; its real length 0 still
    // goes through the length argument.
    if (!Ok(SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             values[i].empty() ? 1 : values[i].size(), 0, values[i].data(), lengths[i], &lengths[i]))) {
      m_lastError = Diagnostics(SQL_HANDLE_STMT, stmt);
      return false;
    }
  }
  // The statement goes out as UTF-16, so non-ASCII literals do not depend on the driver's narrow
  // encoding.
  std::u16string wideSql = ToUtf16(platform::text::Utf8ToWide(sql));
  if (!Ok(SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(wideSql.data()), static_cast<SQLINTEGER>(wideSql.size())))) {
    m_lastError = Diagnostics(SQL_HANDLE_STMT, stmt);
    return false;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt, &columns);
  // A statement without a result set, such as an UPDATE, has already run when this returns false.
  if (columns <= 0) return false;
  // Fixed for the whole statement: SetWideCellsOnly called from onRow takes effect with the next
  // query.
  const bool narrow = NarrowCells();
  Row row(static_cast<std::size_t>(columns));
  std::string longCell;
  while (Ok(SQLFetch(stmt))) {
    // Columns are read from left to right, the order that many drivers require of SQLGetData.
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      Cell& cell = row[static_cast<std::size_t>(c - 1)];
      if (narrow) {
        ReadNarrowCell(stmt, static_cast<SQLUSMALLINT>(c), cell, longCell);
      } else {
        ReadWideCell(stmt, static_cast<SQLUSMALLINT>(c), cell);
      }
    }
    // onRow may change or move out the texts, but must leave the row with its number of cells,
    // because the next pass indexes them.
    onRow(row);
  }
  return true;
}

// Sends three characters as bound wide text and reads them back narrow. UTF-8 gives exactly 2 + 3
// + 3 = 8 bytes; another code page gives different bytes or substitutes. A failure at any step
// means false, and cells are then read wide, so Open still succeeds with a driver that cannot run
// the probe.
bool Connection::NarrowTextIsUtf8() {
  SQLHSTMT stmt = nullptr;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt))) return false;
  StatementGuard guard{stmt};
  // Latin, Chinese: "\u00e9\u4e2d\u6587".
  char16_t probe[] = u"\u00e9\u4e2d\u6587";
  const std::string expected = "\xc3\xa9\xe4\xb8\xad\xe6\x96\x87";
  SQLLEN probeLength = 3 * sizeof(char16_t);
  if (!Ok(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 3, 0, probe, probeLength,
                           &probeLength))) {
    return false;
  }
  char16_t select[] = u"SELECT ?";
  if (!Ok(SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(select), SQL_NTS)) || !Ok(SQLFetch(stmt))) return false;
  char got[64] = {};
  SQLLEN indicator = 0;
  // Plain SQL_SUCCESS is required here, not Ok, so a result cut short or returned with a
  // conversion warning does not pass.
  if (SQLGetData(stmt, 1, SQL_C_CHAR, got, sizeof(got), &indicator) != SQL_SUCCESS) return false;
  return indicator == static_cast<SQLLEN>(expected.size()) && expected == std::string(got, expected.size());
}

}  // namespace platform::odbc
