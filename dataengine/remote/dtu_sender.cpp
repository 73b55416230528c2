// The DTU sender: construction, start, the sending operations, reception and the command thread.
// Files are in dtu_sender_files.cpp, the modem dialogue in dtu_sender_modem.cpp.
#include "dataengine/remote/dtu_sender.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/db/common_db_access.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/remote/dtu_sender_state.h"
#include "dataengine/remote/received_files.h"
#include "dataengine/remote/serial_port.h"
#include "dataengine/remote/tcp_data_sender.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/ini/ini_file.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/date_parse.h"

namespace {

// Turns the owner's texts into packages for the data centre and turns the centre's bytes into
// command rows the owner polls. On the way out a text is chunked, prefixed and handed to
// WriteFrame, which picks the serial ports or TCP by m_modemMode; the chunking senders hold
// m_sendLock from first to last package. On the way in OnRecData only queues a copy of the block,
// and the command thread takes off modem replies, assembles frames and dispatches them under
// m_rowLock. InitDTU has to open the link before anything is sent, and shutdown stops the
// transports before it joins the threads.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kMinuteMs = 60 * 1000;
// A write time counts only this many minutes after the last one.
constexpr int64_t kWriteTimeStepMinutes = 10;
// Defaults of the file package settings without a common access object.
constexpr int32_t kDefaultPackageSize = 4000;
constexpr int32_t kDefaultPackageIntervalWithoutAccess = 200;
// Text given to SplitString is read up to this many bytes.
constexpr std::size_t kSplitBytes = 8191;
// The number handed to the TCP transport's Init (kept there, not used).
constexpr int kTcpInitNumber = 1024;

// Local wall-clock time run through the same conversion as the centre's write times, so the two
// can be subtracted in UpdateDTUWriteTime.
int64_t NowMs() { return platform::time::ToEpochMs(platform::time::LocalNow()); }

// wcstol reads leading digits and gives 0 when there are none, so "12x" becomes 12 and an empty
// setting becomes 0.
int32_t ToInt(const std::wstring& text) { return static_cast<int32_t>(std::wcstol(text.c_str(), nullptr, 10)); }

}  // namespace

// Both serial ports and the TCP sender are created in either mode, so shutdown can call them
// without null checks. The last write time starts a day back, which lets the centre's first
// current time pass the ten-minute step.
CDTUSender::CDTUSender(Zaftdatalink::CCommonDBAccess* access, bool check, bool receive,
                       const std::string& secondAddress, const std::string& host, uint16_t port, bool modemMode,
                       int comPort, int baudRate)
    : m_primary(std::make_unique<CSerialPort>()),
      m_reserve(std::make_unique<CSerialPort>()),
      m_tcp(std::make_unique<CTCPDataSender>()),
      m_comPort(comPort),
      m_baudRate(baudRate),
      m_check(check),
      m_receive(receive),
      m_lastWriteTimeMs(NowMs() - kDayMs),
      m_lostFile(std::make_unique<FileTransfer>()),
      m_updateFile(std::make_unique<FileTransfer>()),
      m_modemMode(modemMode),
      m_host(host),
      m_port(port),
      m_secondAddress(secondAddress),
      m_access(access) {
  if (m_access != nullptr) {
    // Only the exact text "1" turns the reserve port on. Without an access object it stays off.
    m_reserveOn = m_access->ReadOrCreateUnit01(L"ReserverSerial", L"0") == L"1";
    m_reservePort = ToInt(m_access->ReadOrCreateUnit01(L"ReserverSerialPort", L"0"));
    m_packageSize = ToInt(m_access->ReadOrCreateUnit01(L"TCPSendFilePackageSize", L"4000"));
    m_packageInterval = ToInt(m_access->ReadOrCreateUnit01(L"TCPSendFilePackageInterval", L"1000"));
  } else {
    // These values last only in TCP mode; InitDTU replaces both with the modem constants when it
    // runs in modem mode.
    m_packageSize = kDefaultPackageSize;
    m_packageInterval = kDefaultPackageIntervalWithoutAccess;
  }
  m_loginWord = settings::Install().dtuModemLogin;
  const std::string ini = settings::CoreIniPath();
  m_allowCoreUpdate = platform::ini::GetPrivateProfileInt(L"dtu", L"allowcoreupdate", 0, ini) == 1;
  const int maxEntries = platform::ini::GetPrivateProfileInt(L"dtu", L"maxentries", 1000, ini);
  const int maxBytes = platform::ini::GetPrivateProfileInt(L"dtu", L"maxunpackbytes", 64 << 20, ini);
  // A negative entry would turn into a huge limit when cast to unsigned, so zero and below become
  // 0 first.
  m_maxEntries = maxEntries > 0 ? static_cast<uint64_t>(maxEntries) : 0;
  m_maxUnpackBytes = maxBytes > 0 ? static_cast<uint64_t>(maxBytes) : 0;
}

