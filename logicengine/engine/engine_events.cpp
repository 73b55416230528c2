// The reset signal and the change events of the supervision loop.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::Cp936ToWide;
using platform::text::FormatW;

// Event kinds of unitproperty03.
constexpr wchar_t kKindInput[] = L"0";
constexpr wchar_t kKindOutput[] = L"1";
constexpr wchar_t kKindPeriod[] = L"2";
constexpr wchar_t kKindLibrary[] = L"3";
constexpr wchar_t kKindReload[] = L"7";
constexpr unsigned kResetWatchConnectTimeoutSeconds = 5;
// How long a change event waits for a strategy that is in a call.
constexpr int kStrategyLockWaitMs = 2000;
// Change events read in one pass (one of them is handled).
constexpr size_t kEventsPerRead = 50;
// A period of 0 s or less runs the strategy at this period instead.
constexpr double kFallbackPeriodSeconds = 20.0;

// A file id becomes a file name inside Temp/: it must not lead anywhere else.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

}  // namespace

bool CZaftGatewayCoreWrapper::LockStrategies(const std::vector<CDLLObject*>& hosts, StrategyLocks& locks,
                                             CDLLObject*& busy) {
  for (CDLLObject* host : hosts) {
    std::unique_lock<std::recursive_timed_mutex> lock(host->GetLock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kStrategyLockWaitMs))) {
      // A call of the strategy that does not end must not hold the loop: the event stays.
      busy = host;
      locks.clear();
      return false;
    }
    m_busyLogged.erase(host->GetDllName());
    locks.push_back(std::move(lock));
  }
  return true;
}

void CZaftGatewayCoreWrapper::ReportBusy(const std::wstring& name) {
  const int64_t now = platform::time::TickMs();
  const auto last = m_busyLogged.find(name);
  if (last != m_busyLogged.end() && now - last->second < kBusyLogIntervalMs) return;
  m_busyLogged[name] = now;
  PrintLog(FormatW(L"strategy %ls is busy, change event kept for a later pass.\r\n", name.c_str()));
}

bool CZaftGatewayCoreWrapper::CheckResetWithoutEngine() {
  if (!m_haveGoodSettings) return true;
  if (!m_resetWatch || !m_resetWatch->IsConnected()) {
    m_resetWatch = std::make_unique<Zaftdatalink::CCommonDBAccess>();
    // A server that does not answer holds the loop no longer than this.
    m_resetWatch->SetConnectTimeoutSeconds(kResetWatchConnectTimeoutSeconds);
    const DBConnectionSettings& s = m_lastGoodSettings;
    if (!m_resetWatch->Connect(Cp936ToWide(s.host), Cp936ToWide(s.user), Cp936ToWide(s.password),
                               Cp936ToWide(s.database), s.port)) {
      return true;
    }
  }
  if (m_resetWatch->ReadUnit01OrInsertZero(L"resetlogic") != L"1") return true;
  m_resetWatch->WriteUnit01(L"resetlogic", L"0");
  m_resetWatch.reset();
  PrintLog(L"Reset Signal Recved, Restarting...\r\n");
  Release();
  PrintLog(L"logic engine restarted, initializing...\r\n\r\n");
  AppendRunLog(BaseName() + L" manual restart");
  Init(m_projectFile);
  RestoreFatalSignalHandler();
  return true;
}

bool CZaftGatewayCoreWrapper::CheckReset() {
  // A reset whose start failed before the data access existed is read on a connection of its own.
  if (!m_dataAccess) return CheckResetWithoutEngine();
  if (m_dataAccess->ReadUnit01OrInsertZero(L"resetlogic") != L"1") return true;
  // Taken once: the signal is cleared before the restart.
  m_dataAccess->Common().WriteUnit01(L"resetlogic", L"0");
  PrintLog(L"Reset Signal Recved, Restarting...\r\n");
  Unload();
  PrintLog(L"logic engine restarted, initializing...\r\n\r\n");
  AppendRunLog(BaseName() + L" manual restart");
  // A failed start leaves the loop running without an engine; the next signal tries again.
  Init(m_projectFile);
  RestoreFatalSignalHandler();
  return true;
}

void CZaftGatewayCoreWrapper::ProcessEvents() {
  if (!m_logicManager || !m_dataAccess) return;

  // Run switches of the logic threads.
  const std::vector<CLogicDllThread*>& threads = m_logicManager->GetThreads();
  std::vector<std::wstring> names;
  for (CLogicDllThread* thread : threads) names.push_back(thread->GetName());
  std::vector<std::wstring> values;
  m_dataAccess->ReadAllUnit01(names, values);
  for (size_t i = 0; i < threads.size() && i < values.size(); ++i) {
    CLogicDllThread* thread = threads[i];
    if (values[i] == L"1" && !thread->GetRunFlag()) {
      PrintLog(thread->GetName() + L" Logic Thread Loaded.\r\n");
      thread->SetRestartFlag(true);
      thread->SetRunFlag(true);
    } else if (values[i] == L"0" && thread->GetRunFlag()) {
      PrintLog(thread->GetName() + L" Logic Thread UnLoaded.\r\n");
      thread->SetRunFlag(false);
    }
  }

  // At most one change event per pass: the first that is handled or stays. An event whose strategy
  // is in a call is passed over (it stays for a later pass), so one strategy that does not return
  // holds back no other strategy's changes.
  std::vector<Zaftdatalink::Unit02Event> events;
  if (!m_dataAccess->Common().ReadUnit02EventRows(events, kEventsPerRead)) return;
  std::vector<CDLLObject*> busy;
  for (const Zaftdatalink::Unit02Event& event : events) {
    if (ProcessEvent(event, busy) != EventOutcome::kBusy) return;
  }
}

