// Engine initialisation: project file, qorcore.ini, MySQL, start keys, point table, strategy store,
// run switches, the last-run report and the logic threads.
#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "logicengine/dataaccess/data_engine_core.h"
#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "logicengine/engine/strategy_fault.h"
#include "logicengine/engine/zaft_gateway_core_wrapper.h"
#include "logicengine/logic/logic_dll_thread.h"
#include "logicengine/logic/logic_manager.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

namespace fs = std::filesystem;
using platform::text::Cp936ToWide;
using platform::text::FormatW;
using platform::text::Utf8ToWide;
using platform::text::WideToCp936;
using platform::text::WideToUtf8;

constexpr wchar_t kCoreSection[] = L"core";
constexpr size_t kMaxIniValue = 1024;
constexpr wchar_t kDefaultDatabase[] = L"zaftdata";
constexpr wchar_t kProject4db[] = L"qordb.4db";
constexpr wchar_t kProjectS3db[] = L"qordb.s3db";
constexpr wchar_t kBadLogicKey[] = L"system_bad_logic_info";

// A missing key yields an empty string, so callers test for that and choose their own default.
std::wstring CoreIniValue(const wchar_t* key) {
  std::wstring value = platform::ini::GetPrivateProfileString(kCoreSection, key, L"", settings::CoreIniPath());
  if (value.size() > kMaxIniValue) value.resize(kMaxIniValue);
  return value;
}

