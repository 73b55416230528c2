#pragma once
// The IEC 60870-5-104 master of the data engine for points of source kind "protocol104": one TCP
// connection to one controlled station (port 2404). On every new connection it sends STARTDT act
// and interrogates the station on STARTDT con (or after t1 when none comes), then again every send
// interval; it answers TESTFR act, acknowledges received I-frames with an S-frame after w of them
// or t2, and stores the measured values (type 13) that come, spontaneously or interrogated. It has
// no write operation and is not gated by the active-node flag. A station silent for t3 gets a
// TESTFR act; one that leaves it or an interrogation unanswered for t1 loses its link, which the
// reconnect thread rebuilds at once; the values of a lost link leave the value set until they come
// again.
//
// Threads: the send thread (interrogations and the link timers), the reconnect thread (every 5 s,
// and at once after a dead link: a new connection when the link is down or 5 sends failed), the
// transport's receive thread (OnCommunication) and the manager's (GetValueSet, Exit). Locks: the
// send lock (sends of the send thread, a whole reconnect) comes before the reply lock (received
// blocks, point values, GetValueSet), which only a reconnect takes inside it; the link state has a
// short lock of its own, taken last.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/fieldbus/iec104_codec.h"
#include "dataengine/fieldbus/iec104_points.h"
#include "dataengine/transport/tcp_ip_comm.h"
#include "platform/sync/event.h"
#include "platform/time/system_time.h"

class CProtocol104Ctrl : public CTcpIpComm, public IFieldDriver {
 public:
  static constexpr int kDefaultSendIntervalS = 10;
  static constexpr int kReconnectErrors = 5;
  static constexpr int kMaxErrorCount = 10000;
  static constexpr int kReconnectPeriodMs = 5000;

  CProtocol104Ctrl();
  ~CProtocol104Ctrl() override;

  // The station's dotted IPv4 address (the transport resolves no names).
  void SetHost(const std::string& host) { m_host = host; }
  const std::string& GetHost() const { return m_host; }

  // ---- driver contract
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  // False without points (nothing starts). Otherwise: send interval = param5 of the first point,
  // connect, start the send and reconnect threads (in any case) and return whether it connected.
  bool Init() override;
  // The points that have had a value, with 2 decimals, then "time_update_m104".
  void GetValueSet(DriverValueSet& values) override;
  // Stops the receive, send and reconnect threads and closes the link. True.
  bool Exit() override;

  // ---- protocol
  bool OnCommunication(const unsigned char* data, unsigned long count) override;
  // Sends the interrogation when connected and the station has started data transfer; on success
  // N(S) + 1, on failure the error count + 1. True when sent.
  bool SendInterrogation();
  // The first point whose param3 reads as 6 and param4 as the address; null when none. Caller
  // holds the reply lock (or no other thread runs).
  DataPointEntry* FindEntry(int address);

  // ---- state for the owner and tests
  int GetErrorCount() const { return m_errorCount.load(); }
  int GetSendSeq();
  int GetReceiveSeq();
  int GetSendInterval() const { return m_sendIntervalS; }
  // Test settings, before Init: another port, shorter link timers, a shorter reconnect period.
  void SetPortForTesting(uint16_t port) { m_port = port; }
  void SetLinkTimingForTesting(const iec104::LinkTiming& timing);
  void SetReconnectPeriodForTesting(int ms) { m_reconnectPeriodMs = ms; }
  // How often the send thread has woken to serve the link.
  int SendTurnsForTesting() const { return m_sendTurns.load(); }

 protected:
  bool StopRequested() const override { return m_stop.load(); }

 private:
  // Connects and starts the link (counters 0, STARTDT act). Caller holds the send lock.
  bool ConnectLink();
  void SendFrames(const iec104::Iec104Link::Frames& frames);
  void SendThread();
  // The link's next timer (link lock taken here).
  int64_t NextDue();
  // A link whose supervision ran out: marked down, and the reconnect thread woken.
  void DropSilentLink();
  void ReconnectThread();
  void JoinThreads();

  std::string m_host;
  uint16_t m_port = iec104::kDefaultPort;
  int m_sendIntervalS = kDefaultSendIntervalS;
  int m_reconnectPeriodMs = kReconnectPeriodMs;

  std::mutex m_replyLock;
  std::mutex m_sendLock;
  std::mutex m_linkLock;
  Iec104PointTable m_points;
  iec104::Iec104Link m_link;
  iec104::StreamAssembler m_stream;  // receive thread (and a reconnect once it has ended)
  SystemTime m_lastReplyTime;
  std::atomic<int> m_errorCount{0};
  std::atomic<bool> m_interrogate{false};  // the link asked for an interrogation

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_sendTurns{0};
  platform::sync::Event m_wake{platform::sync::Event::Mode::kAutoReset, false};
  platform::sync::Event m_reconnectWake{platform::sync::Event::Mode::kAutoReset, false};
  std::thread m_sendThread;
  std::thread m_reconnectThread;
};