CZaftGatewayCoreWrapper::EventOutcome CZaftGatewayCoreWrapper::ProcessEvent(const Zaftdatalink::Unit02Event& event,
                                                                            std::vector<CDLLObject*>& busy) {
  const std::wstring& name = event[1];
  const std::wstring& kind = event[2];
  const std::wstring& subject = event[3];
  const bool store = event[14] == L"1";
  const auto received = [&] {
    PrintLog(FormatW(L"Recv Logic Parameter Event of Logic:%ls \r\n", name.c_str()));
  };
  const auto deleteEvent = [&] {
    m_dataAccess->DeleteUnit02Event(event[0], event[1], event[2], event[3], event[4], event[5]);
  };

  CDLLObject* host = name.empty() ? nullptr : m_logicManager->FindDllByName(name);
  std::vector<CDLLObject*> touched;
  if (host) {
    touched.push_back(host);
    if (kind == kKindLibrary && !subject.empty()) m_logicManager->FindDllsByFileName(subject, touched);
  } else if (kind == kKindReload && !subject.empty()) {
    // Only a reload of a library that loaded strategies use is handled; anything else stays.
    m_logicManager->FindDllsByFileName(subject, touched);
  }
  if (touched.empty()) {
    received();
    return EventOutcome::kStays;
  }
  for (CDLLObject* member : touched) {
    if (std::find(busy.begin(), busy.end(), member) != busy.end()) return EventOutcome::kBusy;
  }
  StrategyLocks locks;
  CDLLObject* busyHost = nullptr;
  if (!LockStrategies(touched, locks, busyHost)) {
    busy.push_back(busyHost);
    ReportBusy(busyHost->GetDllName());
    return EventOutcome::kBusy;
  }
  received();

  if (!host) {
    PrintLog(FormatW(L"Reload dll(orginal name:%ls) from 4db, Updating...\r\n", subject.c_str()));
    const bool reloaded = m_logicManager->ReloadLogic(subject);
    RestoreFatalSignalHandler();
    PrintLog(reloaded ? L"Logic File Download and Update Successfully.\r\n"
                      : L"ERROR: Logic File Download and Update Failed.\r\n");
    for (CDLLObject* member : touched) member->SetFingerprint(m_logicManager->Fingerprint(*member));
    deleteEvent();
    return EventOutcome::kHandled;
  }

  if (kind == kKindInput) {
    PrintLog(L"Logic Parameter Input Changed, Updating...\r\n");
    if (store) m_logicManager->UpdateParameter(0, name, subject, event[4], event[5]);
    host->BuildInputParameters(subject, event[4], event[5]);
  } else if (kind == kKindOutput) {
    PrintLog(L"Logic Parameter Output Changed, Updating...\r\n");
    if (store) m_logicManager->UpdateParameter(1, name, subject, event[4], event[5]);
    host->BuildOutputParameters(subject, event[4], event[5]);
  } else if (kind == kKindPeriod) {
    PrintLog(L"Logic Parameter Period Changed, Updating...\r\n");
    const double period = platform::text::WideToDouble(subject);
    m_logicManager->UpdateDllSetting(name, period);
    m_logicManager->SetLogicPeriod(host, period > 0 ? period : kFallbackPeriodSeconds);
  } else if (kind == kKindLibrary) {
    PrintLog(L"Logic File Changed, Updating...\r\n");
    if (!subject.empty() && !IsPlainFileName(subject)) {
      PrintLog(FormatW(L"ERROR: Logic File id is not a file name, nothing written(file id:%ls).\r\n", subject.c_str()));
    } else if (!subject.empty()) {
      std::wstring folder;
      GetModuleDirectory(folder);
      CreateFolderIfMissing(folder + L"/Temp");
      const std::wstring target = folder + L"/Temp/" + subject;
      if (m_dataAccess->ReadFileStorage(subject, target)) {
        const bool updated = m_logicManager->UpdateLogicDll(subject, target, store);
        RestoreFatalSignalHandler();
        PrintLog(updated ? L"Logic File Download and Update Successfully.\r\n"
                         : L"ERROR: Logic File Download and Update Failed.\r\n");
        m_dataAccess->DeleteFileStorage(subject);
      } else {
        // The stored file stays for another try; the event goes.
        PrintLog(FormatW(L"ERROR: Logic File Download Failed(file id:%ls).\r\n", subject.c_str()));
      }
    }
  }
  // A fault from here on is marked with what the strategy now runs with.
  for (CDLLObject* member : touched) member->SetFingerprint(m_logicManager->Fingerprint(*member));
  deleteEvent();
  return EventOutcome::kHandled;
}

}  // namespace qorlogic