// The transports are stopped first because their callback holds a bare pointer to this object.
// After an earlier Exit the joins find nothing left to do.
CDTUSender::~CDTUSender() {
  m_tcp->Exit();
  m_primary->StopMonitoring();
  m_reserve->StopMonitoring();
  ExitThreads();
}

// These are plain ints that the sender's threads read without a lock, so set them before InitDTU
// or StartPeriodicSend.
void CDTUSender::SetPausesForTesting(int packageMs, int commandIdleMs, int modemStepMs, int periodicMs) {
  m_packagePauseMs = packageMs;
  m_commandIdleMs = commandIdleMs;
  m_modemStepMs = modemStepMs;
  m_periodicMs = periodicMs;
}

void CDTUSender::SetSerialSettingsPath(const std::string& iniPath) {
  m_primary->SetSettingsPath(iniPath);
  m_reserve->SetSettingsPath(iniPath);
}

// Once ExitThreads has set the event, each further pause returns at once, so a chunk loop under
// way finishes its remaining writes without delay. Zero or less skips the wait.
void CDTUSender::Pause(int ms) {
  if (ms > 0) m_exitEvent.Wait(ms);
}

bool CDTUSender::InitDTU() {
  // The event is manual-reset: if it were still set, Pause would never wait and packages would go
  // out back to back.
  m_exitEvent.Reset();
  if (m_modemMode) {
    if (m_access != nullptr) {
      // The modem's package size and interval overwrite the stored settings too, so unit01 and the
      // members agree.
      m_access->WriteUnit01(L"TCPSendFilePackageSize", std::to_wstring(kModemPackageSize));
      m_access->WriteUnit01(L"TCPSendFilePackageInterval", std::to_wstring(kModemPackageInterval));
    }
    m_packageSize = kModemPackageSize;
    m_packageInterval = kModemPackageInterval;
    m_primary->SetCommonDBAccess(m_access);
    // Monitoring starts only after the needed ports are open. A reserve port that is switched on
    // but cannot be opened fails the whole start, just as the primary does.
    if (!m_primary->Open(m_comPort, m_baudRate)) {
      m_initSuccess.store(false);
      PrintLog(platform::text::FormatW(L"ERROR: DTU Serial COM:%d Do Not Find Or Be Using...\r\n", m_comPort), true);
      return false;
    }
    if (m_reserveOn) {
      m_reserve->SetCommonDBAccess(m_access);
      if (!m_reserve->Open(m_reservePort, m_baudRate)) {
        m_initSuccess.store(false);
        PrintLog(platform::text::FormatW(L"ERROR: DTU Reserver Serial COM:%d Do Not Find Or Be Using...\r\n",
                                         m_reservePort),
                 true);
        return false;
      }
    }
    m_initSuccess.store(true);
    m_primary->StartMonitoring(&CDTUSender::OnRecData, this);
    // The reserve port gets no callback: it mirrors what is written, while received data comes
    // from the primary alone.
    if (m_reserveOn) m_reserve->StartMonitoring(nullptr, nullptr);
    if (!m_receive) {
      PrintLog(L"INFO : Init DTUEngine(Without Receive Fun) Success...\r\n", true);
      return true;
    }
    // Assigning to a std::thread that is still joinable ends the program, so a repeated call keeps
    // the running thread. Reception is switched on after this, when the queue has a consumer.
    if (!m_commandThread.joinable()) m_commandThread = std::thread(&CDTUSender::DTUThreadHandRecCmd, this);
    m_primary->SetReceiveOn(true);
    if (!m_check) {
      PrintLog(L"INFO : Init DTUEngine(With Receive Fun) Success...\r\n", true);
      return true;
    }
    // AT mode must be on before the first query, because HandRecCmd passes blocks to the modem
    // reply parser only in that mode. Otherwise the answers would be read as the centre's frames.
    EnterAtMode();
    m_modemRetries = 0;
    SendRDP_AT();
    WaitForParameters();
    ResetModem();
    // The outcome of the dialogue is only logged. A modem that never answered still gives true
    // here, since the port is open.
    if (!m_modemAnswered.load()) {
      PrintLog(L"ERROR: RTU-DTU:Can't Connect to DTU...\r\n", true);
      PrintLog(L"ERROR: Init DTUEngine Failed...\r\n", true);
    } else if (!m_parametersRead.load()) {
      PrintLog(L"ERROR: RTU-DTU:Get DTU Param Failed...\r\n", true);
    } else {
      PrintLog(L"INFO : Init DTUEngine(With Receive And Check Fun) Success...\r\n", true);
    }
    return true;
  }

  m_tcp->SetCommonDBAccess(m_access);
  const bool connected = m_tcp->Init(m_host, m_port, m_secondAddress, m_reconnectSeconds, kTcpInitNumber);
  m_initSuccess.store(connected);
  // The callback, the reconnect thread and the command thread are set up even when the first
  // connection failed, so a link that comes up later works without another InitDTU. The false
  // result reports only the first attempt.
  m_tcp->SetReceiveCallback(&CDTUSender::OnRecData, this);
  m_tcp->StartReconnectThread();
  if (!m_commandThread.joinable()) m_commandThread = std::thread(&CDTUSender::DTUThreadHandRecCmd, this);
  if (!connected) return false;
  PrintLog(L"INFO : Init TCPDataSender Engine Success...\r\n", true);
  return true;
}

