#pragma once
// The Modbus TCP master: one object per device address (IP address and port). It reads the
// registers and coils of its points in read groups, keeps the received words in register entries,
// hands decoded values and heart-beat status points to the manager and writes values on request.
//
// Threads: a read thread (rounds, then the poll interval and the connection's extra pause), a
// reconnect thread (a check every 30 s) and the manager's threads (GetValueSet, SetValue,
// UpdatePointValue, Exit). The transport has no receive thread here: the thread that runs a round
// (the read thread, or a caller of the round steps) reads each reply itself, within the reply
// time-out, and reads what comes during its pauses (request gap, station pause, poll interval) as
// it waits them out, so that a reply is one thread's work. Locks: the round lock (a
// whole read round, a reconnect) before the point lock (points, register entries, the request
// state and the parser). No send happens under the point lock: a failed send pauses, and the value
// set must not wait for it. A round ends at the first send that fails on a closed link. Every
// wait of the driver ends on its stop flag.
//
// Polling is gated by the active-node flag (transport/active_node.h): a round reads nothing while it is clear.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/modbus_data_types.h"
#include "dataengine/fieldbus/modbus_groups.h"
#include "dataengine/fieldbus/modbus_tcp_frames.h"
#include "dataengine/transport/tcp_ip_comm.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

class CModbusTcpCtrl : public CTcpIpComm, public IFieldDriver {
 public:
  // The failure counter from which the reconnect thread drops and rebuilds the link.
  static constexpr int kReconnectFailures = 60;
  // Points whose last update is older than this leave the value set (bit points excepted).
  static constexpr int kMaxAgeSeconds = 600;

  CModbusTcpCtrl();
  // Ends what Exit has not (threads joined, link closed).
  ~CModbusTcpCtrl() override;

  // ---- settings, before Init (the debug level at any time)
  void SetAddress(const std::string& ipAddress, uint16_t port);
  void SetReadInterval(int ms) { m_requestGapMs = ms; }        // ModbusReadIntervalMS
  void SetTimeout(int ms) { m_replyTimeoutMs = ms; }           // modbustimeout
  void SetPollInterval(int seconds) { m_pollIntervalS = seconds; }  // modbuspollinterval
  void SetExtraPause(double seconds) { m_extraPauseS = seconds; }   // param10 of the host point
  void SetMultiCount(int span) { m_spanLimit = span; }         // modbusmutilcount
  void SetReadOneByOne(bool on) { m_readOneByOne = on; }       // modbusreadonebyone
  void SetDisableSingleRead(bool on) { m_singleReadsDisabled = on; }  // modbusdissingleread
  void SetIdInterval(int ms) { m_stationPauseMs = ms; }        // modbusidinterval
  void SetPrecision(int decimals) { m_precision = decimals; }  // precision
  void SetEngineIndex(int index) { m_engineIndex = index; }
  void SetDebugLevel(int level) { m_debugLevel.store(level); }  // debugmodbus
  int GetDebugLevel() const { return m_debugLevel.load(); }