bool SameIgnoringCase(const std::string& a, const std::wstring& b) {
  const std::wstring wide = Utf8ToWide(a);
  // The sizes are compared first because std::equal takes its length from wide alone and would
  // read past the end of a shorter b.
  return wide.size() == b.size() && std::equal(wide.begin(), wide.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The project file of that name in the program folder, its name matched without regard to case
// (the exact spelling first, then the first other spelling by name); empty when none.
std::wstring FindProjectFile(const std::wstring& name, bool renameToExactName) {
  std::wstring folder;
  GetModuleDirectory(folder);
  std::vector<std::string> found;
  std::error_code error;
  // The error_code overloads keep a folder that cannot be listed from throwing: the loop is
  // skipped and found stays empty.
  for (fs::directory_iterator it(WideToUtf8(folder), error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && SameIgnoringCase(it->path().filename().string(), name)) {
      found.push_back(it->path().filename().string());
    }
  }
  std::wstring result;
  if (!found.empty()) {
    // A directory listing has no fixed order, so the sort makes the choice repeatable. With
    // "Qordb.4db" and "QORDB.4DB" present and no exact match, "QORDB.4DB" sorts first and is
    // taken.
    std::sort(found.begin(), found.end());
    const auto exact = std::find(found.begin(), found.end(), WideToUtf8(name));
    const std::wstring actual = Utf8ToWide(exact != found.end() ? *exact : found.front());
    result = folder + L"/" + actual;
    // A failed rename is only logged: result then keeps the path under the spelling found in the
    // folder.
    if (renameToExactName && actual != name) {
      const std::wstring renamed = folder + L"/" + name;
      if (RenameFile(result, renamed)) {
        result = renamed;
      } else {
        platform::console::Write(L"ERROR: Rename DB File Failed.\r\n");
      }
    }
  }
  CreateDirectoryChain(folder + L"/Temp");
  CreateDirectoryChain(folder + L"/DBFileVersion");
  return result;
}

// Length in UTF-16 units, as the stored text is measured.
size_t Utf16Length(const std::wstring& text) {
  // Where wchar_t has 32 bits, a character above 0xFFFF is one element here but two UTF-16 units,
  // so "a" followed by an emoji counts 3.
  size_t units = 0;
  for (wchar_t c : text) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

// The end of the text holding at most keep UTF-16 units.
std::wstring KeepLastUnits(const std::wstring& text, size_t keep) {
  size_t units = 0;
  size_t start = text.size();
  // Walks back from the end and stops before the first character that would not fit, so a two-unit
  // character is never split. With keep 3 and the text x, emoji, y, emoji, the last emoji and y
  // fill the 3 units and are returned.
  while (start > 0) {
    const size_t width = static_cast<uint32_t>(text[start - 1]) > 0xFFFF ? 2 : 1;
    if (units + width > keep) break;
    units += width;
    --start;
  }
  return text.substr(start);
}

}  // namespace

// ---------------------------------------------------------------- project file and settings

std::wstring CZaftGatewayCoreWrapper::PrepareDbFile4db() { return FindProjectFile(kProject4db, true); }

std::wstring CZaftGatewayCoreWrapper::PrepareDbFileS3db() { return FindProjectFile(kProjectS3db, false); }

// Lays the rules of qorcore.ini over the settings read from the project file. The user is handed
// to the rules but not copied back, so it stays as the project file gave it. The result is true in
// every case.
bool CZaftGatewayCoreWrapper::ReadCoreIni(DBConnectionSettings& settings) {
  // The shared rules of section core (default database, the installation's password of the
  // user, server); the engine core applies the same ones to its own settings.
  ProjectDBConfig config;
  config.host = settings.host;
  config.user = settings.user;
  config.database = settings.database;
  config.password = settings.password;
  ApplyCoreIni(config, settings::CoreIniPath());
  settings.host = config.host;
  settings.database = config.database;
  settings.password = config.password;

  const std::wstring database = CoreIniValue(L"defaultdb");
  // "0" counts as unset, like an empty value. Only the file is changed here; settings.database
  // already has its value from ApplyCoreIni.
  if (database.empty() || database == L"0") {
    // qorcore.ini holds the database password: the file stays readable by its owner only.
    platform::ini::WritePrivateProfileString(kCoreSection, L"defaultdb", kDefaultDatabase, settings::CoreIniPath(),
                                             platform::ini::IniFileMode::kOwnerOnly);
  }
  std::wstring language = CoreIniValue(L"lang");
  if (language.empty()) language = L"zh";
  settings.english = language == L"en";
  return true;
}

bool CZaftGatewayCoreWrapper::ReadSiteMode() {
  if (!m_dataAccess) return false;
  const std::wstring database = m_dataAccess->ReadOrCreateUnit01(L"sitemode", L"1");
  const std::wstring file = CoreIniValue(L"sitemode");
  if (file.empty()) return false;
  if (file == L"0" && database == L"0") {
    PrintLog(L"INFO : Init Engine(Simulation Mode)...\r\n", true);
    return true;
  }
  PrintLog(L"INFO : Init Engine(Site Mode)...\r\n", true);
  return false;
}

// ---------------------------------------------------------------- Init

bool CZaftGatewayCoreWrapper::Init(std::wstring projectFile) {
  if (projectFile.empty()) return false;
  // A reset starts again on the same file.
  m_projectFile = projectFile;
  // On a reset the core may still exist; it is then kept, together with the project file it was
  // built with.
  if (!m_core) m_core = std::make_unique<DataEngineCore>(projectFile);
  PrintLog(L"Reading DBFile:" + m_core->m_projectFile + L"\r\n");

  const SystemTime initTime = platform::time::LocalNow();
  std::wstring folder;
  GetModuleDirectory(folder);
  m_runLogPath =
      FormatW(L"%ls/log/qorlogic_err_%d_%02d_%02d.log", folder.c_str(), initTime.wYear, initTime.wMonth, initTime.wDay);

  if (IsMainProcess()) {
    // Cleared first because Init can run again in the same process. A group whose prefix is empty
    // or "0" adds nothing. ReadLogic hands the list to the strategy manager.
    m_excludedPrefixes.clear();
    for (int group = 1; group <= 10; ++group) {
      const std::wstring prefix = ReadThreadPrefixes(group);
      if (!prefix.empty() && prefix != L"0") m_excludedPrefixes.push_back(prefix);
    }
  }

  // Host and user stay empty when the project file has no connection record.
  DBConnectionSettings settings;
  settings.host.clear();
  settings.user.clear();
  m_core->ReadProjectConfig(settings, kDefaultDatabase);
  if (settings.host.empty() || settings.user.empty()) {
    PrintLog(L"ERROR: Read s3db Info(IP,Name) Failed, Please Check the s3db File.\r\n");
    // With the core gone, a later Init builds a new one and reads the project file again.
    m_core.reset();
    return false;
  }

  m_startTime = platform::time::LocalNow();
  const std::wstring startText = StartText(m_startTime);
  // Has to follow ReadProjectConfig, because the ini rules are applied over the host, database and
  // password read there.
  ReadCoreIni(settings);

  if (!m_dataAccess) m_dataAccess = std::make_unique<CZAFTDataAccess>(this);
  m_dataAccess->Settings() = settings;
  PrintLog(FormatW(L"Init Data Connection to %ls, mysql user:%ls\r\n", m_dataAccess->GetDbHost().c_str(),
                   Cp936ToWide(settings.user).c_str()));
  if (!m_dataAccess->ConnectDatabases(true, true)) {
    // Dropped so that a later Init starts with a new object. Until then AppendBadLogicInfo and
    // ReadLogLevel see the null pointer and do nothing.
    m_dataAccess.reset();
    return false;
  }
  // Remembered only after the connection succeeded, so a failed attempt leaves the previous good
  // settings in place.
  m_lastGoodSettings = settings;
  m_haveGoodSettings = true;
  m_resetWatch.reset();
  m_dataAccess->UpdateCoreStatus(WideToUtf8(BaseName()));
  WriteStartKeys(startText);

  PrintLog(L"Init Point Table...\r\n");
  // ReadSiteMode answers true for simulation, hence the reversal: true gives 0 and false gives 1.
  // DecideRunFlags tests for 1 inside ReadLogic, so the value must be set before that call.
  m_core->m_siteMode = ReadSiteMode() ? 0 : 1;
  if (!m_core->InitPointManager()) {
    PrintLog(L"ERROR: Init Point Table Failed, Please Check the DB File.\r\n");
    return false;
  }

  PrintLog(L"Init Logic Engine...\r\n");
  m_core->CreateSessions();
  PrintLog(FormatW(L"Init DB Connection to %ls\r\n", Cp936ToWide(m_core->m_settings.host).c_str()));
  if (!m_core->ConnectDatabases()) {
    PrintLog(L"ERROR: InitDBConnection Failed.\r\n");
    return false;
  }
  // A borrowed pointer: this wrapper owns the object, which must outlive the core's use of it.
  m_core->m_dataAccess = m_dataAccess.get();
  m_core->m_connected = 1;
  PrintLog(L"Reading Logics...\r\n");
  // Stays "0" until ReadLogic has found at least one strategy library and writes "1".
  m_dataAccess->Common().WriteUnit01(L"runlogic", L"0");

  if (!ReadLogic()) {
    PrintLog(L"Reading Logics Failed! No Logic will run, Please check logic file in DBFile.\r\n");
    return false;
  }
  PrintLog(L"Reading Logics Success!\r\n");
  // The faults are held in the member only until they are reported. Without prefixes they become
  // part of the full report in log and database; a process with prefixes just logs them.
  m_lastRunFaults = TakeStrategyFaults();
  if (m_prefixes.empty()) {
    ReportLastRunErrors();
  } else {
    for (const std::wstring& fault : m_lastRunFaults) PrintLog(fault);
  }
  m_lastRunFaults.clear();
  // Comes after ReadLogic has decided the run flags and after the report has read the status left
  // by the last run.
  StartLogicThreads();

  m_dataAccess->Common().ClearEvents();
  PrintLog(FormatW(L"%04d-%02d-%02d %02d:%02d:%02d  engine started successfully!\r\n", initTime.wYear, initTime.wMonth,
                   initTime.wDay, initTime.wHour, initTime.wMinute, initTime.wSecond));
  return true;
}

// Needs m_dataAccess, so Init calls it only after connecting. Run later writes logicstarttime
// again with a newer time.
void CZaftGatewayCoreWrapper::WriteStartKeys(const std::wstring& startText) {
  Zaftdatalink::CCommonDBAccess& common = m_dataAccess->Common();
  common.WriteUnit01(L"logicservertime", startText);
  common.WriteUnit01(L"logicstarttime", startText);
  common.WriteUnit01(L"logicversion", kLogicEngineVersion);
  // One key per process name: the file name without ".exe".
  std::wstring versionKey = m_programFileName;
  // "qorlogic.exe" becomes "qorlogic" and the key "version_qorlogic". The size test keeps the
  // unsigned subtraction from wrapping for a name shorter than four characters.
  if (versionKey.size() >= 4) versionKey.resize(versionKey.size() - 4);
  versionKey = L"version_" + versionKey;
  common.WriteUnit01(versionKey, kLogicEngineVersion);
  common.WriteUnit01Property03(versionKey, kLogicEngineVersion, startText);

  std::wstring count;
  // The count goes up only when the key can be read: "7" becomes "8", while a missing key is not
  // created here.
  if (m_dataAccess->ReadUnit01(L"logicstartcount", count)) {
    common.WriteUnit01(L"logicstartcount", std::to_wstring(platform::text::WideToInt64(count) + 1));
  }
}

// ---------------------------------------------------------------- strategies

bool CZaftGatewayCoreWrapper::ReadLogic() {
  // Replaces the manager of an earlier Init. The steps below build on each other: strategies are
  // read, fingerprinted, checked against the block list, loaded, linked, and only then given their
  // run flags.
  m_logicManager = std::make_unique<CLogicManager>(m_core->m_projectFile, nullptr, m_prefixes, m_excludedPrefixes);
  m_logicManager->SetDataAccess(m_dataAccess.get());
  if (IsMainProcess()) m_logicManager->StartSystemSchedule();
  PrintLog(FormatW(L"Reading logics files from DB:%ls.\r\n", m_core->m_projectFile.c_str()));
  if (!m_logicManager->ReadDLLfromDB(m_core->m_projectFile)) {
    PrintLog(L"Failed Reading logics and will quit.\r\n");
    return false;
  }
  const size_t count = m_logicManager->GetDlls().size();
  if (count > 0) m_dataAccess->Common().WriteUnit01(L"runlogic", L"1");
  PrintLog(FormatW(L"Read Logic count: %d.\r\n", static_cast<int>(count)));
  // Before any strategy code runs: a strategy that ended the process before stays unloaded.
  m_logicManager->SetFingerprints();
  // Compares the fingerprints set just before, and has to mark the blocked strategies before
  // LoadDllDetails runs.
  ApplyStrategyBlocks();

  PrintLog(L"Loading logic details.\r\n");
  const bool loaded = m_logicManager->LoadDllDetails();
  // A library may have replaced the fatal-signal handlers while it loaded.
  RestoreFatalSignalHandler();
  if (!loaded) {
    PrintLog(L"Failed in CZaftGatewayCoreWrapper::ReadLogic::LoadDllDetails, will quit.\r\n");
    return false;
  }
  PrintLog(L"Loading logic relationships.\r\n");
  if (!m_logicManager->InitRelationships()) {
    PrintLog(L"Failed in CZaftGatewayCoreWrapper::ReadLogic::InitRelationships, will quit.\r\n");
    return false;
  }
  PrintLog(L"Finish Load logic relationships.\r\n");
  DecideRunFlags();
  // An empty store is not a failure: the engine goes on with nothing to run.
  if (count == 0) PrintLog(L"No logics loaded, will keep logic engine running.\r\n");
  return true;
}

// Blocks the strategies listed in the block file and drops the lines that no longer apply. With
// lines A, A and B, where only B's fingerprint has changed, A is blocked once, the second A and B
// are dropped, and a single line is written back.
void CZaftGatewayCoreWrapper::ApplyStrategyBlocks() {
  const std::wstring path = StrategyBlockPath();
  const std::vector<StrategyBlock> blocks = ReadStrategyBlocks(path);
  std::vector<StrategyBlock> kept;
  for (const StrategyBlock& block : blocks) {
    CDLLObject* host = m_logicManager->FindDllByName(block.name);
    // A strategy another process runs, or one no longer in the store: its line stays.
    if (!host) {
      kept.push_back(block);
      continue;
    }
    if (host->GetFingerprint() != block.fingerprint) {
      PrintLog(FormatW(L"strategy %ls changed since it %ls: it runs again.\r\n", block.name.c_str(),
                       block.what.c_str()));
      continue;
    }
    if (host->IsBlocked()) continue;  // one line per strategy
    host->SetBlocked(true);
    kept.push_back(block);
    PrintLog(FormatW(L"ERROR: strategy %ls is not run: it %ls with this library and these parameters. It runs again "
                     L"when either changes, or when its line is removed from %ls.\r\n",
                     block.name.c_str(), block.what.c_str(), path.c_str()));
    AppendBadLogicInfo(FormatW(L"ERROR in Logic: %ls, Info:not run, it %ls (library %ls)\r\n", block.name.c_str(),
                               block.what.c_str(), host->GetDllPath().c_str()));
  }
  // kept takes its lines only from blocks, so equal sizes mean that nothing was dropped and the
  // file can stay as it is.
  if (kept.size() != blocks.size()) WriteStrategyBlocks(path, kept);
}

// In site mode a thread may run only when the database gives "1" for its name. In simulation mode
// a name without an entry is written as "1" and runs, while a stored value other than "1" still
// holds the thread back.
void CZaftGatewayCoreWrapper::DecideRunFlags() {
  const bool siteMode = m_core->m_siteMode == 1;
  for (CLogicDllThread* thread : m_logicManager->GetThreads()) {
    bool mayRun = false;
    if (siteMode) {
      mayRun = m_dataAccess->ReadUnit01OrInsertZero(thread->GetName()) == L"1";
    } else {
      std::wstring value;
      if (m_dataAccess->ReadUnit01(thread->GetName(), value)) {
        mayRun = value == L"1";
      } else {
        m_dataAccess->Common().WriteUnit01(thread->GetName(), L"1");
        mayRun = true;
      }
    }
    if (mayRun) {
      // The old flag has to be read before it is set: the restart flag marks a thread that goes
      // from off to on, not one that was already on.
      if (!thread->GetRunFlag()) thread->SetRestartFlag(true);
      thread->SetRunFlag(true);
    } else {
      thread->SetRunFlag(false);
    }
  }
}

// Starts every thread, including those whose run flag is off; the flag is not consulted here.
bool CZaftGatewayCoreWrapper::StartLogicThreads() {
  for (CLogicDllThread* thread : m_logicManager->GetThreads()) {
    PrintLog(thread->PrintInfo());
    thread->StartThread();
  }
  return true;
}

void CZaftGatewayCoreWrapper::ReportLastRunErrors() {
  if (!m_logicManager) return;
  std::wstring report = FormatW(L"==================ERROR LAST RUN REPORT START(%ls)==================\r\n",
                                StartText(platform::time::LocalNow()).c_str());
  for (CLogicDllThread* thread : m_logicManager->GetThreads()) {
    if (m_dataAccess->ReadUnit01OrInsertZero(thread->GetName()) != L"1") continue;
    for (CDLLObject* host : thread->GetDlls()) {
      std::wstring info;
      if (m_dataAccess->Common().ReadLogicStatusRange(host->GetDllName(), info)) {
        report += FormatW(L"ERROR in Logic: %ls, Info:%ls\r\n", host->GetDllName().c_str(), info.c_str());
      }
    }
  }
  // Strategies that hung the last stop or ended the last run with a fatal signal.
  for (const std::wstring& fault : m_lastRunFaults) report += fault;
  report += L"==================ERROR LAST RUN REPORT  END==================\r\n";
  PrintLog(report);
  AppendBadLogicInfo(report);
}

// Reads the stored text, appends to it and writes the whole back. Above kReportLimit units only
// the last kReportKeep units remain, so the oldest reports go first and the text may begin in the
// middle of a line. Without m_dataAccess the call does nothing.
void CZaftGatewayCoreWrapper::AppendBadLogicInfo(const std::wstring& text) {
  if (!m_dataAccess) return;
  std::wstring reports;
  m_dataAccess->ReadUnit01Property03(kBadLogicKey, L"", reports);
  reports += text;
  if (Utf16Length(reports) > kReportLimit) reports = KeepLastUnits(reports, kReportKeep);
  m_dataAccess->Common().WriteUnit01Property03(kBadLogicKey, L"", reports);
}

}  // namespace qorlogic
