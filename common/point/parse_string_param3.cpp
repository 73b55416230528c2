/*
 * Splits a point's text into numbered parts and answers lookups by point name and number. Each
 * parse appends a record to one vector and its position to a per-name list, so a lookup walks just
 * that point's records. A static lock guards the instance pointer; each object's own lock guards
 * its records and positions.
 */
#include "common/point/parse_string_param3.h"

#include "common/tools/text_functions.h"
#include "platform/text/text.h"

CParseStringParam3* CParseStringParam3::m_instane = nullptr;
std::mutex CParseStringParam3::s_instanceLock;

CParseStringParam3& CParseStringParam3::Instance() {
  std::lock_guard<std::mutex> guard(s_instanceLock);
  if (!m_instane) m_instane = new CParseStringParam3();
  return *m_instane;
}

void CParseStringParam3::DestoryInstance() {
  std::lock_guard<std::mutex> guard(s_instanceLock);
  delete m_instane;
  m_instane = nullptr;
}

CParseStringParam3::CParseStringParam3(const CParseStringParam3& other) {
  std::lock_guard<std::mutex> guard(other.m_lock);
  m_records = other.m_records;
  m_byName = other.m_byName;
}

CParseStringParam3& CParseStringParam3::operator=(const CParseStringParam3& other) {
  if (this == &other) return *this;
  // Takes both locks without deadlock even if two threads assign the objects to each other; the
  // self-check above prevents locking one mutex twice.
  std::scoped_lock guard(m_lock, other.m_lock);
  m_records = other.m_records;
  m_byName = other.m_byName;
  return *this;
}

void CParseStringParam3::ParseParam3(const std::wstring& pointName, const std::wstring& text) {
  Record record;
  record.pointName = pointName;
  std::vector<std::wstring> pieces;
  SplitString(text, L';', pieces);
  std::vector<std::wstring> parts;
  for (const std::wstring& piece : pieces) {
    parts.clear();
    SplitString(piece, L':', parts);
    if (parts.size() < 2) continue;
    record.parts[platform::text::WideToInt(parts[0])] = parts[1];
  }
  std::lock_guard<std::mutex> guard(m_lock);
  // The size before the append is the new record's index, so this must precede the push_back.
  m_byName[pointName].push_back(m_records.size());
  m_records.push_back(std::move(record));
}

std::wstring CParseStringParam3::GetText(const std::wstring& pointName, int index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_byName.find(pointName);
  if (found == m_byName.end()) return {};
  for (size_t position : found->second) {
    const auto& parts = m_records[position].parts;
    const auto part = parts.find(index);
    if (part != parts.end()) return part->second;
  }
  return {};
}