// ---- writing

bool CDTUSender::WriteFrame(const std::string& text) {
  // The text is passed on at full length; this check only logs and spoils the result. A 5000-byte
  // text in TCP mode is over 4048, so the call returns false even if the write succeeds.
  const std::size_t limit = m_modemMode ? dtu::kModemTextLimit : dtu::kTcpTextLimit;
  const bool cut = text.size() > limit;
  if (cut) {
    OutPutLogErrString("DTU frame of " + std::to_string(text.size()) + " bytes cut to " + std::to_string(limit) +
                       ": " + text.substr(0, 40));
  }
  bool written;
  if (m_modemMode) {
    // The reserve's result is ignored; success depends on the primary port.
    if (m_reserveOn) m_reserve->WriteToPort(text);
    written = m_primary->WriteToPort(text);
  } else {
    written = m_tcp->WriteToPort(text);
  }
  return written && !cut;
}

bool CDTUSender::WriteRawFrame(const std::string& bytes) {
  if (m_modemMode) {
    if (m_reserveOn) m_reserve->WriteRaw(bytes);
    // The write comes before the size test, so more than 1024 bytes are still handed to the port
    // and then reported as false.
    return m_primary->WriteRaw(bytes) && bytes.size() <= dtu::kModemRawLimit;
  }
  return m_tcp->WriteRawToPort(bytes);
}

