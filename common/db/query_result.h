#pragma once
// The stored result set of one statement, freed with the object. Move-only. Column texts are read
// by position from the current row; a NULL column reads as the empty text.
#include <cstdint>
#include <string>
#include <string_view>

struct st_mysql_res;

class CQueryResult {
 public:
  CQueryResult() = default;
  explicit CQueryResult(st_mysql_res* result) { Reset(result); }
  ~CQueryResult() { Reset(); }
  CQueryResult(CQueryResult&& other) noexcept;
  CQueryResult& operator=(CQueryResult&& other) noexcept;
  CQueryResult(const CQueryResult&) = delete;
  CQueryResult& operator=(const CQueryResult&) = delete;

  // Frees the held result set and takes result (nullptr: holds nothing).
  void Reset(st_mysql_res* result = nullptr);
  bool Valid() const { return m_result != nullptr; }
  uint64_t RowCount() const;
  unsigned ColumnCount() const { return m_columns; }

  // Moves to the next row; false after the last one (and when nothing is held).
  bool Next();
  // True for a NULL column, a column out of range, and before the first Next().
  bool IsNull(unsigned column) const;
  // The column's bytes ("" for NULL).
  std::string Text(unsigned column) const;
  // The column's bytes without a copy, valid until the next Next() ("" for NULL).
  std::string_view View(unsigned column) const;
  // The column read as UTF-8 ("" for NULL).
  std::wstring WideText(unsigned column) const;
  // The column's leading decimal number (0 for NULL or no number).
  int Int(unsigned column) const;

 private:
  st_mysql_res* m_result = nullptr;
  char** m_row = nullptr;
  unsigned long* m_lengths = nullptr;
  unsigned m_columns = 0;
};
