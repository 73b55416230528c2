#pragma once
// The IEC 60870-5-104 master on the client side of CTCPSocket, offered to other programs (no
// program of the system creates one). Same frames, link rules and type-13 decoding as
// CProtocol104Ctrl; configured through setters instead of a manager adapter.
//
// A station silent for t3 gets a TESTFR act; one that leaves it or an interrogation unanswered for
// t1 has its connection shut down, and the client thread reconnects as for a station that closed.
// The values of a lost link leave the value set until they come again.
//
// Threads: the socket's client thread (OnCommunication and, when the link ends, OnStatusChange ->
// Reconnect), the send thread (interrogations every send interval, the link timers, and a new
// attempt every 5 s after a failed reconnect) and the owner's (GetValueSet, Exit, setters). Locks:
// the frame lock (a received block) before the value lock (point values, GetValueSet); the send
// lock serialises interrogations; the link state has a short lock of its own, taken last.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/transport/com_base.h"
#include "dataengine/fieldbus/iec104_codec.h"
#include "dataengine/fieldbus/iec104_points.h"
#include "dataengine/transport/tcp_socket.h"
#include "platform/sync/event.h"
#include "platform/time/system_time.h"

class CMaster104Tcp : public CTCPSocket, public IFieldDriver {
 public:
  static constexpr int kRetryPeriodMs = 5000;

  CMaster104Tcp();
  ~CMaster104Tcp() override;

  void SetHost(const char* host);
  void SetPort(unsigned short port) { m_port = port; }
  void SetPointList(const std::vector<DataPointEntry>& points) override;
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) override { m_logSession = session; }
  int GetSendInterval() const { return m_sendIntervalS.load(); }

  // False without points, when a host other than "localhost" does not answer a ping, or when the
  // connection fails. Otherwise: counters 0, STARTDT act, receiving, the send thread; true.
  bool Init() override;
  // Stops the send thread and the receiving, and closes the link; returns within about a second
  // (plus a reconnect attempt under way). True.
  bool Exit() override;
  // Closes the link and runs Init again; a failure is retried every 5 s by the send thread.
  bool Reconnect();
  // The status callback of the socket part: user data is the object; reconnects whatever the state.
  static long OnStatusChange(TCP_CONNECT_STATE state, char* text, int number, unsigned long userData);

  bool OnCommunication(const unsigned char* data, uint32_t count) override;
  // Cuts the block into APDUs (an APDU split over blocks waits for its rest) and handles each.
  void GetFrameFromPackage(unsigned char* block, int length);
  // One I-format APDU by its type identification.
  void UnPack_Start68H(unsigned char* apdu, int length);
  void UnPack_TypeID0DH(unsigned char* apdu, int length);
  void UnPack_TypeID2DH(unsigned char* apdu, int length);
  void UnPack_TypeID2EH(unsigned char* apdu, int length);
  void UnPack_TypeID65H(unsigned char* apdu, int length);
  void UnPack_TypeID67H(unsigned char* apdu, int length);
  void UnPack_TypeID01H(unsigned char* apdu, int length);
  void UnPack_TypeID64H(unsigned char* apdu, int length);
  void UnPack_Start68H_Unknow(unsigned char* apdu, int length);
  // The interrogation, when connected and the station has started data transfer; N(S) + 1 when
  // sent. True when sent.
  bool SendPack_TypeID64H();
  static unsigned DTUThreadSendFunc(CMaster104Tcp* self);

  // The first point whose param3 reads as group and param4 as address (value lock held or no
  // other thread running).
  DataPointEntry* FindEntry(int group, int address);
  double GetMultiple(const std::wstring& text) { return Iec104PointTable::GetMultiple(text); }
  void GetValueSet(DriverValueSet& values) override;
  // With a log session: the text into the core error log, then a 50 ms pause.
  void AddLog(const std::wstring& text);
  void EnableLog(int enable) { (void)enable; }

  // ---- tests
  int GetSendSeq();
  int GetReceiveSeq();
  void SetLinkTimingForTesting(const iec104::LinkTiming& timing);
  void SetRetryPeriodForTesting(int ms) { m_retryPeriodMs = ms; }
  // How often the send thread has woken to serve the link.
  int SendTurnsForTesting() const { return m_sendTurns.load(); }

 private:
  void SendLinkFrames(const iec104::Iec104Link::Frames& frames);
  // The link's next timer (link lock taken here).
  int64_t NextDue();
  // Shuts the connection of a link whose supervision ran out (once per connection).
  void DropSilentLink();
  bool ConnectAbandoned() const override { return m_stop.load(); }

  std::mutex m_frameLock;
  std::string m_host;
  std::atomic<unsigned short> m_port{iec104::kDefaultPort};
  std::atomic<int> m_sendIntervalS{0};
  std::mutex m_threadLock;  // starting and taking the send thread
  std::thread m_sendThread;
  std::mutex m_valueLock;
  Iec104PointTable m_points;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_sendTurns{0};
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  std::mutex m_sendLock;
  std::mutex m_linkLock;
  iec104::Iec104Link m_link;
  iec104::StreamAssembler m_stream;
  SystemTime m_lastReplyTime;

  std::mutex m_reconnectLock;
  std::atomic<bool> m_retryPending{false};
  std::atomic<int64_t> m_nextRetryMs{0};
  int m_retryPeriodMs = kRetryPeriodMs;
  std::atomic<bool> m_interrogate{false};
  std::atomic<bool> m_dropIssued{false};  // this connection was shut for its silence
  platform::sync::Event m_wake{platform::sync::Event::Mode::kAutoReset, false};
};
