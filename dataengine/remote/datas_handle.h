#pragma once
// The record texts of the upper-machine link: fields ended by "|", integer pairs "a,b;" and
// records cut at a record separator into key and value fields. Texts are narrow, in the system
// code page. Parsing never fails: a key that is not a number reads as 0, a record without the
// field separator is skipped.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/tools/tools_function.h"

class CDatasHandle {
 public:
  // Longest value text of FormatIntTextPairs, in code page bytes.
  static constexpr std::size_t kMaxValueBytes = 259;

  CDatasHandle() = default;
  virtual ~CDatasHandle() = default;
  CDatasHandle(const CDatasHandle&) = delete;
  CDatasHandle& operator=(const CDatasHandle&) = delete;

  // out := text followed by "|".
  virtual void AppendField(std::string& out, const std::string& text);
  // out := the prefix, then "a,b;" for each pair in list order.
  virtual void FormatIntPairs(std::string& out, const std::vector<std::pair<int, int>>& pairs);
  // out := the prefix, then "a,text;" for each pair, the text in the code page cut to
  // kMaxValueBytes (never inside a character).
  virtual void FormatIntTextPairs(std::string& out, const std::vector<std::pair<int, std::wstring>>& pairs);
  // Records end with the record separator (a text without one gives nothing); each record's first
  // field is the key and its second field the value. A later record with the same key wins.
  virtual std::map<int, std::wstring> ParseCommandList(const std::string& text, const std::string& recordSeparator,
                                                       const std::string& fieldSeparator);
  // As ParseCommandList; the value "1" reads true, "0" false, and a record with any other value is
  // skipped.
  virtual std::map<int, bool> ParseResultList(const std::string& text, const std::string& recordSeparator,
                                              const std::string& fieldSeparator);

  void SetPrefix(const std::string& prefix) { m_prefix = prefix; }
  const std::string& GetPrefix() const { return m_prefix; }

 private:
  // The complete records of text as (key, second field) pairs.
  static std::vector<std::pair<int, std::string>> SplitRecords(const std::string& text,
                                                               const std::string& recordSeparator,
                                                               const std::string& fieldSeparator);

  std::string m_prefix;
  CToolsFunction m_tools;
};
