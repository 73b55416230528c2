#include "dataengine/fieldbus/protocol104_ctrl.h"

#include <algorithm>

#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// How soon a link that has run out is looked at again while its drop has not been taken.
constexpr int kTickMs = 100;
// The longest sleep of the send thread when no timer runs (a wake ends it sooner).
constexpr int64_t kLongestWaitMs = 3'600'000;

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

}  // namespace

CProtocol104Ctrl::CProtocol104Ctrl() : m_lastReplyTime(platform::time::LocalNow()) {}

CProtocol104Ctrl::~CProtocol104Ctrl() {
  m_stop.store(true);
  m_reconnectWake.Set();
  Disconnect();
  JoinThreads();
}

void CProtocol104Ctrl::SetPointList(const std::vector<DataPointEntry>& points) {
  std::lock_guard<std::mutex> guard(m_replyLock);
  m_points.Assign(points);
}

void CProtocol104Ctrl::SetLinkTimingForTesting(const iec104::LinkTiming& timing) {
  {
    std::lock_guard<std::mutex> guard(m_linkLock);
    m_link.SetTiming(timing);
  }
  m_wake.Set();
}

int CProtocol104Ctrl::GetSendSeq() {
  std::lock_guard<std::mutex> guard(m_linkLock);
  return m_link.SendSeq();
}

int CProtocol104Ctrl::GetReceiveSeq() {
  std::lock_guard<std::mutex> guard(m_linkLock);
  return m_link.ReceiveSeq();
}

bool CProtocol104Ctrl::Init() {
  {
    std::lock_guard<std::mutex> guard(m_replyLock);
    if (m_points.Empty()) return false;
    m_sendIntervalS = platform::text::WideToInt(m_points.Points().front().param5);
  }
  bool connected = false;
  {
    std::lock_guard<std::mutex> guard(m_sendLock);
    connected = ConnectLink();
  }
  // The send thread also keeps the link timers, so it runs whatever the interval.
  if (!m_sendThread.joinable()) m_sendThread = std::thread([this] { SendThread(); });
  if (!m_reconnectThread.joinable()) m_reconnectThread = std::thread([this] { ReconnectThread(); });
  return connected;
}

bool CProtocol104Ctrl::ConnectLink() {
  // No receive thread runs here: Init comes first, a reconnect has ended it.
  {
    std::lock_guard<std::mutex> guard(m_replyLock);
    m_stream.Clear();
  }
  iec104::Iec104Link::Frames frames;
  {
    std::lock_guard<std::mutex> guard(m_linkLock);
    m_link.OnConnected(NowMs(), frames);
  }
  m_wake.Set();  // the timers of the new link
  m_interrogate.store(false);
  if (!Connect(m_host, m_port)) return false;
  SendFrames(frames);
  return true;
}

void CProtocol104Ctrl::SendFrames(const iec104::Iec104Link::Frames& frames) {
  if (frames.empty() || !HasSocket()) return;
  for (const auto& frame : frames) {
    int error = 0;
    Send(frame.data(), static_cast<int>(frame.size()), &error);
  }
}

bool CProtocol104Ctrl::SendInterrogation() {
  std::lock_guard<std::mutex> guard(m_sendLock);
  if (!HasSocket() || !IsConnected()) return false;
  std::array<uint8_t, iec104::kInterrogationBytes> frame{};
  {
    std::lock_guard<std::mutex> link(m_linkLock);
    // A station that has not started data transfer ignores I-frames; one sent now would leave
    // the counters of both sides apart.
    if (!m_link.Started()) return false;
    frame = m_link.Interrogation();
    // Counted before it goes out: the station's answer, which acknowledges it, may be handled
    // on the receive thread before this one runs again. One that fails to go out is left
    // unacknowledged, and t1 closes the link.
    m_link.CommitSend(NowMs());
  }
  int error = 0;
  if (Send(frame.data(), static_cast<int>(frame.size()), &error)) return true;
  int count = m_errorCount.load();
  while (count < kMaxErrorCount && !m_errorCount.compare_exchange_weak(count, count + 1)) {
  }
  return false;
}

bool CProtocol104Ctrl::OnCommunication(const unsigned char* data, unsigned long count) {
  iec104::Iec104Link::Frames frames;
  bool interrogate = false;
  bool sooner = false;
  {
    std::lock_guard<std::mutex> guard(m_replyLock);
    const int64_t dueBefore = NextDue();
    m_stream.Append(data, count);
    std::vector<uint8_t> apdu;
    std::vector<iec104::MeasuredValue> values;
    bool informationSeen = false;
    while (m_stream.Next(apdu)) {
      values.clear();
      bool isInformation = false;
      {
        std::lock_guard<std::mutex> link(m_linkLock);
        isInformation = m_link.OnApdu(apdu.data(), apdu.size(), NowMs(), frames, &values, interrogate);
      }
      informationSeen = informationSeen || isInformation;
      m_points.Store(values);
    }
    if (informationSeen) m_lastReplyTime = platform::time::LocalNow();
    sooner = NextDue() < dueBefore;
  }
  SendFrames(frames);
  // A timer the frames started (t2 of a first unacknowledged I-frame) may be due before the send
  // thread's wake-up.
  if (sooner) m_wake.Set();
  if (interrogate) {
    m_interrogate.store(true);
    m_wake.Set();
  }
  return false;
}

