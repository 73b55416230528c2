/*
 * Drives one gateway process from start to stop. Run takes the instance lock, repeats Init until
 * it succeeds, and then loops over UpdateInputOutput until the exit flag or a stop request ends
 * it. Init builds the engine and the data-access object in a fixed order, since the database
 * settings come from the engine and the engine later borrows the data access. Both stay in members
 * after a failed attempt, so StopEngine has to clear them before the next one. Waits go through
 * Pause, which a stop request cuts short.
 */
#include "s7engine/core/gateway_core_wrapper.h"

#include <cmath>
#include <optional>

#include "common/s7/s7_address.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/ini/ini_file.h"
#include "platform/supervisor/supervisor_notify.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "s7engine/core/core_log.h"
#include "s7engine/core/data_engine_core.h"
#include "s7engine/core/datalink_manager.h"
#include "s7engine/db/data_access.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/link/siemens_link.h"
#include "s7engine/point/data_point_manager.h"

namespace s7engine {

namespace {

using platform::text::FormatW;

constexpr wchar_t kTimingSection[] = L"testperiods";
constexpr wchar_t kGatewaySection[] = L"zaftgateway";
constexpr wchar_t kDelayKey[] = L"delaywhenstart";
// Kept as text because the same value is written back to config.ini and then converted to seconds.
constexpr wchar_t kDefaultDelay[] = L"15";
constexpr wchar_t kCoreSection[] = L"core";
constexpr wchar_t kPasswordKey[] = L"dbpassword";
constexpr wchar_t kIgnoreListKey[] = L"point_ignore_list";
constexpr wchar_t kProjectFileName[] = L"qordb.4db";
constexpr char kLocalHost[] = "127.0.0.1";
constexpr int kDefaultPort = 3306;
// The program's own name has this many characters; the copy's number follows it.
constexpr std::size_t kProgramNameLength = 18;
constexpr std::size_t kExeSuffixLength = 4;

// Asking for 0 as the default lets one test cover a missing key as well as a zero or negative one;
// each gives the fallback. A retry or pause time can therefore not become 0 through config.ini.
int TimingValue(const std::string& iniPath, const wchar_t* key, int fallback) {
  const int value = platform::ini::GetPrivateProfileInt(kTimingSection, key, 0, iniPath);
  return value > 0 ? value : fallback;
}

// The cast cuts toward zero, so half a unit is added away from zero first: 14.6 becomes 15.1 and
// gives 15, while 14.4 becomes 14.9 and gives 14.
int RoundedSeconds(double seconds) {
  return static_cast<int>(seconds < 0 ? seconds - 0.5 : seconds + 0.5);
}

}  // namespace

// Backslashes are turned into slashes first, so one search serves both styles and the result has
// slashes only. "C:\app\bin" gives "C:/app"; a path without a separator comes back whole, and a
// trailing separator merely loses that separator.
std::wstring GetParentFolder(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  const std::size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

// Each field passes its own default as the fallback, so the defaults live in the Timing struct
// alone. loopMs has no key here and keeps its default.
GatewayCoreWrapper::Timing GatewayCoreWrapper::ReadTiming(const std::string& iniPath) {
  Timing t;
  t.initRetryMs = TimingValue(iniPath, L"initretryms", t.initRetryMs);
  t.instancePauseMs = TimingValue(iniPath, L"instancepausems", t.instancePauseMs);
  t.inputRetryMs = TimingValue(iniPath, L"inputretryms", t.inputRetryMs);
  t.reconnectMs = TimingValue(iniPath, L"reconnectms", t.reconnectMs);
  return t;
}

// A file name of four characters or fewer gives an empty name. The result names the instance lock,
// the version row and the core status row, so renaming the executable changes all three.
std::wstring GatewayCoreWrapper::BaseName() {
  const std::wstring file = GetExeFileName();
  return file.size() > kExeSuffixLength ? file.substr(0, file.size() - kExeSuffixLength) : std::wstring();
}

// "qorSiemenseTCPCore2" has 19 characters, so the text from index 18 on is "2" and the number is
// 2. The length test also keeps substr from being asked for a missing tail.
int GatewayCoreWrapper::ProcessRunningNumber(const std::wstring& baseName) {
  if (baseName.size() <= kProgramNameLength) return 0;
  return platform::text::WideToInt(baseName.substr(kProgramNameLength));
}

std::wstring GatewayCoreWrapper::SaveVersionInfo(const std::wstring& baseName) { return L"version_" + baseName; }

GatewayCoreWrapper::GatewayCoreWrapper() : m_startTime(platform::time::LocalNow()) {}

GatewayCoreWrapper::~GatewayCoreWrapper() { StopEngine(); }

// Null returns to the wrapper's own request, so m_stopRequest can be dereferenced everywhere
// without a test. The engine's stop check reads this pointer at each call and so follows a later
// change.
void GatewayCoreWrapper::SetStopRequest(platform::signals::CStopRequest* request) {
  m_stopRequest = request != nullptr ? request : &m_ownStopRequest;
}

bool GatewayCoreWrapper::Pause(int ms) { return !m_stopRequest->WaitForRequest(ms); }

std::string GatewayCoreWrapper::ConfigIniPath() const { return platform::files::ProgramFolder() + "/config.ini"; }

// The time and the text are pushed together because SaveLogToFile pairs them by index. A saved
// line goes to the file at once, with the time at which it was logged.
void GatewayCoreWrapper::PrintLog(const std::wstring& text, bool save) {
  platform::console::Write(text);
  if (!save) return;
  m_logTimes.push_back(platform::time::LocalNow());
  m_logTexts.push_back(text);
  SaveLogToFile();
}

void GatewayCoreWrapper::SaveLogToFile() {
  for (std::size_t i = 0; i < m_logTexts.size() && i < m_logTimes.size(); ++i) {
    AppendSiemenseCoreLog(SystemTimeToWideText(m_logTimes[i]) + L"    " + m_logTexts[i]);
  }
  m_logTimes.clear();
  m_logTexts.clear();
}

// An empty result means that the project file could not be opened, and Init refuses an empty path.
// The log folder is created in either case, so that start-up errors can be recorded.
std::wstring GatewayCoreWrapper::PrepareDBFile4db() {
  std::wstring folder;
  GetModuleDirectory(folder);
  const std::wstring candidate = GetParentFolder(folder) + L"/" + kProjectFileName;
  std::wstring result;
  if (platform::files::CanOpenForReading(platform::text::WideToUtf8(candidate))) result = candidate;
  const std::wstring logFolder = folder + L"/log";
  if (!platform::files::IsDirectory(platform::text::WideToUtf8(logFolder))) CreateDirectoryChain(logFolder);
  return result;
}

// The order matters: the warning scan is switched off and the exit flag set before the threads are
// stopped, and the engine is freed only after ExitEngine. The engine goes before the data access
// because Init gave it a bare pointer to that object. Both pointers are null afterwards, so a
// repeated call, such as the destructor's after Run, does nothing.
void GatewayCoreWrapper::StopEngine() {
  if (m_engine) {
    m_engine->SetWarningScanEnabled(false);
    m_engine->SetExitFlag(true);
    m_engine->StopThreads();
    m_engine->ExitEngine();
    m_engine.reset();
  }
  if (m_dataAccess) {
    m_dataAccess->StopWorkerThread();
    m_dataAccess.reset();
  }
}

void GatewayCoreWrapper::CloseEventStop() {
  if (m_engine) m_engine->SetExitFlag(true);
  StopEngine();
  m_logTimes.clear();
  m_logTexts.clear();
}

// An empty path fails before anything is created. On a later failure the objects already made are
// left to the caller, which must run StopEngine before trying again.
bool GatewayCoreWrapper::Init(std::wstring projectFilePath) {
  if (projectFilePath.empty()) return false;
  if (!m_timingFixed) m_timing = ReadTiming(ConfigIniPath());
  if (!m_engine) {
    m_engine = std::make_unique<DataEngineCore>(projectFilePath);
    m_engine->SetOwner(this);
    m_engine->SetStopCheck([this] { return m_stopRequest->StopRequested(); });
  }
  m_engine->SetReconnectPauseMs(m_timing.reconnectMs);
  platform::console::Write(FormatW(L"INFO : Reading DBFile:%ls\r\n", m_engine->GetProjectFilePath().c_str()));

  const std::string iniPath = ConfigIniPath();
  // Taken before the databases are connected and stored as m_startTime once they are, so the time
  // spent connecting and loading points counts toward the start delay.
  const SystemTime noted = platform::time::LocalNow();
  std::wstring delay = platform::ini::ReadProfileValue(kGatewaySection, kDelayKey, iniPath).value_or(L"");
  if (delay.empty()) delay = kDefaultDelay;
  // Writing the value back makes the key visible in config.ini after the first start; a missing or
  // empty key is stored, and used, as 15.
  platform::ini::WritePrivateProfileString(kGatewaySection, kDelayKey, delay, iniPath,
                                           platform::ini::IniFileMode::kOwnerOnly);
  m_startDelay = platform::text::WideToInt(delay);

  // The facade logs in as the installation's administrator; config.ini core/dbpassword, when set,
  // is its password. Never printed.
  const settings::InstallSettings install = settings::Install();
  std::wstring password = platform::ini::ReadProfileValue(kCoreSection, kPasswordKey, iniPath).value_or(L"");
  if (password.empty()) password = platform::text::Utf8ToWide(install.adminPassword);

  if (!m_dataAccess) m_dataAccess = std::make_unique<CZAFTDataAccess>();
  DBConnectionSettings& connection = m_dataAccess->ConnectionSettings();
  // The engine's own database (the project file's), so that every object of the copy meets the
  // same tables.
  const CoreDBSettings& engineSettings = m_engine->GetSettings();
  connection.realTimeDbName = engineSettings.dbName;
  connection.commonDbName = engineSettings.dbName;
  connection.host = kLocalHost;
  connection.port = engineSettings.port > 0 ? engineSettings.port : kDefaultPort;
  connection.user = install.adminUser;
  connection.password = platform::text::WideToUtf8(password);
  // The data access is dropped at once on failure, so the next attempt starts with new sessions.
  // The engine stays until StopEngine.
  if (!m_dataAccess->ConnectDatabases()) {
    m_dataAccess->StopWorkerThread();
    m_dataAccess.reset();
    return false;
  }
  const std::wstring baseName = BaseName();
  m_dataAccess->GetCommonDBAccess().UpdateCoreStatus(baseName);
  m_startTime = platform::time::OleDateTime(noted);

  m_engine->Init();
  m_engine->SetHost(kLocalHost);
  if (!m_engine->ConnectDatabases()) {
    PrintLog(L"ERROR: InitDBConnection Failed.\r\n", true);
    return false;
  }

  // A value of "0" stands for no list and must not be split, or a point named "0" would be
  // ignored.
  const std::wstring ignore = m_dataAccess->ReadUnit01OrInsertZero(kIgnoreListKey);
  m_ignoreList.clear();
  if (ignore != L"0") SplitString(ignore, L',', m_ignoreList);
  platform::console::Write(
      FormatW(L"INFO : Reading Ignore Points Count:%d...\r\n", static_cast<int>(m_ignoreList.size())));
  platform::console::Write(L"INFO : Reading Points in DB file...\r\n");

  const int number = ProcessRunningNumber(baseName);
  PrintLog(FormatW(L"Process Running Number: %d\r\n", number), true);
  m_engine->InitPointList(m_ignoreList, number);
  CDataPointManager* points = m_engine->GetPointManager();
  // An empty list counts as a failed start, so Run tears down and tries again after the retry
  // pause.
  if (points->GetAllPointCount() == 0) {
    PrintLog(L"ERROR: Points List Empty.\r\n", true);
    return false;
  }
  PrintLog(platform::text::Utf8ToWide(
               platform::text::Format("INFO : Points List: SiemensTCP:%d.\r\n", points->GetSiemensPointCount())),
           true);

  PrintLog(L"INFO : Starting Engine...\r\n", true);
  if (!m_engine->InitEngine()) {
    PrintLog(L"ERROR: InitEngine Failed!\r\n", true);
    return false;
  }
  // The link holds its copies of the points; the name map stays for the command lookups.
  points->ClearAllPointListExceptOPC();
  // The engine borrows this pointer, so it is handed over only once the engine has started, and
  // before the warning scan is enabled.
  m_engine->SetDataAccess(m_dataAccess.get());
  m_engine->GetDataLinkManager()->SetDatabaseLogSwitch(0);
  m_engine->SetWarningScanEnabled(true);
  PrintLog(FormatW(L"INFO : %ls qorSiemenseTCPCore(%ls) started successfully!\r\n",
                   platform::time::OleDateTime(platform::time::LocalNow()).Format(L"%Y-%m-%d %H:%M:%S ").c_str(),
                   kVersion),
           true);
  return true;
}

// The version row is written before its property03, which carries the current local time under the
// same key.
void GatewayCoreWrapper::WriteVersionAndStatus() {
  if (!m_dataAccess) return;
  const std::wstring baseName = BaseName();
  const std::wstring key = SaveVersionInfo(baseName);
  CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();
  common.WriteUnit01(key, kVersion);
  common.WriteUnit01Property03(SystemTimeToWideText(platform::time::LocalNow()), key, kVersion);
  common.UpdateCoreStatus(baseName);
}

// Input comes first: if it fails, this pass neither executes nor discards commands. A failed
// command update is only printed and still returns true, so false refers to the input write alone.
bool GatewayCoreWrapper::UpdateInputOutput() {
  platform::console::Write(L"GatewayCoreWrapper::UpdateInputOutput Start\r\n");
  CZAFTDataLinkManager* manager = m_engine ? m_engine->GetDataLinkManager() : nullptr;
  if (manager == nullptr) return false;
  if (!manager->UpdateInputTable()) {
    PrintLog(L"ERROR: UpdateInputTable Failed. Will delay 60 seconds...\r\n", true);
    Pause(m_timing.inputRetryMs);
    return false;
  }
  const platform::time::OleDateTime now(platform::time::LocalNow());
  const int elapsed = RoundedSeconds((now - m_startTime).GetTotalSeconds());
  // m_writesPending stays true until one pass has discarded the waiting commands, so even with a
  // delay of 0 the first successful pass discards instead of executing. With a delay of 15, an
  // elapsed time of 14.6 s rounds to 15 and passes this test.
  if (!m_writesPending && elapsed >= m_startDelay) {
    std::wstring report;
    if (!manager->UpdateOutputTable(report)) {
      platform::console::Write(L"ERROR: Update Output Values Failed.\r\n");
    } else if (!report.empty()) {
      platform::console::Write(report);
    }
    return true;
  }
  if (elapsed < m_startDelay) {
    platform::console::Write(
        FormatW(L"INFO : qorSiemenseTCPCore will enable set value after %d seconds.\r\n", m_startDelay - elapsed));
  }
  manager->DiscardOutputCommands();
  m_writesPending = false;
  return true;
}

// Timing is read before the lock is tried because a refused second instance already needs its
// pause length. That path returns without a teardown, as no engine exists yet.
void GatewayCoreWrapper::Run() {
  if (!m_timingFixed) m_timing = ReadTiming(ConfigIniPath());
  const std::wstring baseName = BaseName();
  if (!m_instance.TryAcquire(platform::text::WideToUtf8(baseName))) {
    PrintLog(FormatW(L"ERROR: Another %ls is running, Start failed.\r\n", baseName.c_str()), true);
    Pause(m_timing.instancePauseMs);
    return;
  }
  PrintLog(FormatW(L"---- qorSiemenseTCPCore(%ls) starting ----\r\n", kVersion), true);
  m_projectFilePath = PrepareDBFile4db();
  while (!Init(m_projectFilePath)) {
    // Clears what the failed attempt left, so the next Init builds a new engine and data access.
    StopEngine();
    if (m_stopRequest->StopRequested()) {
      CloseEventStop();
      return;
    }
    platform::console::Write(L"ERROR: Init DB File Failed, Try again after 30 seconds automatic...\r\n");
    if (!Pause(m_timing.initRetryMs)) {
      CloseEventStop();
      return;
    }
  }
  WriteVersionAndStatus();
  platform::supervisor::CSupervisorNotify& supervisor = platform::supervisor::CSupervisorNotify::Instance();
  // Readiness is reported only after a successful Init, so the supervisor does not count a
  // retrying process as started.
  supervisor.Ready();
  while (m_engine && !m_engine->GetExitFlag()) {
    supervisor.Pulse();
    if (!Pause(m_timing.loopMs)) break;
    // The result is ignored on purpose of the loop: a failed exchange has already paused, and the
    // next round tries again.
    UpdateInputOutput();
    if (m_stopRequest->StopRequested()) break;
  }
  // Sent before the teardown, which can take time while threads stop.
  supervisor.Stopping();
  CloseEventStop();
}

}  // namespace s7engine
