#pragma once
// Bindings of a strategy's inputs and outputs: constants, points and outputs of other strategies.
// Used only inside an act, under the owning host's strategy lock.
#include <string>

#include "logicengine/plugin/logic_data_access.h"

namespace qorlogic {

class CDLLObject;

inline constexpr int kParameterInput = 0;
inline constexpr int kParameterOutput = 1;

class CLogicParameter {
 public:
  CLogicParameter(std::wstring name, int direction, std::wstring type, CLogicDataAccess* access);
  virtual ~CLogicParameter() = default;
  CLogicParameter(const CLogicParameter&) = delete;
  CLogicParameter& operator=(const CLogicParameter&) = delete;

  // The binding's identity text; empty for the base and for link bindings.
  virtual std::wstring GetKeyText() const;
  // Input: sets the text to the value to hand in. Output: receives the strategy's new value.
  virtual bool ExchangeValue(std::wstring& value);

  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetValueText() const { return m_value; }
  void SetValueText(const std::wstring& value) { m_value = value; }
  const std::wstring& GetLastValue() const { return m_lastValue; }
  const std::wstring& GetType() const { return m_type; }
  int GetDirection() const { return m_direction; }
  CLogicDataAccess* GetDataAccess() const { return m_access; }

 protected:
  std::wstring m_name;
  std::wstring m_value;
  std::wstring m_lastValue;
  CLogicDataAccess* m_access;  // not owned, may be null
  std::wstring m_type;
  int m_direction;
};

// "const" and "strconst".
class CLogicParameterConst : public CLogicParameter {
 public:
  CLogicParameterConst(std::wstring name, int direction, std::wstring type, CLogicDataAccess* access,
                       std::wstring value);
  std::wstring GetKeyText() const override;
  bool ExchangeValue(std::wstring& value) override;
  const std::wstring& GetReceivedValue() const { return m_received; }

 private:
  std::wstring m_received;
};

// "logiclink": the pipeline hands the source output over; the binding itself exchanges nothing.
class CLogicParameterLink : public CLogicParameter {
 public:
  CLogicParameterLink(std::wstring name, int direction, std::wstring type, CLogicDataAccess* access,
                      CDLLObject* source, std::wstring sourceOutput);
  CDLLObject* GetSource() const { return m_source; }
  const std::wstring& GetSourceOutput() const { return m_sourceOutput; }

 private:
  CDLLObject* m_source;  // not owned, may be null
  std::wstring m_sourceOutput;
};

// Any other type: reads or writes the point named by the value text.
class CLogicParameterPoint : public CLogicParameter {
 public:
  CLogicParameterPoint(std::wstring name, int direction, std::wstring type, CLogicDataAccess* access,
                       std::wstring pointName, std::wstring permit);
  std::wstring GetKeyText() const override;
  bool ExchangeValue(std::wstring& value) override;
  // "1" or empty: write; "0": never write; any other text names a permit point.
  const std::wstring& GetPermit() const { return m_permit; }

 private:
  bool ExchangeInput(std::wstring& value);
  bool ExchangeOutput(const std::wstring& value);

  std::wstring m_permit;
};

}  // namespace qorlogic