bool CDTUSender::SendData(const unsigned char* bytes, int n) {
  if (bytes == nullptr || n < 0) return false;
  // Here n is the index of the last byte, not a count: n = 0 sends one byte, and the buffer must
  // hold n + 1. SendDataByWrap takes n as a plain count.
  return WriteRawFrame(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n) + 1));
}

bool CDTUSender::SendDataByWrap(const char* text, int n) {
  if (text == nullptr || n < 0) return false;
  return WriteFrame(std::string(text, static_cast<std::size_t>(n)));
}

// TCP can ignore the overhead: a chunk under the default limits has at most 1021 characters, which
// leaves 3027 bytes of the 4048 for prefix and time.
dtu::ChunkLimits CDTUSender::LimitsFor(std::size_t overhead) const {
  // The modem's window ends where the package would pass its frame; TCP keeps the plain rule.
  return m_modemMode ? dtu::LimitsForOverhead(overhead) : dtu::ChunkLimits{};
}

void CDTUSender::BuildPackage(const std::string& text, std::vector<std::string>& chunks) {
  dtu::BuildPackage(text, chunks);
}

// The lock is held through the writes and pauses, so two chunked texts never interleave, but other
// chunked senders wait: three chunks at the default pause take about six seconds. A failed write
// does not stop the rest; it only makes the result false.
bool CDTUSender::SendChunked(const char* prefix, const SystemTime* time, const std::string& text) {
  Project::Tools::ScopedLock guard(m_sendLock);
  const std::string timeText = time != nullptr ? SystemTimeToText(*time) + ";" : std::string();
  std::vector<std::string> chunks;
  // The prefix, the time and its ";" are repeated in front of each chunk, so they count against
  // the frame limit.
  dtu::BuildPackage(text, chunks, LimitsFor(std::string_view(prefix).size() + timeText.size()));
  if (chunks.empty()) return false;
  bool ok = true;
  for (const std::string& chunk : chunks) {
    if (!WriteFrame(prefix + timeText + chunk)) ok = false;
    Pause(m_packagePauseMs);
  }
  return ok;
}

bool CDTUSender::SendWarningData(const SystemTime& time, const std::string& text) {
  return SendChunked("wdp:time:", &time, text);
}
bool CDTUSender::SendWarnigOperationData(const SystemTime& time, const std::string& text) {
  return SendChunked("wop:time:", &time, text);
}
bool CDTUSender::SendUserOperationData(const SystemTime& time, const std::string& text) {
  return SendChunked("orp:time:", &time, text);
}
bool CDTUSender::SendUnit01(const SystemTime& time, const std::string& text) {
  return SendChunked("udp:time:", &time, text);
}

// These records go out without a time field, hence the null time. An empty text sends nothing.
void CDTUSender::BuildAndSendOperationRecord() {
  std::string text;
  BuildOperationRecordValues(text);
  if (!text.empty()) SendChunked("orp:", nullptr, text);
}

void CDTUSender::SetPendingRealData(const SystemTime& time, const std::string& text) {
  Project::Tools::ScopedLock guard(m_sendLock);
  m_pendingTime = time;
  m_pendingText = text;
}

bool CDTUSender::SendData() {
  SystemTime time;
  std::string text;
  {
    // The inner scope releases the lock before SendChunked takes it again, and the copy lets
    // SetPendingRealData replace the text meanwhile. The pending text is not cleared, so periodic
    // sending repeats it until a new one is set.
    Project::Tools::ScopedLock guard(m_sendLock);
    time = m_pendingTime;
    text = m_pendingText;
  }
  return SendChunked("pdp:time:", &time, text);
}

