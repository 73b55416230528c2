// The reset signal and the change events of the supervision loop.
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
// A period of 0 s or less runs the strategy at this period instead.
constexpr double kFallbackPeriodSeconds = 20.0;

// A file id becomes a file name inside Temp/: it must not lead anywhere else.
bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

}  // namespace

bool CZaftGatewayCoreWrapper::LockStrategies(const std::vector<CDLLObject*>& hosts, StrategyLocks& locks) {
  for (CDLLObject* host : hosts) {
    std::unique_lock<std::recursive_timed_mutex> lock(host->GetLock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kStrategyLockWaitMs))) {
      // A call of the strategy that does not end must not hold the loop: the event stays.
      PrintLog(FormatW(L"strategy %ls is busy, change event kept for a later pass.\r\n", host->GetDllName().c_str()));
      locks.clear();
      return false;
    }
    locks.push_back(std::move(lock));
  }
  return true;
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
  AppendRunLog(L"ZAFTLogicEngine.exe manual restart");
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
  AppendRunLog(L"ZAFTLogicEngine.exe manual restart");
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

  // At most one change event per pass.
  Zaftdatalink::Unit02Event event;
  if (!m_dataAccess->Common().ReadUnit02Events(event)) return;
  const std::wstring& name = event[1];
  const std::wstring& kind = event[2];
  const std::wstring& subject = event[3];
  const bool store = event[14] == L"1";
  PrintLog(FormatW(L"Recv Logic Parameter Event of Logic:%ls \r\n", name.c_str()));
  const auto deleteEvent = [&] {
    m_dataAccess->DeleteUnit02Event(event[0], event[1], event[2], event[3], event[4], event[5]);
  };

  CDLLObject* host = name.empty() ? nullptr : m_logicManager->FindDllByName(name);
  if (!host) {
    // Only a reload of a library that loaded strategies use is handled; anything else stays.
    if (kind != kKindReload || subject.empty()) return;
    std::vector<CDLLObject*> users;
    m_logicManager->FindDllsByFileName(subject, users);
    if (users.empty()) return;
    StrategyLocks locks;
    if (!LockStrategies(users, locks)) return;
    PrintLog(FormatW(L"Reload dll(orginal name:%ls) from 4db, Updating...\r\n", subject.c_str()));
    const bool reloaded = m_logicManager->ReloadLogic(subject);
    RestoreFatalSignalHandler();
    PrintLog(reloaded ? L"Logic File Download and Update Successfully.\r\n"
                      : L"ERROR: Logic File Download and Update Failed.\r\n");
    deleteEvent();
    return;
  }
  std::vector<CDLLObject*> touched = {host};
  if (kind == kKindLibrary && !subject.empty()) m_logicManager->FindDllsByFileName(subject, touched);
  StrategyLocks locks;
  if (!LockStrategies(touched, locks)) return;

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
  deleteEvent();
}

}  // namespace qorlogic
