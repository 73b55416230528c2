#pragma once
// The FC-protocol drive reader and writer: one object per FC host (IPv4 address and port) that
// carries the drives of its points (param3: the drive's bus address). The poll thread sends one
// parameter-read telegram per point; replies update every point of the address they carry. A
// write sends the value as the drive's process data.
//
// Threads: the poll thread (a cycle, then 2 s), the reconnect thread (a check every 5 s) and the
// manager's (GetValueSet, SetValue, UpdatePointValue, Exit). The transport has no receive thread
// here: the poll thread reads the replies (OnCommunication) as it waits out the request gaps and
// the pause after a cycle. Locks: the cycle lock (a poll cycle, a reconnect) before the telegram
// lock (points, the reply stream, building telegrams). Every wait ends on the stop flag.
//
// Polling is gated by the active-node flag (transport/active_node.h).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/fc_telegrams.h"
#include "dataengine/transport/tcp_ip_comm.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

class CFCBusTcpCtrl : public CTcpIpComm, public IFieldDriver {
 public:
  static constexpr uint16_t kDefaultFCPort = 5050;
  // Failed sends from which the reconnect thread rebuilds the link.
  static constexpr int kReconnectErrors = 60;
  // Points are reported while their update-age counter is below this.
  static constexpr int kReportAge = 10;

  CFCBusTcpCtrl();
  ~CFCBusTcpCtrl() override;

  // ---- settings, before Init
  void SetAddress(const std::string& ipAddress, uint16_t port);
  void SetRequestGap(int ms) { m_requestGapMs = ms; }
  void SetPrecision(int decimals) { m_precision = decimals; }
  void SetEngineIndex(int index) { m_engineIndex = index; }
  // Shortens the pause after a poll cycle and the reconnect check (milliseconds; 0 keeps the
  // defaults).
  void SetPeriodsForTesting(int cyclePauseMs, int reconnectCheckMs);

  // ---- driver contract
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  // False without points (nothing started). Otherwise connects, starts the poll and reconnect
  // threads (also when the connect failed: the reconnect thread keeps trying) and returns whether
  // it connected.
  bool Init() override;
  // Points with an update-age counter below kReportAge, then "time_update_fcbus<n>".
  void GetValueSet(DriverValueSet& values) override;
  // Converts the value for the drive, truncates it and sends its low 32 bits as process data.
  // False for an unknown name, without a link or for a failed send.
  bool SetValue(const std::wstring& pointName, double value) override;
  bool UpdatePointValue(const std::wstring& pointName, double value) override;
  // Stops the threads (joined) and closes the link. True.
  bool Exit() override;

  // ---- protocol; each returns whether the send succeeded
  using CComBase::SendReadCmd;
  using CComBase::SendWriteCmd;
  virtual bool SendReadCmd(int address);
  virtual bool SendWriteCmd(int address, uint32_t value);
  // Start or stop with a speed reference; offered to other programs, not used by the data engine.
  virtual bool SendControlCmd(int address, uint16_t reference, bool start);
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  // The first point of the drive address; null when none. Caller holds the telegram lock.
  DataPointEntry* FindEntry(int address);

  // One poll cycle as the poll thread runs it: 0 when passive, without a link or when the
  // link is lost during it, else 1.
  int RunCycle();

  int GetErrorCount() const { return m_errorCount.load(); }
  std::vector<DataPointEntry> GetPoints();

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  void AddErrors(int count);
  bool Pause(int64_t ms);
  // Sleeps ms reading the replies that come meanwhile (the poll thread's pauses); false when the
  // stop flag ended it.
  bool PauseReading(int64_t ms);
  void PollThread();
  void ReconnectThread();
  void JoinThreads();

  std::string m_host;
  uint16_t m_hostPort = kDefaultFCPort;
  std::atomic<bool> m_stop{false};
  std::vector<DataPointEntry> m_points;
  Project::Tools::Mutex m_telegramLock;
  int m_requestGapMs = 30;
  Project::Tools::Mutex m_cycleLock;
  std::atomic<int> m_errorCount{0};
  SystemTime m_lastReplyTime;
  int m_engineIndex = 0;
  int m_precision = 6;
  FCTelegramStream m_stream;
  int m_cyclePauseMs = 2000;
  int m_reconnectCheckMs = 5000;

  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  std::thread m_pollThread;
  std::thread m_reconnectThread;
};
