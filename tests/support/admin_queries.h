#pragma once
// Statements and queries of a test fixture's administrator session, with a test failure (the
// statement and the server's error) when the server refuses one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/database_session.h"
#include "common/db/query_result.h"

namespace dbtest {

inline void Execute(CDatabaseSeesion& admin, const std::string& sql) {
  EXPECT_TRUE(admin.Execute(sql)) << sql << ": " << admin.GetLastError();
}

// Every row of the query, columns as text, nullText for NULL.
inline std::vector<std::vector<std::string>> QueryRows(CDatabaseSeesion& admin, const std::string& sql,
                                                       const char* nullText = "<NULL>") {
  std::vector<std::vector<std::string>> out;
  CQueryResult rows;
  EXPECT_TRUE(admin.Query(sql, rows)) << sql << ": " << admin.GetLastError();
  while (rows.Next()) {
    std::vector<std::string> row;
    for (unsigned i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.IsNull(i) ? nullText : rows.Text(i));
    out.push_back(row);
  }
  return out;
}

// The first column of the query's first row; the empty text when there is none.
inline std::string QueryValue(CDatabaseSeesion& admin, const std::string& sql) {
  const std::vector<std::vector<std::string>> rows = QueryRows(admin, sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

}  // namespace dbtest