DataPointEntry* CProtocol104Ctrl::FindEntry(int address) {
  return m_points.Find(Iec104PointTable::kMeasuredGroup, address);
}

void CProtocol104Ctrl::GetValueSet(DriverValueSet& values) {
  std::lock_guard<std::mutex> guard(m_replyLock);
  m_points.AppendValues(values, m_lastReplyTime);
}

void CProtocol104Ctrl::SendThread() {
  const int intervalS = m_sendIntervalS;
  int64_t nextRound = NowMs() + static_cast<int64_t>(intervalS) * 1000;
  // Sleeps until the next link timer, the next round, a wake (interrogation asked for, a new link,
  // a timer the receive path started) or the stop.
  int64_t waitMs = 0;
  while (!m_stop.load()) {
    m_wake.Wait(static_cast<int>(waitMs));
    if (m_stop.load()) break;
    m_sendTurns.fetch_add(1);
    iec104::Iec104Link::Frames frames;
    bool interrogate = false;
    bool expired = false;
    {
      std::lock_guard<std::mutex> link(m_linkLock);
      expired = m_link.OnTick(NowMs(), frames, interrogate);
    }
    if (expired && IsConnected()) {
      DropSilentLink();
      waitMs = kTickMs;
      continue;
    }
    if (!frames.empty() && IsConnected()) {
      std::lock_guard<std::mutex> guard(m_sendLock);
      SendFrames(frames);
    }
    if (m_interrogate.exchange(false)) interrogate = true;
    if (intervalS > 0 && NowMs() >= nextRound) {
      nextRound = NowMs() + static_cast<int64_t>(intervalS) * 1000;
      interrogate = true;
    }
    if (interrogate) SendInterrogation();
    int64_t due = NextDue();
    if (intervalS > 0) due = std::min(due, nextRound);
    waitMs = std::clamp<int64_t>(due - NowMs(), 0, kLongestWaitMs);
  }
}

int64_t CProtocol104Ctrl::NextDue() {
  std::lock_guard<std::mutex> link(m_linkLock);
  return m_link.NextDueMs(NowMs());
}

void CProtocol104Ctrl::DropSilentLink() {
  {
    // Under the send lock a reconnect is not half done: the link state belongs to this connection.
    std::lock_guard<std::mutex> guard(m_sendLock);
    {
      std::lock_guard<std::mutex> link(m_linkLock);
      if (!m_link.Expired(NowMs())) return;
    }
    if (!IsConnected()) return;
    platform::console::Write(platform::text::FormatW(
        L"ERROR: Protocol104 station %ls unanswered within t1, the link is closed.\r\n",
        platform::text::Utf8ToWide(m_host).c_str()));
    SetConnected(false);
  }
  m_reconnectWake.Set();
}

void CProtocol104Ctrl::ReconnectThread() {
  while (!m_stop.load()) {
    if (m_errorCount.load() >= kReconnectErrors || !IsConnected()) {
      std::unique_lock<std::mutex> guard(m_sendLock);
      if (m_stop.load()) break;
      platform::console::Write(L"INFO : Protocol104 reconnecting...\r\n");
      SetConnected(false);
      SignalStop();
      WaitForReceiveThread();
      CloseSocket();
      {
        // Values of a lost link are not current: each point comes back with its next value.
        std::lock_guard<std::mutex> reply(m_replyLock);
        m_points.ForgetValues();
      }
      if (ConnectLink()) {
        platform::console::Write(L"INFO : Protocol104 reconnecting success!\r\n");
        guard.unlock();
        m_errorCount.store(0);
      } else {
        platform::console::Write(L"ERROR: Protocol104 reconnecting failed!\r\n");
      }
    }
    m_reconnectWake.Wait(m_reconnectPeriodMs);
  }
}

void CProtocol104Ctrl::JoinThreads() {
  m_wake.Set();
  if (m_sendThread.joinable()) m_sendThread.join();
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
}

bool CProtocol104Ctrl::Exit() {
  m_stop.store(true);
  m_reconnectWake.Set();
  m_wake.Set();
  SetConnected(false);
  SignalStop();
  WaitForReceiveThread();
  CloseSocket();
  JoinThreads();
  // A reconnect that was under way when the stop came may have opened a new link.
  Disconnect();
  return true;
}