// Each chunk becomes one numbered package, and summaries list the indices. Starting at index 0, 45
// chunks give summaries for 0..19, 20..39 and 40..44. The first two go out just before packages 19
// and 39, the third after the last package.
bool CDTUSender::SendData(const SystemTime& time, const std::string& text) {
  Project::Tools::ScopedLock guard(m_sendLock);
  std::vector<std::string> chunks;
  dtu::BuildPackage(text, chunks, LimitsFor(dtu::RealTimeOverhead()));
  if (chunks.empty()) return false;
  const std::string timeText = SystemTimeToText(time);
  auto summary = std::make_unique<dtu::CSummary>(timeText, m_numbering.base);
  bool ok = true;
  for (const std::string& chunk : chunks) {
    const std::string package = dtu::RealTimePackage(timeText, chunk, m_numbering.base, m_numbering.index);
    summary->Add(m_numbering.index);
    if (summary->Count() == dtu::kPackagesPerSummary) {
      if (!WriteFrame(summary->Finish())) ok = false;
      Pause(m_packagePauseMs);
      summary = std::make_unique<dtu::CSummary>(timeText, m_numbering.base);
    }
    // The resend store keeps the package under its index, with the base it carried.
    m_baseStore[m_numbering.index] = m_numbering.base;
    // Indices repeat under each new base, so the store never exceeds 1002 packages and a reused
    // index replaces the older one. Storing before the write means a package whose write failed
    // can still be requested again.
    m_resendStore[m_numbering.index] = package;
    // Advance has to follow the store and the summary entry, which both use the current index.
    // After base 1000, index 1001 comes base 1, index 0.
    m_numbering.Advance();
    if (!WriteFrame(package)) ok = false;
    Pause(m_packagePauseMs);
  }
  if (!WriteFrame(summary->Finish())) ok = false;
  Pause(m_packagePauseMs);
  return ok;
}

// Stored packages go out unchanged, with their original time and base. Indices not in the store
// are skipped and left out of the summary; if none is found, nothing is sent and the result is
// false.
bool CDTUSender::ReSendRealData(const std::string& indices) {
  Project::Tools::ScopedLock guard(m_sendLock);
  std::vector<std::string> resent;
  int32_t base = 0;
  bool ok = true;
  for (const std::string& piece : dtu::SplitNonEmpty(indices, ',')) {
    const int32_t index = static_cast<int32_t>(std::strtol(piece.c_str(), nullptr, 10));
    const auto found = m_resendStore.find(index);
    if (found == m_resendStore.end()) continue;
    if (!WriteFrame(found->second)) ok = false;
    Pause(m_packagePauseMs);
    resent.push_back(piece);
    // The closing summary carries the base of the last package found, together with the current
    // time.
    base = m_baseStore[index];
  }
  if (resent.empty()) return false;
  dtu::CSummary summary(SystemTimeToText(platform::time::LocalNow()), base);
  for (const std::string& piece : resent) summary.Add(piece);
  if (!WriteFrame(summary.Finish())) ok = false;
  Pause(m_packagePauseMs);
  return ok;
}

// Takes neither the send lock nor a pause, so the state can go out between the packages of a long
// text being sent by another thread.
bool CDTUSender::SendCmdState(const SystemTime& time, int32_t a, int32_t b, const std::string& text) {
  return WriteFrame(dtu::CmdStatePackage(SystemTimeToText(time), a, b, text));
}

// The pause spaces this frame from the caller's next one. Without the send lock it may still fall
// between another thread's packages.
bool CDTUSender::SendHeartBeat(const SystemTime& time) {
  const bool ok = WriteFrame(dtu::HeartBeatPackage(SystemTimeToText(time)));
  Pause(m_packagePauseMs);
  return ok;
}

bool CDTUSender::SendExecuteLog(const SystemTime& time, const std::string& text) {
  const bool ok = WriteFrame(dtu::LogPackage(SystemTimeToText(time), text));
  Pause(m_packagePauseMs);
  return ok;
}

bool CDTUSender::SendCoreStart(const std::string& text) {
  const bool ok = WriteFrame(dtu::RegistrationPackage(text));
  Pause(m_packagePauseMs);
  return ok;
}

