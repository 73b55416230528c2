// Start sequence, supervision loop and housekeeping, and the registration of system strategies.
#include <algorithm>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/strategy_fault.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/crash/crash.h"
#include "platform/supervisor/supervisor_notify.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

namespace fs = std::filesystem;
using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

constexpr int64_t kRestartCountWrap = 1000000000;
constexpr int kLogLevelOff = -1;
constexpr int kLogLevelOn = 0;
constexpr int kDefaultBatchSize = 100;
constexpr int kLogLevelMinutes = 5;
constexpr int64_t kHourMs = 3600000;

// Set once Run made the strategy-fault filter the process's filter.
std::atomic<bool> g_silentFilterInstalled{false};

bool EndsWithDllIgnoringCase(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".dll";
}

}  // namespace

std::wstring CZaftGatewayCoreWrapper::StartText(const SystemTime& t) {
  return FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Does nothing until Run has installed the strategy-fault filter, so ReadLogic and
// RegisterSystemLogic can call it after loading libraries without a check of their own.
void CZaftGatewayCoreWrapper::RestoreFatalSignalHandler() {
  if (g_silentFilterInstalled) platform::crash::DisableSetFatalSignalFilter();
}

// An empty text counts as 0 and gives "1"; "41" gives "42". "999999999" reaches the wrap value and
// gives "0".
std::wstring CZaftGatewayCoreWrapper::NextRestartCount(const std::wstring& stored) {
  int64_t count = stored.empty() ? 0 : platform::text::WideToInt64(stored);
  ++count;
  if (count >= kRestartCountWrap) count = 0;
  return std::to_wstring(count);
}

// Only the exact text "-1" turns the log off. RunHousekeeping calls this again from time to time,
// so a changed key takes effect without a restart.
void CZaftGatewayCoreWrapper::ReadLogLevel() {
  if (!m_dataAccess) return;
  std::wstring level = L"0";
  m_dataAccess->ReadUnit01(L"logic_log_level", level);
  if (level == L"-1") {
    PrintLog(L"Logic Log Disabled!!!\r\n");
    m_dataAccess->SetLogLevel(kLogLevelOff);
  } else {
    m_dataAccess->SetLogLevel(kLogLevelOn);
  }
}

// ---------------------------------------------------------------- start sequence

int CZaftGatewayCoreWrapper::Run(bool messageQueueMode) {
  if (!m_timingFixed) m_timing = ReadTiming(LogicIniPath());
  // An unhandled fault ends the process without a word, unless it came from inside a strategy:
  // that one is named in the run log, a crash dump and the next start's report.
  PrepareFaultReport();
  // PrepareFaultReport has to come first, as the filter takes its paths from what that call
  // stored. From the flag on, RestoreFatalSignalHandler repeats the call below after library
  // loads.
  platform::crash::SetFatalSignalFilter(&StrategyFaultSignalFilter);
  g_silentFilterInstalled = true;
  platform::crash::DisableSetFatalSignalFilter();

  // One process per base name: each numbered copy has its own lock.
  if (!m_skipInstanceLock && !m_instanceLock.TryAcquire(WideToUtf8(BaseName()))) {
    PrintLog(L"Another qorlogic is running, Start failed.\r\n");
    Pause(m_timing.instancePauseMs);
    return 0;
  }
  PrintLog(FormatW(L"---- %ls %ls starting ----\r\n", BaseName().c_str(), kLogicEngineVersion));
  PrintLog(messageQueueMode ? L"INFO: Message Queue Exist, so use to send command.\r\n"
                            : L"INFO: Message Queue Not Exist, so use output table to send command.\r\n",
           true);
  PrintLog(L"Check Database Status...\r\n");

  m_projectFile = PrepareDbFile4db();
  // The s3db file is only a fallback. When both are missing, the empty path makes Init return
  // false at once.
  if (m_projectFile.empty()) m_projectFile = PrepareDbFileS3db();
  if (!Init(m_projectFile)) {
    Release();
    PrintLog(L"ERROR: Init Project qordb.S3DB or qordb.4DB File Failed, Will quit after 30 seconds automatic...\r\n");
    Pause(m_timing.initFailPauseMs);
    return 0;
  }

  std::map<std::wstring, DataPointEntry> points;
  if (m_core->m_pointManager) m_core->m_pointManager->GetPointMap(points);
  m_dataAccess->SetPointTable(std::move(points));

  AppendRunLog(L"Start to update syslogic infomations");
  UpdateSystemLogicList();
  AppendRunLog(BaseName() + L" start");

  m_startTime = platform::time::LocalNow();
  CLogicDllThread::SetSingleThreadMode(m_dataAccess->ReadUnit01OrInsertZero(L"logic_thread_mode") == L"1");
  const std::wstring batch = m_dataAccess->ReadUnit01OrInsertZero(L"logic_batch_log_count");
  // An empty value gives 100, while "250" gives 250.
  m_dataAccess->SetLogBatchSize(batch.empty() ? kDefaultBatchSize : platform::text::WideToInt(batch));
  m_dataAccess->Common().WriteUnit01(L"logicstarttime", StartText(m_startTime));
  std::wstring restarts;
  m_dataAccess->ReadUnit01(L"logicrestartcount", restarts);
  m_dataAccess->Common().WriteUnit01(L"logicrestartcount", NextRestartCount(restarts));
  ReadLogLevel();
  m_dataAccess->StartCommandQueue(messageQueueMode);

  // The first pass does the housekeeping.
  m_lastHousekeeping = platform::time::FromEpochMs(platform::time::ToEpochMs(platform::time::LocalNow()) - kHourMs);
  int passes = 0;
  platform::supervisor::CSupervisorNotify& supervisor = platform::supervisor::CSupervisorNotify::Instance();
  // Reported only now, when Init has succeeded and the strategy threads are started; the early
  // returns above never report ready.
  supervisor.Ready();
  while (!m_exit) {
    supervisor.Pulse();
    if (!Pause(m_timing.loopMs)) break;
    RunPass();
    // A limit of 0 means no limit. With 3 the loop ends after the third pass.
    if (m_passLimit > 0 && ++passes >= m_passLimit) break;
  }
  // A stop request (or the test limit) ends the loop here, on the main thread.
  supervisor.Stopping();
  Shutdown();
  Unload();
  return m_abandonedThreads ? kExitStrategyHung : 0;
}

// The log folder is created here, ahead of any fault, because the filter itself only appends to
// files. The paths are handed over as UTF-8, the form in which the filter uses them.
void CZaftGatewayCoreWrapper::PrepareFaultReport() {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  CreateFolderIfMissing(folder);
  PrepareStrategyFaultReport(WideToUtf8(folder), WideToUtf8(BaseName()), WideToUtf8(StrategyFaultPath()),
                             WideToUtf8(StrategyBlockPath()));
}

// ---------------------------------------------------------------- supervision

CZaftGatewayCoreWrapper::Housekeeping CZaftGatewayCoreWrapper::RunHousekeeping() {
  const SystemTime now = platform::time::LocalNow();
  const int64_t elapsedMs = platform::time::ToEpochMs(now) - platform::time::ToEpochMs(m_lastHousekeeping);
  // Whole seconds, rounded to the nearest.
  const int64_t elapsedSeconds = (elapsedMs + 500) / 1000;
  if (elapsedSeconds * 1000 < m_timing.housekeepingMs) return Housekeeping::kNotDue;
  if (m_dataAccess) m_dataAccess->UpdateCoreStatus(WideToUtf8(BaseName()));
  Housekeeping done = Housekeeping::kDone;
  if (now.wMinute % kLogLevelMinutes == 0) {
    ReadLogLevel();
    done = Housekeeping::kDoneWithLogLevel;
  }
  m_lastHousekeeping = now;
  return done;
}

// One round of the loop in Run, on the main thread. Only a process without prefixes looks for a
// reset.
void CZaftGatewayCoreWrapper::RunPass() {
  RunHousekeeping();
  if (m_prefixes.empty()) CheckReset();
  WatchStrategyCalls();
  ProcessEvents();
}

// Compares the calls now in progress with m_namedCalls, which is keyed by call id, so that a slow
// call is reported once when it is overdue and once when it has come back. A call that returns in
// time is not reported.
void CZaftGatewayCoreWrapper::WatchStrategyCalls() {
  const std::vector<StrategyCallInfo> calls = StrategyCallsInProgress();
  const int64_t now = platform::time::TickMs();
  // Named calls that came back.
  for (auto named = m_namedCalls.begin(); named != m_namedCalls.end();) {
    const bool running = std::any_of(calls.begin(), calls.end(),
                                     [&](const StrategyCallInfo& call) { return call.id == named->first; });
    if (running) {
      ++named;
      continue;
    }
    // The time runs to the pass that notices the return, not to the return itself, hence "about".
    // A call started at 1000 ms and noticed at 46500 ms gives 45 s.
    const long long seconds = (now - named->second.startMs) / 1000;
    PrintLog(FormatW(L"%ls returned after about %lld s.\r\n", named->second.description.c_str(), seconds));
    AppendBadLogicInfo(FormatW(L"ERROR in Logic: %ls, Info:returned after about %lld s (library %ls)\r\n",
                               named->second.name.c_str(), seconds, named->second.library.c_str()));
    named = m_namedCalls.erase(named);
  }
  // Calls that have not returned for longer than a stop would wait for them.
  for (const StrategyCallInfo& call : calls) {
    // A call exactly at the wait limit is not yet late, and one already in m_namedCalls has been
    // reported.
    if (now - call.startMs <= m_timing.stopWaitMs || m_namedCalls.count(call.id) > 0) continue;
    // The texts and the start time are kept because the call is no longer in the list when its
    // return is reported.
    NamedCall named{Utf8ToWide(call.name), Utf8ToWide(call.library), Utf8ToWide(call.description), call.startMs};
    const long long seconds = (now - call.startMs) / 1000;
    PrintLog(FormatW(L"ERROR: %ls has not returned for %lld s: it controls nothing until it does.\r\n",
                     named.description.c_str(), seconds));
    AppendBadLogicInfo(FormatW(L"ERROR in Logic: %ls, Info:has not returned for %lld s (library %ls)\r\n",
                               named.name.c_str(), seconds, named.library.c_str()));
    m_namedCalls.emplace(call.id, std::move(named));
  }
}

// ---------------------------------------------------------------- system strategies

bool CZaftGatewayCoreWrapper::UpdateSystemLogicList() {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/qorpysite/syslogic";
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder sets error and ends the loop at once: no names are collected and the function
  // still returns true.
  for (fs::directory_iterator it(WideToUtf8(folder), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The listing matches the extension in any case; only ".dll" after the first character counts.
    if (EndsWithDllIgnoringCase(name) && name.find(".dll", 1) != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) RegisterSystemLogic(folder + L"/" + Utf8ToWide(name));
  return true;
}

// Loads the library only long enough to read its descriptions, stores them under the file name
// without its extension, and unloads it. The result is false when the library does not load or
// gives no strategy object.
bool CZaftGatewayCoreWrapper::RegisterSystemLogic(const std::wstring& path) {
  auto host = std::make_unique<CDLLObject>(m_dataAccess.get());
  const bool loaded = host->Load(path);
  RestoreFatalSignalHandler();
  if (!loaded || !host->GetLogic()) return false;
  const size_t slash = path.find_last_of(L"/\\");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // Only the last extension goes: "a.b.dll" is registered as "a.b".
  if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  std::wstring inputs;
  std::wstring outputs;
  try {
    // Marks the strategy as being called while its code runs, and ends with the try block, before
    // FreeDll. If the second getter throws, the inputs already read are kept.
    CStrategyCall call(*host);
    inputs = host->GetLogic()->GetInputDescription();
    outputs = host->GetLogic()->GetOutputDescription();
  } catch (...) {
    // A strategy that cannot describe itself is registered with empty descriptions.
  }
  if (m_dataAccess) {
    m_dataAccess->Common().UpdateSysLogic(name, host->GetAuthor(), host->m_version, host->GetDescription(), inputs,
                                          outputs);
  }
  host->FreeDll();
  return true;
}

}  // namespace qorlogic
