// A thermostat with hysteresis: the example strategy of the qorlogic SDK.
//
// Inputs, in the order of the store's parameter rows:
//   0 "temperature"  the measured room temperature (a point)
//   1 "setpoint"     the wanted temperature (a point or a constant)
// Output:
//   0 "heating"      1 while heating is wanted, else 0 (a point: a relay, a coil, a valve command)
//
// Heating goes on when the temperature falls below setpoint - kHysteresis and off when it rises
// above setpoint + kHysteresis; in between it keeps its state, so the output does not chatter when
// the temperature hovers around the set-point.
//
// The host calls the strategy from one logic thread: SetInputValue for every input, ActOnce, then
// for every output IsOutputChanged / GetOutputValue / SetOutputChanged(false). An output is handed on
// (written to its point) only while IsOutputChanged says so, so a strategy marks an output changed
// only when its value really changed.
#include <cmath>
#include <cwchar>
#include <string>
#include <vector>

#include "logic_sdk.h"

namespace {

constexpr double kHysteresis = 0.5;  // °C either side of the set-point
constexpr int kInputCount = 2;

class CThermostat final : public CLogicBase {
 public:
  bool Reset() override {
    m_heating = false;
    m_known = false;
    return true;
  }

  bool ActOnce() override {
    double temperature = 0.0;
    double setpoint = 0.0;
    if (!ReadNumber(m_inputs[0], temperature) || !ReadNumber(m_inputs[1], setpoint)) {
      // An input without a number (the point has no value yet): keep the output as it is.
      return true;
    }
    bool heating = m_heating;
    if (temperature < setpoint - kHysteresis) heating = true;
    if (temperature > setpoint + kHysteresis) heating = false;
    if (!m_known || heating != m_heating) {
      m_heating = heating;
      m_known = true;
      m_outputChanged = true;
      if (m_access) {
        wchar_t line[160];
        std::swprintf(line, sizeof line / sizeof line[0], L"[%ls]-heating %ls at %.2f (set-point %.2f)\r\n",
                      m_name.c_str(), heating ? L"on" : L"off", temperature, setpoint);
        m_access->WriteLog(line);
      }
    }
    return true;
  }

  bool Exit() override { return true; }
  void SetContext(void*) override {}
  void SetDataAccess(CZAFTDataAccessBase* access) override { m_access = access; }

  std::wstring GetAuthor() override { return L"qor examples"; }
  std::wstring GetName() override { return m_name; }
  void SetName(std::wstring name) override { m_name = std::move(name); }
  std::wstring GetVersion() override { return L"1.0"; }
  std::wstring GetDescription() override { return L"thermostat with hysteresis"; }
  std::wstring GetInterfaceVersion() override { return L"V3.2"; }

  // name/default value/type/remark/type modifiable, records joined by '$'.
  std::wstring GetInputDescription() override {
    return L"temperature/20/point/measured temperature/1$setpoint/21/point/wanted temperature/1";
  }
  std::wstring GetOutputDescription() override { return L"heating/0/point/1 while heating is wanted/1"; }

  void SetInputValue(int index, const std::wstring& value) override {
    if (index >= 0 && index < kInputCount) m_inputs[index] = value;
  }
  void GetOutputValue(int index, std::wstring& value) override {
    if (index == 0) value = m_heating ? L"1" : L"0";
  }
  int IsOutputChanged(int index) override { return index == 0 && m_outputChanged ? 1 : 0; }
  void SetOutputChanged(int index, bool changed) override {
    if (index == 0) m_outputChanged = changed;
  }

  void SetActTime(std::wstring) override {}
  void SetThreadName(std::wstring) override {}
  int GetPointList(std::vector<std::wstring>& names, std::vector<std::wstring>& descriptions,
                   std::vector<std::wstring>& units) override {
    names = {L"temperature", L"setpoint", L"heating"};
    descriptions = {L"measured temperature", L"wanted temperature", L"heating wanted"};
    units = {L"°C", L"°C", L""};
    return static_cast<int>(names.size());
  }

 private:
  static bool ReadNumber(const std::wstring& text, double& value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    value = std::wcstod(text.c_str(), &end);
    return end != text.c_str() && std::isfinite(value);
  }

  CZAFTDataAccessBase* m_access = nullptr;  // not owned
  std::wstring m_name;
  std::wstring m_inputs[kInputCount];
  bool m_heating = false;
  bool m_known = false;  // whether the output has been decided once
  bool m_outputChanged = false;
};

}  // namespace

// The one symbol the host looks up. It returns a new strategy object; the host deletes it.
QOR_LOGIC_EXPORT CLogicBase* fnInitLogic() { return new CThermostat(); }
