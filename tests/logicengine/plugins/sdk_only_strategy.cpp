// A strategy built with the SDK header as its only include folder and linked with -z defs: it uses
// every type and helper of the header, so a header that needed a host symbol or another project
// header would fail its build or its load. Output "out" is "ok" when every check held, else the
// name of the first one that failed.
#include <compare>
#include <string>
#include <vector>

#include "logic_sdk.h"

namespace {

class CSdkOnlyStrategy final : public CLogicBase {
 public:
  bool Reset() override { return true; }
  bool ActOnce() override {
    m_output = Check();
    m_changed = true;
    return true;
  }
  bool Exit() override { return true; }
  void SetContext(void*) override {}
  void SetDataAccess(CZAFTDataAccessBase* access) override { m_access = access; }
  std::wstring GetAuthor() override { return L"sdk"; }
  std::wstring GetName() override { return m_name; }
  void SetName(std::wstring name) override { m_name = std::move(name); }
  std::wstring GetInputDescription() override { return L"in/0/point/input/1"; }
  std::wstring GetOutputDescription() override { return L"out/0/point/result/1"; }
  void SetInputValue(int, const std::wstring&) override {}
  void GetOutputValue(int index, std::wstring& value) override {
    if (index == 0) value = m_output;
  }
  std::wstring GetInterfaceVersion() override { return qorlogic::kHostInterfaceVersion; }
  std::wstring GetVersion() override { return L"1.0"; }
  std::wstring GetDescription() override { return L"uses every SDK type"; }
  int IsOutputChanged(int index) override { return index == 0 && m_changed; }
  void SetOutputChanged(int index, bool changed) override {
    if (index == 0) m_changed = changed;
  }
  void SetActTime(std::wstring) override {}
  void SetThreadName(std::wstring) override {}
  int GetPointList(std::vector<std::wstring>& names, std::vector<std::wstring>&, std::vector<std::wstring>&) override {
    names = {L"in", L"out"};
    return 2;
  }

 private:
  std::wstring Check() {
    using qorlogic::LogicTime;
    const LogicTime a = qorlogic::MakeLogicTime(2024, 3, 5, 10, 0, 0);
    const LogicTime b = qorlogic::MakeLogicTime(2024, 3, 5, 10, 0, 1);
    if (!(a < b) || a == b || (b <=> a) != std::strong_ordering::greater) return L"order";
    if (a.wDayOfWeek != 2) return L"day of week";  // a Tuesday
    if (qorlogic::LogicTimeText(b) != L"2024-03-05 10:00:01") return L"text";
    if (!m_access) return L"no access";
    std::vector<std::wstring> names, values;
    std::vector<LogicTime> times;
    m_access->GetAllRealTimeValues(names, times, values);
    int period = 0;
    std::wstring history;
    m_access->ReadHistoryData(L"in", a, b, period, history);
    m_access->InsertLogicLog(std::vector<LogicTime>{a}, {L"[sdk] line"});
    m_access->InsertOperationRecord(b, L"remark", L"sdk");
    qorlogic::FnInitLogic entry = nullptr;
    (void)entry;
    return L"ok";
  }

  CZAFTDataAccessBase* m_access = nullptr;
  std::wstring m_name;
  std::wstring m_output;
  bool m_changed = false;
};

}  // namespace

QOR_LOGIC_EXPORT CLogicBase* fnInitLogic() { return new CSdkOnlyStrategy(); }
