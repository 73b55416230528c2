// Restarts inside the process: the reset, received-file, upload and mode signals of the main loop,
// the engine stops, the close-event stop, and the two timed tasks (virtual-point requests and the
// hourly housekeeping).
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/point/data_point_manager.h"
#include "common/point/memory_link.h"
#include "common/tools/text_functions.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/file_transfer/core_file_transfer.h"
#include "dataengine/core/file_transfer/received_file_install.h"
#include "dataengine/core/wrapper/facade_transfer_owner.h"
#include "dataengine/core/wrapper/gateway_core_wrapper.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace {

using platform::text::FormatW;
using platform::time::OleDateTime;
using platform::time::OleDateTimeSpan;

constexpr wchar_t kRestartedLine[] = L"INFO : Core restarted, initializing...\r\n\r\n";

// An empty text and the exact text "0" both mean that no names were given. A text such as "0,P1"
// still counts as a list.
bool ListGiven(const std::wstring& text) { return !text.empty() && text != L"0"; }

}  // namespace

// ---- signals

bool GatewayCoreWrapper::CheckResetSignal() {
  if (!m_dataAccess) return true;
  // Only the exact text "1" asks for a restart; any other value leaves the engine running.
  if (m_dataAccess->ReadUnit01OrInsertZero(L"reset") != L"1") return true;
  Zaftdatalink::CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();
  // These rows must be written before ExitEngine, which destroys the data access behind this
  // reference. Clearing "reset" here keeps the next signal check from restarting the engine again.
  common.WriteUnit01(L"resetlogic", L"1");
  common.WriteUnit01(L"reset", L"0");
  common.WriteUnit01(L"corestatus", L"busy");
  PrintLog(L"INFO : Reset Signal Recved, Restarting...\r\n", true);
  ExitEngine();
  PrintLog(kRestartedLine, true);
  AppendWatchLog(platform::text::Utf8ToWide(platform::files::ProgramFileName()) + L" manual restart");
  // The project file path is left as it was, so a manual reset comes back on the same project.
  Reinitialise();
  return true;
}

bool GatewayCoreWrapper::CheckDBFileChanged() {
  // The received state belongs to the transfer object, so nothing happens here until a whole cycle
  // finds it set.
  if (!m_downloadTransfer || !m_downloadTransfer->IsReceived()) return true;
  if (m_dataAccess) {
    Zaftdatalink::CCommonDBAccess& common = m_dataAccess->GetCommonDBAccess();
    common.WriteUnit01(L"filerecved", L"finish");
    common.WriteUnit01(L"corestatus", L"busy");
  }
  PrintLog(L"INFO : DB File Changed, core is restarting...\r\n", true);
  // The received file becomes the one the selection below finds; the replaced files are kept in
  // DBFileVersion. When that fails the engine restarts on its current file.
  InstallReceivedProjectFile(m_downloadTransfer->GetReceivedFilePath(),
                             [this](const std::wstring& text) { PrintLog(text, true); });
  // This also frees the download transfer, so its received path has to be used before this point.
  ExitEngine();
  PrintLog(L"INFO : Core restarted, initializing...\r\n", true);

  // The same selection as in Run: kind 0 goes with a file from the first search, kind 1 with the
  // fallback. If both find nothing, the path stays empty and the kind is 1.
  m_projectFilePath = PrepareDBFile4db();
  m_projectFileKind = 0;
  if (m_projectFilePath.empty()) {
    m_projectFilePath = PrepareDBFileS3db();
    m_projectFileKind = 1;
  }
  Reinitialise();
  // ExitEngine freed the old transfer, so an object found here was made during the restart; after
  // a failed start there may be none.
  if (m_downloadTransfer) m_downloadTransfer->ClearReceived();
  return true;
}

bool GatewayCoreWrapper::CheckUploadRequest() {
  if (!m_uploadTransfer || !m_dataAccess) return true;
  // This row is both the trigger and the argument: a non-empty text asks for an upload to that
  // host.
  const std::wstring address = m_dataAccess->ReadOrCreateUnit01(L"uploadip", L"");
  if (address.empty()) return true;
  // The file the engine has open is preferred; the wrapper's own path serves only while there is
  // no engine. File, host and port are all set before the upload starts.
  m_uploadTransfer->SetFilePath(m_core ? m_core->GetProjectFilePath() : m_projectFilePath);
  m_uploadTransfer->ClearSent();
  m_uploadTransfer->SetPeerHost(address);
  m_uploadTransfer->SetPeerPort(m_uploadDestinationPort);
  m_uploadTransfer->StartUpload();
  // Emptying the row makes one request start one upload. Otherwise the next signal check would
  // start it again.
  m_dataAccess->GetCommonDBAccess().WriteUnit01(L"uploadip", L"");
  return true;
}

