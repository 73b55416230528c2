#pragma once
// The Modbus RTU master: one object per serial line (COM port). It reads the registers and coils
// of the points on its line in read groups, keeps the received words in register entries, hands
// decoded values and one heart-beat status point to the manager, writes values on request,
// reopens the port when the line has been silent for five minutes, and collects its messages for
// the core error log.
//
// Threads: a read thread (rounds, then the poll interval; a turn takes at least kMinTurnMs), a
// reconnect thread (a check every 30 s), the transport's monitor thread (the reply parser) and the
// manager's threads (GetValueSet, SetValue, UpdatePointValue, Exit). Locks, in the order they may be
// taken: exchange (one request and its reply wait: a group read, one address of a single-address
// pass or of a one-by-one round, a write; so one request is on the line at a time) → send (handing a frame to the transport, a whole reconnect) → point (points, register
// entries, the reply buffer) ; the message lock guards the message memory alone. Every wait of the
// master ends on its stop flag.
//
// A reply is reassembled from the blocks the transport hands over by the length its function
// gives; only a whole frame with a good CRC that answers the request on the line (its station, its
// function or the exception form of it, the byte count of its quantity, the echo of a write) is an
// answer. Anything else, a late reply to an earlier request included, is dropped unstored. The
// status point shows the time of the last frame with a good CRC; the reconnect wait restarts with
// it or a successful reopen.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/modbus_data_types.h"
#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_rtu.h"
#include "dataengine/transport/serial_port_ctrl.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

class CModbusRTUCtrl : public CSerialPortCtrl, public IFieldDriver {
 public:
  // Minutes without a valid reply after which the port is reopened; also the flush period.
  static constexpr int kReconnectMinutes = 5;

  CModbusRTUCtrl();
  // Ends what Exit has not, then closes the port.
  ~CModbusRTUCtrl() override;

  // ---- settings, before Init (the debug level at any time)
  void SetComPort(int port) { m_comPort = port; }
  void SetBaudRate(int baudRate) { m_comBaudRate = baudRate; }
  void SetParityLetter(char parity) { m_comParity = parity; }
  void SetReadInterval(int ms) { m_requestGapMs = ms; }        // ModbusReadIntervalMS
  void SetTimeout(int ms) { m_replyTimeoutMs = ms; }           // modbustimeout
  void SetPollInterval(int seconds) { m_pollIntervalS = seconds; }  // modbuspollinterval
  void SetMultiCount(int span) { m_spanLimit = span; }         // modbusmutilcount
  void SetReadOneByOne(bool on) { m_readOneByOne = on; }       // modbusreadonebyone
  void SetDisableSingleRead(bool on) { m_singleReadsDisabled = on; }  // modbusdissingleread
  void SetIdInterval(int ms) { m_stationPauseMs = ms; }        // modbusidinterval
  void SetPrecision(int decimals) { m_precision = decimals; }  // precision
  void SetSaveLog(bool on) { m_saveLog = on; }                 // modbussavelog (kept, not used)
  void SetDebugLevel(int level) { m_debugLevel.store(level); }  // debugmodbus
  int GetDebugLevel() const { return m_debugLevel.load(); }
  int GetComPort() const { return m_comPort; }
  bool GetSaveLog() const { return m_saveLog; }

