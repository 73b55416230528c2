/*
 * Owns one MySQL result set and reads it row by row. Next sets m_row and m_lengths together, and
 * the column readers go through IsNull first, so a missing row or column gives an empty text
 * instead of a bad access.
 */
#include "common/db/query_result.h"

#include <mysql.h>

#include <utility>

#include "platform/text/text.h"

// The source is left empty, so its destructor does not free the same result again.
CQueryResult::CQueryResult(CQueryResult&& other) noexcept
    : m_result(std::exchange(other.m_result, nullptr)),
      m_row(std::exchange(other.m_row, nullptr)),
      m_lengths(std::exchange(other.m_lengths, nullptr)),
      m_columns(std::exchange(other.m_columns, 0u)) {}

CQueryResult& CQueryResult::operator=(CQueryResult&& other) noexcept {
  // Without this test a self-move would free the result it is about to keep.
  if (this != &other) {
    Reset();
    m_result = std::exchange(other.m_result, nullptr);
    m_row = std::exchange(other.m_row, nullptr);
    m_lengths = std::exchange(other.m_lengths, nullptr);
    m_columns = std::exchange(other.m_columns, 0u);
  }
  return *this;
}

void CQueryResult::Reset(st_mysql_res* result) {
  if (m_result) mysql_free_result(m_result);
  m_result = result;
  m_row = nullptr;
  m_lengths = nullptr;
  m_columns = result ? mysql_num_fields(result) : 0;
}

uint64_t CQueryResult::RowCount() const { return m_result ? mysql_num_rows(m_result) : 0; }

bool CQueryResult::Next() {
  if (!m_result) return false;
  m_row = mysql_fetch_row(m_result);
  // The lengths belong to the row just fetched, so they are read again after each fetch.
  m_lengths = m_row ? mysql_fetch_lengths(m_result) : nullptr;
  return m_row != nullptr;
}

bool CQueryResult::IsNull(unsigned column) const { return !m_row || column >= m_columns || m_row[column] == nullptr; }

std::string CQueryResult::Text(unsigned column) const {
  if (IsNull(column)) return {};
  // Lengths keep texts with zero bytes whole.
  return m_lengths ? std::string(m_row[column], m_lengths[column]) : std::string(m_row[column]);
}

std::string_view CQueryResult::View(unsigned column) const {
  if (IsNull(column)) return {};
  // The bytes belong to the result set, so Reset ends the view too.
  return m_lengths ? std::string_view(m_row[column], m_lengths[column]) : std::string_view(m_row[column]);
}

std::wstring CQueryResult::WideText(unsigned column) const { return platform::text::Utf8ToWide(Text(column)); }

int CQueryResult::Int(unsigned column) const { return platform::text::NarrowToInt(Text(column)); }
