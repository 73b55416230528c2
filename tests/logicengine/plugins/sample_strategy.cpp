// A sample strategy built from the plug-in header alone: output "out" (and its copy "out2") is the
// input "in" times SAMPLE_FACTOR. Build variants change the factor, the interface version and the
// failure cases. Every slot call is reported to the data access as an operation record of user
// "slot", so a host's call order can be checked; calls before SetDataAccess are reported with it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cwchar>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "logicengine/plugin/logic_sdk.h"

#ifndef SAMPLE_FACTOR
#define SAMPLE_FACTOR 2
#endif
#ifndef SAMPLE_VERSION
#define SAMPLE_VERSION L"V2.3"
#endif

namespace {

class CSampleStrategy final : public CLogicBase {
 public:
  ~CSampleStrategy() override { Trace(L"~CLogicBase"); }
  bool Reset() override {
    Trace(L"Reset");
#ifdef SAMPLE_HANG_RESET
    HangForever();
#endif
    return true;
  }
  bool ActOnce() override {
    Trace(L"ActOnce");
#ifdef SAMPLE_THROW_ACT
    throw std::runtime_error("sample failure");
#endif
#ifdef SAMPLE_HANG_ACT
    HangForever();
#endif
#ifdef SAMPLE_CRASH_ACT
    std::raise(SIGSEGV);
#endif
#ifdef SAMPLE_HOLD_ACT
    // The input names a file: the act does not return while it exists (a hang the test can end).
    char hold[512] = {};
    for (size_t i = 0; i < m_input.size() && i + 1 < sizeof hold; ++i) hold[i] = static_cast<char>(m_input[i]);
    while (hold[0] && ::access(hold, F_OK) == 0) ::usleep(50000);
#endif
    double in = m_input.empty() ? 0.0 : std::wcstod(m_input.c_str(), nullptr);
    wchar_t text[64];
    std::swprintf(text, 64, L"%g", in * SAMPLE_FACTOR);
    for (int i = 0; i < 2; ++i) {
      if (m_outputs[i] != text) {
        m_outputs[i] = text;
        m_changed[i] = 1;
      }
    }
    return true;
  }
  bool Exit() override { return Trace(L"Exit"), true; }
  void SetContext(void*) override { Trace(L"SetContext"); }
  void SetDataAccess(CZAFTDataAccessBase* access) override {
    m_access = access;
    Trace(L"SetDataAccess");
  }
  std::wstring GetAuthor() override { return Trace(L"GetAuthor"), L"sample author"; }
  std::wstring GetName() override { return Trace(L"GetName"), m_name; }
  void SetName(std::wstring name) override {
    Trace(L"SetName");
    m_name = std::move(name);
  }
  std::wstring GetInputDescription() override {
    Trace(L"GetInputDescription");
#ifdef SAMPLE_HANG_DESCRIBE
    HangForever();
#endif
    return L"in/0/point/input/1";
  }
  std::wstring GetOutputDescription() override {
    return Trace(L"GetOutputDescription"), L"out/0/point/result/1$out2/0/point/copy/1";
  }
  void SetInputValue(int index, const std::wstring& value) override {
    Trace(L"SetInputValue");
    if (index == 0) m_input = value;
  }
  void GetOutputValue(int index, std::wstring& value) override {
    Trace(L"GetOutputValue");
    if (index >= 0 && index < 2) value = m_outputs[index];
  }
  std::wstring GetInterfaceVersion() override { return Trace(L"GetInterfaceVersion"), SAMPLE_VERSION; }
  std::wstring GetVersion() override { return Trace(L"GetVersion"), L"1.0." + std::to_wstring(SAMPLE_FACTOR); }
  std::wstring GetDescription() override { return Trace(L"GetDescription"), L"multiplies its input"; }
  int IsOutputChanged(int index) override {
    Trace(L"IsOutputChanged");
    return index >= 0 && index < 2 ? m_changed[index] : 0;
  }
  void SetOutputChanged(int index, bool changed) override {
    Trace(L"SetOutputChanged");
    if (index >= 0 && index < 2) m_changed[index] = changed ? 1 : 0;
  }
  void SetActTime(std::wstring time) override { Trace(L"SetActTime:" + time.substr(0, 2)); }
  void SetThreadName(std::wstring name) override { Trace(L"SetThreadName:" + name); }
  int GetPointList(std::vector<std::wstring>& names, std::vector<std::wstring>& descriptions,
                   std::vector<std::wstring>& units) override {
    Trace(L"GetPointList");
    names = {L"in"};
    descriptions = {L"input"};
    units = {L""};
    return 1;
  }

 private:
  // A call that never returns, as a strategy waiting on a peer without a deadline does.
  [[noreturn]] static void HangForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  void Trace(const std::wstring& slot) {
    m_pending.push_back(slot);
    if (!m_access) return;
    for (const auto& s : m_pending) m_access->InsertOperationRecordNow(L"slot", s);
    m_pending.clear();
  }

  CZAFTDataAccessBase* m_access = nullptr;
  std::vector<std::wstring> m_pending;
  std::wstring m_name;
  std::wstring m_input;
  std::wstring m_outputs[2];
  int m_changed[2] = {0, 0};
};

}  // namespace

#ifdef SAMPLE_NO_ENTRY
QOR_LOGIC_EXPORT CLogicBase* fnInitLogicMissing() { return new CSampleStrategy; }
#elif defined(SAMPLE_NULL_INIT)
QOR_LOGIC_EXPORT CLogicBase* fnInitLogic() { return nullptr; }
#elif defined(SAMPLE_HANG_INIT)
QOR_LOGIC_EXPORT CLogicBase* fnInitLogic() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
#else
QOR_LOGIC_EXPORT CLogicBase* fnInitLogic() { return new CSampleStrategy; }
#endif
