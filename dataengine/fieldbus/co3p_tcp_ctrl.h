#pragma once
// The CO3P reader: one object per CO3P device (IPv4 address and port). In cycles it sends one
// 8-byte request per distinct address (param2..param5) of its points, waits for each reply, keeps
// the raw reply and then decodes every point's value from the stored replies. It only reads.
//
// Threads: the read thread (cycles, then the cycle interval, cut short once a reconnect
// succeeds), the reconnect thread (a check every 5 s) and the manager's (GetValueSet, Exit). The
// transport has no receive thread here: the thread that runs a cycle reads each reply itself
// (OnCommunication) within the reply wait, and reads what comes during its pauses as it waits them
// out.
// Locks: the cycle lock (a whole cycle, a reconnect) before the reply lock (current request,
// reply flag, stored replies, points). Every wait ends on the stop flag.
//
// Polling is gated by the active-node flag (transport/active_node.h).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/fieldbus/co3p_frames.h"
#include "dataengine/transport/com_base.h"
#include "dataengine/transport/tcp_ip_comm.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

// One request per distinct address among the points, with the last reply it got.
struct CO3PRequest {
  std::wstring name;  // the first point that produced it
  uint16_t a1 = 0;
  uint16_t a2 = 0;
  uint16_t a3 = 0;
  uint16_t a4 = 0;
  unsigned char reply[kCO3PMaxReplyBytes] = {};
  int replyLength = 0;
  // +1 per request answered at the first try (up to 10000); 0 after a request and its repetition
  // went unanswered, after which it is not repeated again until answered once.
  int answerCount = 100;
  bool valid = false;  // a reply for this request was stored since it was last sent
};

class CCKECO3PTcpCtrl : public CTcpIpComm, public IFieldDriver {
 public:
  // Error count from which the reconnect thread rebuilds the link.
  static constexpr int kReconnectErrors = 30;
  // Points are reported while their update-age counter is below this.
  static constexpr int kReportAge = 10;

  CCKECO3PTcpCtrl();
  ~CCKECO3PTcpCtrl() override;

  // ---- settings, before Init
  void SetAddress(const std::string& ipAddress, uint16_t port);
  void SetRequestGap(int ms) { m_requestGapMs = ms; }          // co3pcmdinterval
  void SetCycleInterval(int seconds) { m_cycleIntervalS = seconds; }  // co3prollinterval
  void SetReplyWait(int ms) { m_replyWaitMs = ms; }            // co3ptimeout
  void SetPrecision(int decimals) { m_precision = decimals; }  // precision
  void SetEngineIndex(int index) { m_engineIndex = index; }
  // Shortens the cycle interval and the reconnect check (milliseconds; 0 keeps the defaults).
  void SetPeriodsForTesting(int cycleIntervalMs, int reconnectCheckMs);

  // ---- driver contract
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  // False without points (nothing started). Otherwise builds the requests, connects, starts the
  // read and reconnect threads (whatever the connect gave) and returns whether it connected.
  bool Init() override;
  // Points with an update-age counter below kReportAge, then "time_update_co3p<n>".
  void GetValueSet(DriverValueSet& values) override;
  // Stops the threads (joined) and closes the link. True.
  bool Exit() override;

  // ---- protocol
  using CComBase::SendReadCmd;
  // Makes (a1..a4) the current request, clears the reply flag and sends the request.
  virtual bool SendReadCmd(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4);
  bool OnCommunication(const unsigned char* data, unsigned long count) override;

  // ---- cycle steps (the read thread's; public for tests)
  // One request per distinct address of the points, in list order (Init does it).
  void BuildRequests();
  // One cycle as the read thread runs it: 0 when passive, without a link or when the
  // link is lost during it, else 1.
  int RunCycle();
  // Sends one request and waits for its reply, repeating it once; true when answered at the
  // first try.
  bool PollRequest(CO3PRequest& request);
  // The first request of the address; null when none. Caller holds the reply lock.
  CO3PRequest* FindRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4);
  bool HasRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4);
  void DecodeAllPoints();
  // The point's value text from its request's stored reply; false when there is none.
  bool DecodePointValue(const DataPointEntry& point, std::wstring& text);

  // ---- state for the owner and tests
  int GetErrorCount() const { return m_errorCount.load(); }
  std::vector<CO3PRequest> GetRequests();
  std::vector<DataPointEntry> GetPoints();

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  // Waits for the reply to the request just sent; true when one was taken (also a refused one).
  bool WaitForReply();
  // The assembled reply ends the wait; stored for the current request when it passes the checks.
  // Caller holds the reply lock. True when stored or accepted.
  bool TakeReply();
  void AddErrors(int count);
  // Sleeps ms; false when the stop flag ended it.
  bool Pause(int64_t ms);
  // Sleeps ms reading what comes on the link meanwhile; false when the stop flag ended it. With
  // nextCycle, a link rebuilt during it (or the stop) ends the pause early. Only the thread that
  // runs cycles.
  bool PauseReading(int64_t ms, bool nextCycle);
  void ReadThread();
  void ReconnectThread();
  void JoinThreads();

  Project::Tools::Mutex m_replyLock;
  Project::Tools::Mutex m_cycleLock;
  std::string m_host;
  uint16_t m_hostPort = 21;
  uint16_t m_current[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_replied{false};
  std::vector<CO3PRequest> m_requests;
  CO3PReplyAssembler m_reply;  // the reply to the current request, as its pieces come
  std::vector<DataPointEntry> m_points;
  std::atomic<int> m_errorCount{0};
  int m_cycleIntervalS = 2;
  int m_requestGapMs = 30;
  int m_replyWaitMs = 5000;
  SystemTime m_lastReplyTime;
  int m_engineIndex = 0;
  int m_precision = 6;
  int m_cycleIntervalMsForTesting = 0;
  int m_reconnectCheckMs = 5000;

  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::Event m_replyEvent{platform::sync::Event::Mode::kManualReset, false};
  // Ends the read thread's pause between cycles: a rebuilt link is read at once, not only after
  // the cycle interval (60 s in service); the stop sets it too.
  platform::sync::Event m_nextCycle{platform::sync::Event::Mode::kAutoReset, false};
  std::thread m_readThread;
  std::thread m_reconnectThread;
};
