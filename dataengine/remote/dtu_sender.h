#pragma once
// The DTU sender: links the site to a remote data centre over a DTU modem (primary and optional
// reserve serial port) or TCP, chosen at construction. It sends values, warnings, records,
// settings, heart beats, logs and files as the packages of dtu_package.h, receives the centre's
// frames (commands, write time, update and lost files) and talks to the modem itself on request.
//
// The data engine creates no sender; an outside program links the dataengine library and owns one:
// construct, InitDTU, send; poll GetReceiveDTUServerEvent (and ScanAndSendLostPackage); Exit;
// delete. The centre is not authenticated: its frames come only over the sender's own link, every
// one is checked, and core updates are flagged only with qorcore.ini [dtu] allowcoreupdate=1.
//
// Threads: the owner's, the periodic send thread (StartPeriodicSend), the command thread, the
// transports' receive threads (OnRecData) and the TCP reconnect thread. The send lock guards the
// chunking and the pending text; the command-row lock is held while one server frame is handled.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/db/dtu_records.h"
#include "common/db/realtime_data_entry.h"
#include "dataengine/remote/dtu_modem_codec.h"
#include "dataengine/remote/dtu_package.h"
#include "dataengine/remote/dtu_server_frames.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}
class CSerialPort;
class CTCPDataSender;

class CDTUSender {
 public:
  static constexpr int kPackagePauseMs = 2000;
  static constexpr int kCommandIdleMs = 1000;
  static constexpr int kPeriodicSendMs = 5000;
  static constexpr int kModemWaitSteps = 60;
  static constexpr int kModemStepMs = 1000;
  static constexpr int kModemRetries = 60;
  // Modem steps the modem has to echo its reset in; then the sender leaves AT mode on its own.
  static constexpr int kResetEchoSteps = 5;
  static constexpr int kReconnectSeconds = 30;
  static constexpr std::size_t kMaxQueuedBlocks = 1024;
  static constexpr int kModemPackageSize = 1000;
  static constexpr int kModemPackageInterval = 2000;
  static constexpr int kSlots = 1024;

  // access: borrowed, may be null. check: run the modem dialogue in InitDTU; receive: start the
  // command thread. The reserve port and the package settings are read from unit01 here.
  CDTUSender(Zaftdatalink::CCommonDBAccess* access, bool check, bool receive, const std::string& secondAddress,
             const std::string& host, uint16_t port, bool modemMode, int comPort, int baudRate);
  ~CDTUSender();
  CDTUSender(const CDTUSender&) = delete;
  CDTUSender& operator=(const CDTUSender&) = delete;

  // Opens the port(s) or connects, and starts the threads; false when a port cannot be opened or
  // the TCP connection failed (its reconnect thread keeps trying).
  bool InitDTU();

  // ---- sending
  // Raw write of the n + 1 bytes 0..n.
  bool SendData(const unsigned char* bytes, int n);
  // The first n bytes as a wrapped frame. A frame over the transport's limit is cut, logged, false.
  bool SendDataByWrap(const char* text, int n);
  // The pending text as "pdp:time:" packages; false without chunks or when a write failed.
  bool SendData();
  // Numbered real-time packages with their summaries; false without chunks or when a write failed.
  bool SendData(const SystemTime& time, const std::string& text);
  bool SendWarningData(const SystemTime& time, const std::string& text);
  bool SendWarnigOperationData(const SystemTime& time, const std::string& text);
  bool SendUserOperationData(const SystemTime& time, const std::string& text);
  bool SendUnit01(const SystemTime& time, const std::string& text);
  void BuildAndSendOperationRecord();
  // The chunking rule of the TCP link.
  static void BuildPackage(const std::string& text, std::vector<std::string>& chunks);
  bool SendCmdState(const SystemTime& time, int32_t a, int32_t b, const std::string& text);
  bool SendHeartBeat(const SystemTime& time);
  bool SendExecuteLog(const SystemTime& time, const std::string& text);
  bool SendCoreStart(const std::string& text);
  // Sends the stored packages of the listed indices again, then one summary.
  bool ReSendRealData(const std::string& indices);

