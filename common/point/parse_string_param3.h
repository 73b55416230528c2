#pragma once
// Process-wide store of the numbered texts that some OPC points carry in param3
// ("1:DB1;2:DB2"): filled when the point table loads, then asked which text a point holds under a
// number. Registrations are kept in order and never merged; the first registration of a name that
// holds a number answers for it. All operations are thread-safe.
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CParseStringParam3 {
 public:
  // The process-wide instance, created on first use.
  static CParseStringParam3& Instance();
  // Deletes the instance and its records; a later Instance() makes a new, empty one. No reference
  // obtained earlier may be used afterwards.
  static void DestoryInstance();

  CParseStringParam3() = default;
  CParseStringParam3(const CParseStringParam3& other);
  CParseStringParam3& operator=(const CParseStringParam3& other);
  ~CParseStringParam3() = default;

  // Splits text at ';' into "index:text" pieces (index read as a decimal number, 0 when it is
  // none; a later piece of the same index wins; text after a second ':' is dropped; pieces without
  // ':' are skipped) and appends one record under name, even when it holds no piece.
  void ParseParam3(const std::wstring& pointName, const std::wstring& text);
  // Text stored under index for pointName (exact, case-sensitive), searching the records in
  // registration order; empty when none holds the index.
  std::wstring GetText(const std::wstring& pointName, int index) const;

 private:
  struct Record {
    std::wstring pointName;
    std::map<int, std::wstring> parts;
  };

  static CParseStringParam3* m_instane;
  static std::mutex s_instanceLock;

  mutable std::mutex m_lock;
  std::vector<Record> m_records;
  // Positions in m_records of each name's records, in registration order.
  std::unordered_map<std::wstring, std::vector<size_t>> m_byName;
};