  // ---- driver contract
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) override { m_logSession = session; }
  // False without points (nothing started). Otherwise builds the read groups, opens the port,
  // starts the monitor thread and then the read and reconnect threads (also when the port could
  // not be opened: the reconnect thread opens it later); true when the port is open and served.
  bool Init() override;
  // The values of the points whose registers answered within the last 10 rounds, then
  // "modbusRTU_COM<n>_heart_beat_time" with the time of the last valid reply.
  void GetValueSet(DriverValueSet& values) override;
  // Converts the value for the device, writes it by the point's data type and waits for the
  // device's answer; false when the name is unknown, nothing was sent, no answer came in time or
  // the device answered with an exception. A bit write needs a fresh word of its register.
  bool SetValue(const std::wstring& pointName, double value) override;
  bool UpdatePointValue(const std::wstring& pointName, double value) override;
  // Ends the read, reconnect and monitor threads, then closes the port. True.
  bool Exit() override;

  // ---- protocol
  bool SendReadCmd(int station, int firstAddress, int lastAddress, int function) override;
  bool SendWriteCmd(int station, int address, int value, int function) override;
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  // The first register entry of (station, address) whose configured code reads with the same
  // function as function; null when none. Caller holds the point lock.
  DataPointEntry* FindPoint(int station, int address, int function);

  // ---- rounds (the read thread's steps; public for tests)
  void BuildReadGroups();
  void ReadByGroups();
  void ReadOneByOne();
  // True when a valid reply came in time.
  bool ReadGroup(ModbusReadGroup& group);
  // True when any address of the group got a valid reply.
  bool ReadGroupSingly(ModbusReadGroup& group);
  // Reopens the port; the new connected flag.
  bool Reconnect();
  // Restarts the five-minute wait before the next reopen (after a successful one).
  void ResetHeartBeat();
  // Writes the remembered messages to the log session and empties the memory.
  void FlushMessages();
  // Prints a line; with remember it also goes into the message memory.
  void PrintMessage(const std::wstring& text, bool remember);

  // ---- state for the owner and tests
  bool IsConnected() const { return m_connected.load(); }
  SystemTime GetHeartBeatTime();
  std::vector<ModbusReadGroup> GetReadGroups();
  std::vector<DataPointEntry> GetRegisterEntries();
  std::size_t GetMessageCount();
  // Shortens the reconnect thread's check period and the poll interval (milliseconds; 0 keeps
  // the defaults). Before Init.
  void SetPeriodsForTesting(int reconnectCheckMs, int pollIntervalMs);
  // Turns of the read thread so far (a round and its pause).
  uint64_t GetReadTurnCount() const { return m_readTurns.load(); }

  // Shortest turn of the read thread: with a poll interval of 0 and a closed port a round returns
  // at once, and the thread must not spin.
  static constexpr int64_t kMinTurnMs = 100;

 private:
  // The request on the line, as the reply parser matches replies against it (point lock).
  struct PendingRequest {
    bool active = false;
    bool write = false;
    int station = 0;
    int function = 0;  // as sent
    int first = 0;     // address, as configured
    int quantity = 0;  // registers or coils
    std::vector<uint16_t> words;  // a write's words (coils: 0 or 1), stored once it is acknowledged
    unsigned char head[6] = {};   // a write's first six bytes, which its acknowledgement echoes
  };
  // Hands a frame to the transport and makes request the one replies are matched against.
  // Nothing happens while the port is closed.
  void SendPackage(const unsigned char* frame, std::size_t length, const PendingRequest& request);
  // Sends a write frame whose acknowledgement stores words from address on.
  void SendWriteFrame(const std::vector<unsigned char>& frame, int address, const std::vector<uint16_t>& words);
  // One whole frame with a good CRC; true when it answers the pending request (point lock held).
  bool ParseFrame(const unsigned char* frame, std::size_t length);
  bool MatchesPending(const unsigned char* frame, std::size_t length) const;
  void StoreAcknowledgedWrite(const SystemTime& now);
  void MarkGroupException(int address, int station, int function);
  void StoreWord(DataPointEntry& entry, uint16_t word, const SystemTime& now);
  // Clears the marks, checks and sends the group's request; true when sent.
  bool RequestGroup(ModbusReadGroup& group);
  // Appends the value of point index of m_points; its words are decoded only when they changed
  // since its last decode (point lock held).
  void GetValueByDataTypeAndRange(std::size_t index, DriverValueSet& values);
  bool WritePointValue(const DataPointEntry& point, double value);
  bool CheckWriteParams(const DataPointEntry& point);
  bool WriteBit(const DataPointEntry& point, double value);
  bool WriteSingle(const DataPointEntry& point, double value);
  bool WriteRegisters(const DataPointEntry& point, double value);
  // Waits up to ms for the answer to the pending request; false on time-out or stop (the request
  // is then no longer pending, so a late answer is dropped).
  bool WaitForReply(int ms);
  // Sleeps ms; false when the stop flag ended it.
  bool Pause(int64_t ms);
  void ReadThread();
  void ReconnectThread();
  void WriteDebugLog(int startAddress, const unsigned char* data, std::size_t count);
  void DebugFrame(const char* direction, int startAddress, const unsigned char* data, std::size_t count);
  void JoinThreads();

  CModbusRTU m_frames;
  int m_comPort = 0;
  int m_comBaudRate = 9600;
  char m_comParity = 'N';
  int m_requestGapMs = 30;
  int m_replyTimeoutMs = 5000;
  int m_pollIntervalS = 2;
  int m_spanLimit = kModbusDefaultSpanLimit;
  bool m_readOneByOne = false;
  bool m_singleReadsDisabled = false;
  int m_stationPauseMs = 500;
  int m_precision = 6;
  bool m_saveLog = false;
  std::atomic<int> m_debugLevel{0};
  int m_reconnectCheckMs = 30000;
  int m_pollIntervalMsForTesting = 0;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;

  Project::Tools::Mutex m_pointLock;
  Project::Tools::Mutex m_exchangeLock;
  Project::Tools::Mutex m_sendLock;
  Project::Tools::Mutex m_messageLock;
  std::vector<DataPointEntry> m_points;
  std::vector<DataPointEntry> m_entries;
  std::map<std::tuple<int, int, int>, std::size_t> m_entryIndex;  // (station, address, read function)
  std::vector<ModbusReadGroup> m_groups;
  bool m_groupsBuilt = false;
  // Per point of m_points, made with the groups: its last decode, and where its words are kept in
  // m_lastWords (ModbusRegisterCount of them).
  std::vector<ModbusLastDecode> m_lastDecodes;
  std::vector<std::size_t> m_lastWordOffsets;
  std::vector<uint16_t> m_lastWords;

  // The first address of the last read request, for the debug lines (point lock).
  int m_startAddress = 0;
  PendingRequest m_pending;        // point lock
  bool m_replyException = false;   // the last answer was an exception reply (point lock)
  std::vector<unsigned char> m_reply;  // bytes of a reply not yet complete (point lock)
  SystemTime m_heartBeat;              // last valid reply (point lock)
  int64_t m_reconnectBaseMs = 0;       // last valid reply or successful reopen, epoch ms (point lock)
  SystemTime m_lastFlush;
  std::map<std::wstring, SystemTime> m_messages;
  ModbusReadGroup m_current;

  std::atomic<bool> m_connected{false};
  std::atomic<uint64_t> m_readTurns{0};
  std::atomic<bool> m_stop{false};
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::Event m_replyEvent{platform::sync::Event::Mode::kAutoReset, false};
  std::thread m_readThread;
  std::thread m_reconnectThread;
};
