#include "logicengine/plugin/logic_parameter.h"

#include <utility>

#include "platform/console/console.h"

namespace qorlogic {

CLogicParameter::CLogicParameter(std::wstring name, int direction, std::wstring type,
                                 CLogicDataAccess* access)
    : m_name(std::move(name)), m_access(access), m_type(std::move(type)), m_direction(direction) {}

std::wstring CLogicParameter::GetKeyText() const { return {}; }

bool CLogicParameter::ExchangeValue(std::wstring&) { return true; }

CLogicParameterConst::CLogicParameterConst(std::wstring name, int direction, std::wstring type,
                                           CLogicDataAccess* access, std::wstring value)
    : CLogicParameter(std::move(name), direction, std::move(type), access) {
  m_value = std::move(value);
}

std::wstring CLogicParameterConst::GetKeyText() const { return L"const:" + m_received; }

bool CLogicParameterConst::ExchangeValue(std::wstring& value) {
  if (m_direction == kParameterInput) {
    value = m_value;
  } else {
    m_received = value;
  }
  return true;
}

CLogicParameterLink::CLogicParameterLink(std::wstring name, int direction, std::wstring type,
                                         CLogicDataAccess* access, CDLLObject* source,
                                         std::wstring sourceOutput)
    : CLogicParameter(std::move(name), direction, std::move(type), access),
      m_source(source),
      m_sourceOutput(std::move(sourceOutput)) {}

CLogicParameterPoint::CLogicParameterPoint(std::wstring name, int direction, std::wstring type,
                                           CLogicDataAccess* access, std::wstring pointName,
                                           std::wstring permit)
    : CLogicParameter(std::move(name), direction, std::move(type), access), m_permit(std::move(permit)) {
  m_value = std::move(pointName);
}

std::wstring CLogicParameterPoint::GetKeyText() const { return L"point:" + m_value; }

bool CLogicParameterPoint::ExchangeValue(std::wstring& value) {
  return m_direction == kParameterInput ? ExchangeInput(value) : ExchangeOutput(value);
}

bool CLogicParameterPoint::ExchangeInput(std::wstring& value) {
  if (m_value.empty() || !m_access) return true;
  std::wstring current;
  if (m_access->GetStringValue(m_value, current)) value = current;
  return true;
}

bool CLogicParameterPoint::ExchangeOutput(const std::wstring& value) {
  if (m_value.empty() || !m_access) return true;
  if (m_permit == L"0") return true;
  if (!m_permit.empty() && m_permit != L"1") {
    bool allowed = false;
    if (!m_access->GetBoolValue(m_permit, allowed)) {
      platform::console::Write(L"ERROR: Logic Output Permit Point Not Exist.\r\n");
      return false;
    }
    if (!allowed) return true;
  }
  std::wstring current;
  if (m_access->GetStringValue(m_value, current) && current != value) {
    if (!m_access->SetStringValue(m_value, value)) return false;
  }
  m_lastValue = value;
  return true;
}

}  // namespace qorlogic