  // ---- files
  bool SendFile(const std::string& path);
  bool SendRealDataFile(const std::string& path, int32_t n);
  bool SendHistoryDataFile(const std::string& path, int32_t n);
  bool SendUpdateFileAck(int32_t n, const std::string& text);
  void AnalyzeUpdateFile(const std::string& body);
  void AnalyzeRecLogFile(const std::string& body);
  // True when any update package is still missing.
  bool ScanAndSendLostPackage();
  // Lost flag clear: path = the last extracted path (then cleared), true when not empty. Set: lost =
  // the missing package numbers ("1,5,9"), the flag cleared, true.
  bool ScanAndSendLostPackage(std::string& path, std::string& lost);

  // ---- modem dialogue
  bool SendRDP_AT();
  bool SendRDP_Login();
  bool SendRDP_QueryDTUID();
  bool SendRDP_QueryDSCIP();
  bool SendRDP_QueryCSQ();
  bool SendRDP_Reset();
  bool SendLogin();
  bool SendLogin1();
  bool SendQueryState();
  // The modem's replies of one block, line by line, up to and with the one that ends AT mode (the
  // reset's echo). Returns the bytes handled; the rest of the block is the centre's.
  std::size_t GetDTU_TO_RTU(const unsigned char* bytes, int length);
  // One reply line; true when it ended AT mode.
  bool HandleModemReply(std::string_view line);
  // A reset echo that comes after AT mode was left for its lateness is dropped from the front of
  // the next block.
  std::string_view DropLateResetEcho(std::string_view bytes);
  bool RestartDTU();
  void SetDTUToRTU(bool on) {
    std::lock_guard<std::mutex> guard(m_atModeLock);
    m_atModeDeadlineMs.store(0);
    m_atMode.store(on);
  }
  // Enters AT mode (no deadline while the dialogue runs).
  void EnterAtMode();
  // Sends the reset and gives the modem kResetEchoSteps modem steps to echo it.
  void ResetModem();
  // Leaves AT mode with a log line when the reset was not echoed in time.
  void LeaveOverdueAtMode();
  std::string GetDTUCSQInfo();
  std::string GetDTUIdLine();
  std::string GetCentreLine();

  // ---- threads and reception
  // Sends the pending text every 5 s until the send-exit flag; 0 for a null sender.
  static unsigned DTUThreadFunc(CDTUSender* sender);
  static unsigned DTUThreadHandRecCmd(CDTUSender* sender);
  // One pass of the command thread's loop: handles every queued block; true.
  bool HandRecCmd();
  static int32_t OnRecData(const unsigned char* bytes, int32_t length, void* user);
  // Appends a block to the queue; false (logged) when the queue holds kMaxQueuedBlocks.
  bool StoreDTUCmd(const DTUServerCmdInfo& info);
  bool AnalyzeReceive(const unsigned char* bytes, int length);
  void UpdateReceiveBuffer(const std::string& body);
  void UpdateDTUWriteTime(const std::string& body);
  bool GetReceiveDTUServerEvent(std::vector<std::vector<std::string>>& rows);
  bool SetReceiveDTUServerEvent(bool flag);
  void GetOutputByRecData(const std::string& text, std::vector<Zaftdatalink::CRealTimeDataEntry>& rows);
  static void SplitString(const std::string& text, char separator, std::vector<std::string>& list);
  static uint32_t BufferToInt(const unsigned char* bytes) { return dtu::BufferToInt(bytes); }
  // Lines of log/dtuservercmd_Y_MM_DD.log and log/core_err_Y_MM_DD.log (code page 936).
  bool OutPutLogString(const std::string& text);
  bool OutPutLogErrString(const std::string& text);

  // ---- state
  std::string GetSuccessBuffer();
  bool GetSendIdle(int seconds);
  bool GetDTUSuccess();
  bool Exit();
  void ExitThreads();
  bool GetReadThreadExit() const { return m_readExit.load(); }
  bool GetSendThreadExit() const { return m_sendExit.load(); }
  bool GetRecThreadExit() const { return m_recExit.load(); }
  void PrintLog(const std::wstring& text, bool flag);

  // ---- ours
  // The text and time SendData() sends.
  void SetPendingRealData(const SystemTime& time, const std::string& text);
  // Starts DTUThreadFunc on a thread of the sender's own; false when it already runs.
  bool StartPeriodicSend();
  int32_t PackageSize() const { return m_packageSize; }
  int32_t PackageInterval() const { return m_packageInterval; }
  bool ReserveOn() const { return m_reserveOn; }
  int32_t CurrentBase() const { return m_numbering.base; }
  int32_t CurrentIndex() const { return m_numbering.index; }
  // Tests shorten the pauses: between packages, of the idle command thread, of the modem waits
  // and retries, and of the periodic send; the TCP reconnect period in seconds.
  void SetPausesForTesting(int packageMs, int commandIdleMs, int modemStepMs, int periodicMs);
  void SetReconnectSecondsForTesting(int seconds) { m_reconnectSeconds = seconds; }
  void SetFileIntervalForTesting(int ms) { m_packageInterval = ms; }
  // Ini file of the COM mapping (tests).
  void SetSerialSettingsPath(const std::string& iniPath);
  // The modem login word (by default qorcore.ini [install] dtumodemlogin).
  void SetModemLoginWord(const std::string& word) { m_loginWord = word; }