bool CDTUSender::SendUpdateFileAck(int32_t n, const std::string& text) {
  return WriteFrame(dtu::UpdateAckPackage(n, text));
}

// ---- reception

int32_t CDTUSender::OnRecData(const unsigned char* bytes, int32_t length, void* user) {
  // user is the sender that InitDTU registered with the transport. The handler only copies and
  // queues, so the receiving thread is not held up by parsing or file work.
  if (user == nullptr || bytes == nullptr || length <= 0) return 0;
  DTUServerCmdInfo info;
  // A block longer than kDataSize keeps just its first kDataSize bytes.
  info.length = std::min<int32_t>(length, static_cast<int32_t>(DTUServerCmdInfo::kDataSize));
  std::copy(bytes, bytes + info.length, info.data.begin());
  static_cast<CDTUSender*>(user)->StoreDTUCmd(info);
  return 0;
}

// When the queue is full the new block is dropped and the older ones stay. The lock is released
// before logging, so the file write does not hold up the queue.
bool CDTUSender::StoreDTUCmd(const DTUServerCmdInfo& info) {
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queue.size() < kMaxQueuedBlocks) {
      m_queue.push_back(info);
      m_queueChanged.notify_all();
      return true;
    }
  }
  OutPutLogErrString("DTU receive queue full (" + std::to_string(kMaxQueuedBlocks) + " blocks): a block of " +
                     std::to_string(info.length) + " bytes dropped");
  return false;
}

unsigned CDTUSender::DTUThreadHandRecCmd(CDTUSender* sender) {
  if (sender == nullptr) return 0;
  sender->CommandLoop();
  return 0;
}

void CDTUSender::CommandLoop() {
  while (!m_readExit.load()) {
    HandRecCmd();
    std::unique_lock<std::mutex> guard(m_queueLock);
    // The predicate is tested under the queue lock, so a block stored just before the wait is not
    // missed. The timeout brings the loop back to HandRecCmd even on a silent line, which is what
    // lets an overdue AT mode end.
    m_queueChanged.wait_for(guard, std::chrono::milliseconds(m_commandIdleMs),
                            [this] { return !m_queue.empty() || m_readExit.load(); });
  }
}

