/*
 * Supplies the do-nothing defaults of both bases; CurrentValues alone does work, turning
 * GetValueSet's copies into references.
 */
#include "dataengine/transport/com_base.h"

CComBase::~CComBase() = default;

bool CComBase::SendReadCmd(int, int, int, int) { return true; }

bool CComBase::SendWriteCmd(int, int, int, int) { return true; }

IFieldDriver::~IFieldDriver() = default;

void IFieldDriver::SetLogSession(Zaftdatalink::CLogDBAccess*) {}

bool IFieldDriver::SetValue(const std::wstring&, double) { return false; }

bool IFieldDriver::UpdatePointValue(const std::wstring&, double) { return false; }

const std::vector<DriverValueRef>& IFieldDriver::CurrentValues() {
  // GetValueSet only appends, so without this clear the previous call's pairs would stay in the
  // list.
  m_ownValues.clear();
  GetValueSet(m_ownValues);
  m_valueRefs.clear();
  m_valueRefs.reserve(m_ownValues.size());
  // Pointers are taken after m_ownValues is filled, since its growth would move the strings.
  for (const auto& [name, value] : m_ownValues) m_valueRefs.push_back({&name, &value});
  return m_valueRefs;
}