// Compares the mode the engine runs in with the requested one and restarts only when they differ.
bool GatewayCoreWrapper::CheckSiteMode() {
  if (!m_dataAccess || !m_core) return true;
  std::wstring value;
  if (!m_dataAccess->ReadUnit01(L"sitemode", value)) return true;
  const bool siteMode = m_core->GetSiteMode() != 0;
  if (siteMode && value == L"0") {
    // Leaving site mode needs the ini file to agree. A missing key reads as empty text, which is
    // not "0", so a row of "0" alone does not end site mode. Going the other way needs only the
    // row.
    if (IniValue(L"core", L"sitemode") != L"0") return true;
    PrintLog(L"INFO : Mode Changed to Simulation, core is restarting...\r\n", true);
  } else if (!siteMode && value == L"1") {
    PrintLog(L"INFO : Mode changed to site, core is restarting...\r\n", true);
  } else {
    // Reached when the row matches the running mode or holds anything other than "0" or "1".
    return true;
  }
  ExitEngine();
  PrintLog(kRestartedLine, true);
  Reinitialise();
  return true;
}

// Callers run ExitEngine first and, when the project changes, set m_projectFilePath before the
// call. AfterInit is skipped when the start fails, just as in Run.
void GatewayCoreWrapper::Reinitialise() {
  // A restart that cannot initialise is retried like the first start, so the loop never runs on
  // without an engine.
  if (InitWithRetry(m_projectFilePath)) AfterInit();
}

// ---- stops

bool GatewayCoreWrapper::ExitEngine() {
  Print(L"INFO : Start Unloading Logic Threads...\r\n");
  // resetlogic is left as it is: after a reset it must still read "1" when the logic engine looks.
  Print(L"INFO : Exit DataEngineCore...\r\n");
  // Remembered now because DestroyCore empties the pointer that the message below depends on.
  const bool hadCore = m_core != nullptr;
  DestroyCore();
  Print(hadCore ? L"Successfully.\r\n" : L"ERROR.\r\n");
  FreeTransfers();
  Print(L"INFO : Disconnect Database for Logic...\r\n");
  const bool hadAccess = m_dataAccess != nullptr;
  DestroyDataAccess();
  Print(hadAccess ? L"Successfully" : L"ERROR.\r\n");
  FreeRedundancy();
  return true;
}

// The same teardown order as ExitEngine, without console output. Each helper returns at once when
// its object is already gone, so this may follow either of the other stops.
bool GatewayCoreWrapper::StopEngine() {
  DestroyCore();
  FreeTransfers();
  DestroyDataAccess();
  FreeRedundancy();
  return true;
}

void GatewayCoreWrapper::CloseEventStop() {
  m_exit.store(true);
  // Raised ahead of the engine's teardown so the redundancy side hears of the stop early;
  // FreeRedundancy waits for its thread at the end.
  if (m_redundancy) m_redundancy->stopEvent.Set();
  DestroyCore();
  m_logTimes.clear();
  m_logTexts.clear();
  // The process ends next: nothing may keep running into its exit.
  FreeTransfers();
  DestroyDataAccess();
  FreeRedundancy();
}

void GatewayCoreWrapper::DestroyCore() {
  if (!m_core) return;
  m_core->SetWarningScanEnabled(false);
  // The core's threads see the exit flag and are waited for before the engine stops.
  m_core->StopThreads();
  m_core->ExitEngine();
  // The engine lets go of the redundancy record before it is destroyed. The record itself lives
  // until FreeRedundancy, which the three stops call after this method.
  m_core->SetRedundancyRecord(nullptr);
  m_core.reset();
}

void GatewayCoreWrapper::FreeTransfers() {
  // The loop takes the addresses of the members because a unique_ptr cannot be copied, and so that
  // reset empties the members themselves.
  for (std::unique_ptr<CCoreFileTransfer>* transfer : {&m_downloadTransfer, &m_uploadTransfer}) {
    if (!*transfer) continue;
    (*transfer)->SetOwner(nullptr);
    // The listener may be waiting for a sender: it ends before its object goes.
    (*transfer)->StopThreads();
    // With the members null, the received-file and upload checks do nothing until new transfers
    // exist.
    transfer->reset();
  }
}

void GatewayCoreWrapper::DestroyDataAccess() {
  if (!m_dataAccess) return;
  // The owner object is made in the constructor and stays through restarts, so it must drop its
  // pointer before the data access is deleted.
  m_transferOwner->SetFacade(nullptr);
  m_dataAccess->StopWorkerThread();
  m_dataAccess.reset();
}