// The assembler is used here without a lock and keeps its state between calls, so only one thread
// at a time may run this.
bool CDTUSender::HandRecCmd() {
  LeaveOverdueAtMode();
  for (;;) {
    DTUServerCmdInfo block;
    {
      std::lock_guard<std::mutex> guard(m_queueLock);
      if (m_queue.empty()) break;
      // The block is copied out so the lock is free during handling and new blocks can be queued
      // meanwhile.
      block = m_queue.front();
      m_queue.pop_front();
    }
    std::string_view bytes(reinterpret_cast<const char*>(block.data.data()), static_cast<std::size_t>(block.length));
    // The parser returns how many bytes were modem replies. If the first 12 bytes of a 60-byte
    // block end AT mode, the other 48 go on as the centre's data.
    if (m_atMode.load()) bytes.remove_prefix(GetDTU_TO_RTU(block.data.data(), block.length));
    bytes = DropLateResetEcho(bytes);
    if (bytes.empty()) continue;
    // Dropped is a running total, so the difference around Feed is what this block caused to be
    // lost.
    const std::size_t droppedBefore = m_assembler.Dropped();
    const std::vector<std::string> frames = m_assembler.Feed(bytes);
    if (m_assembler.Dropped() != droppedBefore) {
      OutPutLogErrString("DTU received " + std::to_string(m_assembler.Dropped() - droppedBefore) +
                         " bytes without a frame end; dropped");
    }
    for (const std::string& frame : frames) {
      AnalyzeReceive(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
    }
  }
  return true;
}

// The row lock is held for the whole handling, file frames included, so GetReceiveDTUServerEvent
// waits until the frame is done. Only null, empty or invalid input gives false; an unknown kind is
// logged and still counts as handled.
bool CDTUSender::AnalyzeReceive(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return false;
  Project::Tools::ScopedLock guard(m_rowLock);
  const dtu::ServerFrame frame =
      dtu::ClassifyServerFrame(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  switch (frame.kind) {
    case dtu::ServerFrameKind::kInvalid:
      return false;
    case dtu::ServerFrameKind::kCommand:
      UpdateReceiveBuffer(frame.body);
      break;
    case dtu::ServerFrameKind::kWriteTime:
      UpdateDTUWriteTime(frame.body);
      break;
    case dtu::ServerFrameKind::kUpdateFile:
      AnalyzeUpdateFile(frame.body);
      break;
    case dtu::ServerFrameKind::kLostFile:
      AnalyzeRecLogFile(frame.body);
      break;
    case dtu::ServerFrameKind::kUnknown:
      OutPutLogErrString(frame.text);
      PrintLog(L"ERROR: DTUServer Cmd Analyze Failed.\r\n", true);
      break;
  }
  return true;
}

void CDTUSender::UpdateReceiveBuffer(const std::string& body) {
  const std::string_view text = dtu::UpToSemicolon(body);
  // Logged before the row is checked, so commands that yield no row also leave a trace.
  OutPutLogString(std::string(text));
  std::vector<std::string> row = dtu::CommandRow(body);
  if (row.empty()) return;
  // When called from AnalyzeReceive the same thread already holds this lock, so the mutex has to
  // be recursive. Row and flag change together under it, so a poll cannot see one without the
  // other.
  Project::Tools::ScopedLock guard(m_rowLock);
  m_rows.push_back(std::move(row));
  m_commandReceived.store(true);
}

void CDTUSender::UpdateDTUWriteTime(const std::string& body) {
  const std::string_view text = dtu::UpToSemicolon(body);
  SystemTime time;
  if (!platform::time::ParseDateText(text, time)) return;
  const int64_t ms = platform::time::ToEpochMs(time);
  const int64_t diff = ms - m_lastWriteTimeMs;
  // Half a second is added away from zero before the division: 599,500 ms counts as 10 minutes and
  // is accepted, 599,499 ms counts as 9 and is ignored. Times before the last one give a value
  // below ten, so the stored time only moves forward.
  const int64_t minutes = (diff + (diff >= 0 ? 500 : -500)) / kMinuteMs;
  if (minutes < kWriteTimeStepMinutes) return;
  if (m_access != nullptr) m_access->WriteUnit01(L"dtusendtime", AnsiToWide(text));
  m_lastWriteTimeMs = ms;
}

// On true the caller's rows are replaced, not extended; on false they are left untouched.
bool CDTUSender::GetReceiveDTUServerEvent(std::vector<std::vector<std::string>>& rows) {
  Project::Tools::ScopedLock guard(m_rowLock);
  if (!m_commandReceived.load()) return false;
  rows = std::move(m_rows);
  // A moved-from vector has no guaranteed content, so it is cleared before new rows are added.
  m_rows.clear();
  m_commandReceived.store(false);
  // A lost file whose rows are handed over has been sent on; it may go to make room.
  for (const auto& row : rows) {
    if (row.size() == 2 && row[0] == "3") remote_files::NoteDone("filelog", row[1]);
  }
  return true;
}

bool CDTUSender::SetReceiveDTUServerEvent(bool flag) {
  // Only the flag changes. Clearing it hides waiting rows until the next command sets it again;
  // setting it with no rows makes the next poll return true with an empty list.
  m_commandReceived.store(flag);
  return true;
}

void CDTUSender::GetOutputByRecData(const std::string& text, std::vector<Zaftdatalink::CRealTimeDataEntry>& rows) {
  SystemTime time;
  std::vector<dtu::ReceivedItem> items;
  dtu::ParseReceivedData(text, time, items);
  // Entries are appended to what the caller already has, and they share the one time parsed from
  // the text.
  for (const auto& item : items) rows.emplace_back(time, item.name, AnsiToWide(item.value));
}

void CDTUSender::SplitString(const std::string& text, char separator, std::vector<std::string>& list) {
  list = dtu::SplitNonEmpty(std::string_view(text).substr(0, std::min(text.size(), kSplitBytes)), separator);
}

bool CDTUSender::AppendLog(const wchar_t* prefix, const std::string& text) {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return false;
  const SystemTime now = platform::time::LocalNow();
  // The date is part of the name, so each day and prefix gets its own file. Month and day have two
  // digits: month 5, day 3 ends in "_05_03.log".
  const std::wstring path =
      platform::text::FormatW(L"%ls/%ls_%d_%02d_%02d.log", folder.c_str(), prefix, now.wYear, now.wMonth, now.wDay);
  return platform::files::AppendLineCp936(platform::text::WideToUtf8(path),
                                          SystemTimeToWideText(now) + L" - " + AnsiToWide(text) + L"\n");
}

bool CDTUSender::OutPutLogString(const std::string& text) { return AppendLog(L"dtuservercmd", text); }
bool CDTUSender::OutPutLogErrString(const std::string& text) { return AppendLog(L"core_err", text); }

// ---- state and threads

std::string CDTUSender::GetSuccessBuffer() { return m_modemMode ? m_primary->GetLastSent() : m_tcp->GetLastSent(); }

bool CDTUSender::GetSendIdle(int seconds) {
  return m_modemMode ? m_primary->IsSendIdle(seconds) : m_tcp->IsSendIdle(seconds);
}

bool CDTUSender::GetDTUSuccess() {
  // In TCP mode the flag is refreshed from the live link on each call; in modem mode it keeps the
  // result of opening the ports.
  if (!m_modemMode) m_initSuccess.store(m_tcp->IsLinkUp());
  return m_initSuccess.load();
}

unsigned CDTUSender::DTUThreadFunc(CDTUSender* sender) {
  if (sender == nullptr) return 0;
  // A failed send is ignored and tried again next round. Pause ends early on exit, so the flag is
  // seen without waiting out the period.
  while (!sender->m_sendExit.load()) {
    sender->SendData();
    sender->Pause(sender->m_periodicMs);
  }
  return 0;
}

bool CDTUSender::StartPeriodicSend() {
  // The thread stays joinable until ExitThreads joins it, so this also refuses a second start
  // after the loop has ended but before the join.
  if (m_periodicThread.joinable()) return false;
  m_sendExit.store(false);
  m_periodicThread = std::thread(&CDTUSender::DTUThreadFunc, this);
  return true;
}

// The flags are set before the wake-ups, so a woken thread finds its exit condition true.
void CDTUSender::ExitThreads() {
  m_sendExit.store(true);
  m_readExit.store(true);
  m_exitEvent.Set();
  {
    // Notifying under the lock closes the gap between the waiter's test and its sleep; otherwise
    // the wake-up could be lost and the join would wait out the idle time.
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queueChanged.notify_all();
  }
  // A thread cannot join itself, so a call from one of these threads skips its own join. The
  // joinable test makes repeated calls harmless.
  if (m_commandThread.joinable() && m_commandThread.get_id() != std::this_thread::get_id()) m_commandThread.join();
  if (m_periodicThread.joinable() && m_periodicThread.get_id() != std::this_thread::get_id()) m_periodicThread.join();
}

// May be called before destruction; the destructor goes through the same steps again. The reserve
// is stopped only if it was in use.
bool CDTUSender::Exit() {
  m_tcp->Exit();
  m_primary->StopMonitoring();
  if (m_reserveOn) m_reserve->StopMonitoring();
  ExitThreads();
  return true;
}

// The flag has no effect: the text goes to the console either way.
void CDTUSender::PrintLog(const std::wstring& text, bool) { platform::console::Write(text); }