 private:
  struct FileTransfer;

  // One wrapped frame through the active transport(s); false when a write failed or it was cut.
  bool WriteFrame(const std::string& text);
  bool WriteRawFrame(const std::string& bytes);
  // A pause that ends early on Exit.
  void Pause(int ms);
  bool SendChunked(const char* prefix, const SystemTime* time, const std::string& text);
  dtu::ChunkLimits LimitsFor(std::size_t overhead) const;
  bool SendFileFrames(const char* prefix, const std::string& path, bool numbered, int32_t n);
  void CommandLoop();
  void HandleFrame(const std::string& frame);
  void InstallReceivedFile(FileTransfer& transfer, const std::string& folderName, bool update, bool withFlags);
  bool WaitForParameters();
  bool SendModem(dtu::ModemSend send);
  bool AppendLog(const wchar_t* prefix, const std::string& text);

  std::unique_ptr<CSerialPort> m_primary;
  std::unique_ptr<CSerialPort> m_reserve;
  std::unique_ptr<CTCPDataSender> m_tcp;
  int32_t m_comPort;
  int32_t m_baudRate;
  std::thread m_periodicThread;
  std::atomic<bool> m_sendExit{false};
  std::thread m_commandThread;
  std::atomic<bool> m_recExit{false};
  std::string m_pendingText;
  SystemTime m_pendingTime{};
  std::atomic<bool> m_readExit{false};
  std::atomic<bool> m_atMode{false};
  std::atomic<int64_t> m_atModeDeadlineMs{0};  // steady ms; 0: none
  std::atomic<bool> m_lateResetEcho{false};    // AT mode left without the reset's echo
  std::mutex m_atModeLock;                     // entering and leaving AT mode
  std::atomic<bool> m_parametersRead{false};
  std::atomic<bool> m_modemAnswered{false};
  std::atomic<bool> m_commandReceived{false};
  bool m_check;
  bool m_receive;
  Project::Tools::Mutex m_sendLock;
  Project::Tools::Mutex m_rowLock;
  int64_t m_lastWriteTimeMs;
  dtu::Numbering m_numbering;
  int32_t m_filePackageNumber = 0;
  std::map<int32_t, std::string> m_resendStore;
  std::map<int32_t, int32_t> m_baseStore;
  std::vector<std::vector<std::string>> m_rows;
  dtu::CFrameAssembler m_assembler;
  std::unique_ptr<FileTransfer> m_lostFile;
  std::unique_ptr<FileTransfer> m_updateFile;
  bool m_reserveOn = false;
  int32_t m_reservePort = 0;
  std::mutex m_modemLock;  // the three reply texts
  std::string m_centreLine;
  std::string m_idLine;
  std::string m_signalText;
  std::atomic<int> m_modemStep{0};
  std::atomic<int> m_modemRetries{0};
  std::mutex m_queueLock;
  std::condition_variable m_queueChanged;
  std::deque<DTUServerCmdInfo> m_queue;
  bool m_modemMode;
  std::string m_host;
  uint16_t m_port;
  std::string m_secondAddress;
  std::atomic<bool> m_initSuccess{false};
  int32_t m_packageSize = 1000;
  int32_t m_packageInterval = 2000;
  Zaftdatalink::CCommonDBAccess* m_access;
  std::string m_loginWord;
  bool m_allowCoreUpdate = false;
  uint64_t m_maxEntries = 1000;
  uint64_t m_maxUnpackBytes = 64ULL << 20;
  platform::sync::Event m_exitEvent{platform::sync::Event::Mode::kManualReset, false};
  int m_packagePauseMs = kPackagePauseMs;
  int m_commandIdleMs = kCommandIdleMs;
  int m_modemStepMs = kModemStepMs;
  int m_periodicMs = kPeriodicSendMs;
  int m_reconnectSeconds = kReconnectSeconds;
};