  // ---- driver contract
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) override { m_logSession = session; }
  // False without points (nothing started). Otherwise builds the read groups, connects and starts
  // the read and reconnect threads, and returns whether the connection came up.
  bool Init() override;
  // Points updated within kMaxAgeSeconds (bit points: while their register answers), then the
  // connection's heart-beat and one per station, as "modbusTCP_<ip>_<port>[_<station>]_heart_beat_time".
  void GetValueSet(DriverValueSet& values) override;
  // The same pairs: the points' names and last decoded texts and the heart-beats of this call,
  // all kept by the driver (a point's text changes only when its words did). Between two calls
  // only the points whose words changed are decoded again, while no point may join or leave the
  // list (a register going stale or coming back, a point ageing out, a new point list); then
  // every point is visited again.
  const std::vector<DriverValueRef>& CurrentValues() override;
  // The positions of the last CurrentValues whose text may differ from the call before it.
  const DriverValueChanges* CurrentChanges() const override { return &m_changes; }
  // Converts the value for the device and writes it by the point's data type. False when not
  // connected, the name is unknown, or nothing was sent.
  bool SetValue(const std::wstring& pointName, double value) override;
  bool UpdatePointValue(const std::wstring& pointName, double value) override;
  // Stops both threads and the receive thread (joined) and closes the link. True.
  bool Exit() override;

  // ---- protocol
  using CComBase::SendReadCmd;
  // One read request; error receives the socket error number (0 when sent).
  virtual bool SendReadCmd(int station, int firstAddress, int lastAddress, int function, int& error);
  bool SendWriteCmd(int station, int address, int value, int function) override;
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  // The first register entry of (station, address) whose configured code reads with the same
  // function as function; null when none. Caller holds the point lock.
  DataPointEntry* FindPoint(int station, int address, int function);

  // ---- read rounds (the read thread's steps; public for tests)
  // Rebuilds the register entries and groups from the points (Init does it before the threads).
  void BuildModbusReadGroups();
  // One grouped round, the request gap after each request but the last: 1 when it ran, 0 when
  // passive, disconnected or abandoned.
  int SendReadCommandsByActive();
  // Reads the addresses of one group one at a time; true when any answered; quit set when the
  // link should be dropped (a send that failed on a closed link).
  bool SendOneByOneByActive(ModbusReadGroup& group, bool& quit);
  // One round with a request per register entry; it ends at the first send that fails on a closed
  // link.
  void SendOneByOneRound();

  // ---- state for the owner and tests
  int GetFailureCount() const { return m_failures.load(); }
  std::vector<ModbusReadGroup> GetReadGroups();
  std::vector<DataPointEntry> GetRegisterEntries();
  // Shortens the reconnect thread's check period and the poll interval (milliseconds; 0 keeps
  // the defaults). Before Init.
  void SetPeriodsForTesting(int reconnectCheckMs, int pollIntervalMs);

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  struct PointPlan;
  // Collects the registers of point p of m_points, takes their freshness, and returns its value text
  // (the plan's last decode), or null when it has none, is older than kMaxAgeSeconds (bit points
  // excepted) or a register is stale (point lock held). The words are decoded only when they differ
  // from those of the plan's last decode.
  const std::wstring* GetValueByDataTypeAndRange(std::size_t p, int64_t nowMs);
  // Hands sink(name, value text) each reported point, then the heart-beats (made into status, which
  // keeps them). Point lock held.
  // sink(p, name, value text); p is kStatusPoint for a heart-beat.
  template <typename Sink>
  void VisitValues(int64_t nowMs, DriverValueSet& status, Sink&& sink);
  // CurrentValues' two ways: every point, or (false when it cannot) the changed points only.
  void HandOffAll(int64_t nowMs);
  bool HandOffChanges(int64_t nowMs);
  // Value bookkeeping of the rounds and the parser (point lock held): a word stored in an entry
  // (its points decode again when it differs), a round the entry was not answered in.
  void StoreWord(DataPointEntry& entry, uint16_t word);
  void CountMiss(DataPointEntry& entry);
  bool WritePointValue(const DataPointEntry& point, double value);
  bool WriteBit(const DataPointEntry& point, double value);
  bool WriteSingle(const DataPointEntry& point, double value);
  bool WriteRegisters(const DataPointEntry& point, double value);
  bool CheckWriteParams(const DataPointEntry& point);
  // Clears the marks, checks and sends the group's request; a failed send counts, records point
  // error 35412 and leaves the socket error in error. True when sent.
  bool RequestGroup(ModbusReadGroup& group, int& error);
  // After a failed send: when the link is gone (a closed-link error or connected cleared), clears
  // connected for the reconnect thread and returns true, so that the round ends at once.
  bool EndRoundOnClosedLink(int error);
  void ParseReply(const ModbusTcpReply& reply);
  // now as epoch ms in nowMs.
  void MarkUpdated(DataPointEntry& entry, const SystemTime& now, int64_t nowMs);
  void AddFailures(int count);
  // Reads the link up to ms for a reply; false on time-out, stop or a lost link.
  bool WaitForReply(int ms);
  // Sleeps ms; false when the stop flag ended it.
  bool Pause(int64_t ms);
  // The round's pauses: sleeps ms reading what comes on the link meanwhile; false when the stop
  // flag ended it. Only the thread that runs the rounds.
  bool PauseReading(int64_t ms);
  void ReadThread();
  void ReconnectThread();
  void WriteDebugLog(const std::string& frameText);
  void DebugPrint(const wchar_t* format, const unsigned char* data, std::size_t count);
  void JoinThreads();

  struct RegisterKey {
    int station;
    int address;
    int function;  // read form
    bool operator==(const RegisterKey& other) const {
      return station == other.station && address == other.address && function == other.function;
    }
  };
  struct RegisterKeyHash {
    std::size_t operator()(const RegisterKey& key) const {
      return (static_cast<std::size_t>(static_cast<uint32_t>(key.station)) * 0x9E3779B97F4A7C15ull) ^
             (static_cast<std::size_t>(static_cast<uint32_t>(key.address)) << 3) ^ static_cast<std::size_t>(key.function);
    }
  };

  std::string m_host;
  uint16_t m_hostPort = kDefaultPort;
  int m_requestGapMs = 30;
  int m_replyTimeoutMs = 5000;
  int m_pollIntervalS = 2;
  double m_extraPauseS = 0.0;
  int m_spanLimit = kModbusDefaultSpanLimit;
  bool m_readOneByOne = false;
  bool m_singleReadsDisabled = false;
  int m_stationPauseMs = 500;
  int m_precision = 6;
  int m_engineIndex = 0;
  std::atomic<int> m_debugLevel{0};
  int m_reconnectCheckMs = 30000;
  int m_pollIntervalMsForTesting = 0;

  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;

  Project::Tools::Mutex m_pointLock;
  Project::Tools::Mutex m_roundLock;
  std::vector<DataPointEntry> m_points;
  std::unordered_map<std::wstring, std::size_t> m_pointByName;  // first point of each name
  std::vector<DataPointEntry> m_entries;
  std::vector<int32_t> m_entryPoint;  // per entry: its point in m_points, -1 for none
  std::unordered_map<RegisterKey, std::size_t, RegisterKeyHash> m_entryIndex;  // first match
  std::vector<ModbusReadGroup> m_groups;
  // Per point of m_points, what the value set needs every cycle, resolved once with the groups:
  // its data type, station and the entries of its registers (first match, -1 for none); and its
  // last decode, whose words are kept in m_planWords from firstEntry on.
  struct PointPlan {
    int code = 0;
    int station = 0;
    uint32_t firstEntry = 0;  // into m_planEntries and m_planWords
    uint32_t entryCount = 0;
    ModbusLastDecode last;
  };
  std::vector<PointPlan> m_plans;
  std::vector<int32_t> m_planEntries;
  std::vector<uint16_t> m_planWords;
  // updateTime of each entry and of each point as epoch ms, kept with it, so that the value set
  // compares numbers.
  std::vector<int64_t> m_entryStamps;
  std::vector<int64_t> m_pointStamps;
  // The heart-beats and the pairs of the last CurrentValues (manager's thread).
  DriverValueSet m_statusValues;
  // Per heart-beat, the time (whole seconds) its text was last made from; empty after a full visit.
  std::vector<SystemTime> m_beatSeconds;
  std::vector<DriverValueRef> m_currentRefs;
  // The hand-off of changes. Per entry, the points whose plans read it (m_entryPlanPoints from
  // m_entryPlanStart[entry] to m_entryPlanStart[entry + 1]); the points whose words changed since
  // the last CurrentValues; per point its position in m_currentRefs (-1: not listed) and its
  // station's index in m_stations, whose newest update m_stationStamps and m_stationTimes keep.
  static constexpr std::size_t kStatusPoint = SIZE_MAX;
  std::vector<uint32_t> m_entryPlanStart;
  std::vector<uint32_t> m_entryPlanPoints;
  std::vector<uint8_t> m_pointDirty;
  std::vector<uint32_t> m_dirtyPoints;
  std::vector<int32_t> m_pointPosition;
  std::vector<uint32_t> m_listedPoints;  // the points of m_currentRefs, in order
  std::vector<uint32_t> m_walkPoints;    // scratch of HandOffAll
  std::vector<int> m_stations;           // ascending
  std::vector<uint32_t> m_pointStation;
  std::vector<int64_t> m_stationStamps;
  std::vector<SystemTime> m_stationTimes;
  // The oldest update of a listed point that ages (bit points do not), at the last full visit.
  int64_t m_oldestListed = 0;
  // Set when the next CurrentValues must visit every point; m_changesKnown is cleared where the
  // change hand-off cannot follow the stamps (an entry filed under a point of another station).
  bool m_visitAll = true;
  bool m_changesKnown = false;
  bool m_listRebuilt = true;
  DriverValueChanges m_changes;
  ModbusTcpStream m_stream;
  SystemTime m_lastReplyTime;
  // The outstanding read request (point lock): the parser takes a coil reply's quantity from it.
  int m_requestStation = -1;
  int m_requestFunction = 0;
  int m_requestFirst = 0;
  int m_requestLast = 0;
  // The group being served by the round (read thread only).
  ModbusReadGroup m_current;

  std::atomic<int> m_failures{0};
  std::atomic<bool> m_stop{false};
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  // A whole, well-formed reply came since the last request went out.
  std::atomic<bool> m_replied{false};
  std::thread m_readThread;
  std::thread m_reconnectThread;
};