void GatewayCoreWrapper::FreeRedundancy() {
  if (!m_redundancy) return;
  // Both the event and the stop request are given before Join, so a thread waiting on either can
  // end. The record is freed only after Join, because the thread may use it until then.
  m_redundancy->stopEvent.Set();
  m_redundancy->thread.RequestStop();
  m_redundancy->thread.Join();
  m_redundancy.reset();
}

// ---- timed tasks

void GatewayCoreWrapper::CheckVPointCommands(const OleDateTime& /*now*/) {
  if (!m_dataAccess || !m_core) return;
  std::vector<std::wstring> values;
  m_dataAccess->ReadUnit01Properties(L"vpoint_add_del", values);
  // The first value holds the names to add and the second those to remove; a missing value counts
  // as an empty list.
  const std::wstring addText = values.size() > 0 ? values[0] : std::wstring();
  const std::wstring removeText = values.size() > 1 ? values[1] : std::wstring();
  bool handled = false;

  CDataPointManager* table = m_core->GetPointManager();
  CZAFTDataLinkManager* manager = Manager();
  CMemoryLink* store = manager ? manager->GetMemoryLink() : nullptr;

  if (ListGiven(addText)) {
    PrintLog(L"Point VPoint Add Command Recved, Start Add\r\n", true);
    std::vector<std::wstring> names;
    SplitString(addText, L',', names);
    // Set once the text yields names, even if each of them is skipped below, so a command with
    // nothing left to do is still used up.
    if (!names.empty()) handled = true;
    Zaftdatalink::CRealTimeDBAccess::Rows rows;
    for (const std::wstring& name : names) {
      // An entry with an empty point name means the table does not know the name. Points already
      // known are skipped and keep their values.
      if (name.empty() || table == nullptr || !table->GetEntry(name).GetPointName().empty()) continue;
      table->AddVPoint(name);
      if (store != nullptr) {
        store->AddPoint(name);
        store->SetValueOn(name);
      }
      m_dataAccess->ResetPointValueBuffer(name);
      PrintLog(FormatW(L"Adding VPoint: %ls\r\n", name.c_str()), true);
      // A new point starts with the value "0", stamped with the time of the running cycle.
      rows.emplace_back(m_cycleTime, platform::text::WideToUtf8(name), L"0");
    }
    // In site mode the virtual-point engine brings the new points into the table itself.
    if (m_core->GetSiteMode() == 0 && !rows.empty()) {
      if (Zaftdatalink::CRealTimeDBAccess* realTime = m_core->GetRealTimeDBAccess()) realTime->AddRealTimeDatas_Input(rows);
    }
  }

  // Removal runs after adding, so a name in both lists, say V1, is added first and then taken out
  // again.
  if (ListGiven(removeText)) {
    PrintLog(L"Point VPoint Remove Command Recved, Start Remove\r\n", true);
    std::vector<std::wstring> names;
    SplitString(removeText, L',', names);
    if (!names.empty()) handled = true;
    for (const std::wstring& name : names) {
      if (name.empty() || table == nullptr || table->GetEntry(name).GetPointName().empty()) continue;
      table->RemoveVPoint(name);
      if (store != nullptr) store->RemovePoint(name);
      PrintLog(FormatW(L"Removing VPoint: %ls\r\n", name.c_str()), true);
    }
  }

  // Deleting the row keeps the next check from repeating the command.
  if (handled) m_dataAccess->GetCommonDBAccess().DeleteUnit01(L"vpoint_add_del");
}

void GatewayCoreWrapper::RunHousekeeping(const OleDateTime& now) {
  if (!m_dataAccess) return;
  Print(L"Check And Save WarningRecord Start\r\n");
  // A false result means that a problem was found, which is why it leads to the repair message.
  if (!m_dataAccess->CheckAndSaveWarningRecord()) {
    PrintLog(L"CheckAndSaveWarningRecord Found Problem, Repaired!!\r\n", true);
  }
  Print(L"Check And Save WarningRecord Finish\r\n");
  if (!m_dataAccess->CheckAndRepairHistoryDataTableHealthy()) {
    PrintLog(L"CheckAndRepairHistoryDataTableHealthy Found Problem, Repaired!!\r\n", true);
  }
  // With 48 hours to keep, a run on Wednesday at 10:00 gives Monday at 10:00 as the limit.
  const OleDateTime cutOff = now - OleDateTimeSpan(0, m_logicRecordReserveHours, 0, 0);
  m_dataAccess->DeleteLogicOutputPointRecord(DateTimeToWideText(cutOff));
}
