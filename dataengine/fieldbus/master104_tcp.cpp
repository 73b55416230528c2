#include "dataengine/fieldbus/master104_tcp.h"

#include <algorithm>
#include <chrono>

#include "common/db/log_db_access.h"
#include "common/tools/ping_icmp.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// How soon a link that has run out is looked at again while its drop has not been taken.
constexpr int kTickMs = 100;
// The longest sleep of the send thread when no timer runs (a wake ends it sooner).
constexpr int64_t kLongestWaitMs = 3'600'000;
constexpr int kLogPauseMs = 50;

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }

}  // namespace

CMaster104Tcp::CMaster104Tcp() : CTCPSocket(1), m_lastReplyTime(platform::time::LocalNow()) {}

CMaster104Tcp::~CMaster104Tcp() {
  // The client thread calls into this class: it ends before the members go.
  Exit();
}

void CMaster104Tcp::SetHost(const char* host) {
  std::lock_guard<std::mutex> guard(m_reconnectLock);
  m_host = host != nullptr ? host : "";
}

void CMaster104Tcp::SetPointList(const std::vector<DataPointEntry>& points) {
  std::lock_guard<std::mutex> guard(m_valueLock);
  m_points.Assign(points);
}

void CMaster104Tcp::SetLinkTimingForTesting(const iec104::LinkTiming& timing) {
  {
    std::lock_guard<std::mutex> guard(m_linkLock);
    m_link.SetTiming(timing);
  }
  m_wake.Set();
}

int64_t CMaster104Tcp::NextDue() {
  std::lock_guard<std::mutex> guard(m_linkLock);
  return m_link.NextDueMs(NowMs());
}

int CMaster104Tcp::GetSendSeq() {
  std::lock_guard<std::mutex> guard(m_linkLock);
  return m_link.SendSeq();
}

int CMaster104Tcp::GetReceiveSeq() {
  std::lock_guard<std::mutex> guard(m_linkLock);
  return m_link.ReceiveSeq();
}

bool CMaster104Tcp::Init() {
  {
    std::lock_guard<std::mutex> guard(m_valueLock);
    if (m_points.Empty()) return false;
    m_sendIntervalS.store(platform::text::WideToInt(m_points.Points().front().param5));
  }
  const std::string host = m_host;
  if (host != "localhost") {
    CPingIcmp ping;
    if (!ping.Ping(host, 0)) return false;
  }
  if (!Connect(host.c_str(), m_port.load())) return false;
  iec104::Iec104Link::Frames frames;
  {
    std::lock_guard<std::mutex> frame(m_frameLock);
    m_stream.Clear();
    std::lock_guard<std::mutex> link(m_linkLock);
    m_link.OnConnected(NowMs(), frames);
  }
  m_interrogate.store(false);
  m_dropIssued.store(false);
  m_wake.Set();  // the timers of the new link
  SendLinkFrames(frames);
  StartReceiving(&CMaster104Tcp::OnStatusChange, nullptr, reinterpret_cast<unsigned long>(this));
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_sendThread.joinable() && !m_stop.load()) m_sendThread = std::thread([this] { DTUThreadSendFunc(this); });
  }
  return true;
}

bool CMaster104Tcp::Reconnect() {
  std::lock_guard<std::mutex> guard(m_reconnectLock);
  if (m_stop.load()) return false;
  StopReceiving();
  CloseClientSocket();
  // Connected clear: the send thread skips its sends until the link is back.
  Disconnect();
  {
    // Values of a lost link are not current: each point comes back with its next value.
    std::lock_guard<std::mutex> values(m_valueLock);
    m_points.ForgetValues();
  }
  const bool connected = Init();
  m_retryPending.store(!connected);
  if (!connected) {
    m_nextRetryMs.store(NowMs() + m_retryPeriodMs);
    m_wake.Set();  // the send thread keeps the retry's time
  }
  return connected;
}

long CMaster104Tcp::OnStatusChange(TCP_CONNECT_STATE state, char* text, int number, unsigned long userData) {
  (void)state;
  (void)text;
  (void)number;
  auto* self = reinterpret_cast<CMaster104Tcp*>(userData);
  if (self != nullptr) self->Reconnect();
  return 0;
}

bool CMaster104Tcp::OnCommunication(const unsigned char* data, uint32_t count) {
  GetFrameFromPackage(const_cast<unsigned char*>(data), static_cast<int>(count));
  return false;
}

void CMaster104Tcp::GetFrameFromPackage(unsigned char* block, int length) {
  if (block == nullptr || length <= 0) return;
  iec104::Iec104Link::Frames frames;
  bool interrogate = false;
  bool sooner = false;
  {
    std::lock_guard<std::mutex> guard(m_frameLock);
    const int64_t dueBefore = NextDue();
    m_stream.Append(block, static_cast<std::size_t>(length));
    std::vector<uint8_t> apdu;
    bool informationSeen = false;
    while (m_stream.Next(apdu)) {
      bool isInformation = false;
      {
        std::lock_guard<std::mutex> link(m_linkLock);
        isInformation = m_link.OnApdu(apdu.data(), apdu.size(), NowMs(), frames, nullptr, interrogate);
      }
      if (!isInformation) continue;
      informationSeen = true;
      UnPack_Start68H(apdu.data(), static_cast<int>(apdu.size()));
    }
    if (informationSeen) {
      std::lock_guard<std::mutex> values(m_valueLock);
      m_lastReplyTime = platform::time::LocalNow();
    }
    sooner = NextDue() < dueBefore;
  }
  SendLinkFrames(frames);
  // A timer the frames started (t2 of a first unacknowledged I-frame) may be due before the send
  // thread's wake-up.
  if (sooner) m_wake.Set();
  if (interrogate) {
    m_interrogate.store(true);
    m_wake.Set();
  }
}

void CMaster104Tcp::UnPack_Start68H(unsigned char* apdu, int length) {
  if (apdu == nullptr || length < 7) return;
  switch (apdu[6]) {
    case 13:
      UnPack_TypeID0DH(apdu, length);
      break;
    case 45:
      UnPack_TypeID2DH(apdu, length);
      break;
    case 46:
      UnPack_TypeID2EH(apdu, length);
      break;
    case 101:
      UnPack_TypeID65H(apdu, length);
      break;
    case 103:
      UnPack_TypeID67H(apdu, length);
      break;
    default:
      break;
  }
}

void CMaster104Tcp::UnPack_TypeID0DH(unsigned char* apdu, int length) {
  std::vector<iec104::MeasuredValue> values;
  iec104::DecodeMeasuredFloat(apdu, static_cast<std::size_t>(length), values);
  std::lock_guard<std::mutex> guard(m_valueLock);
  m_points.Store(values);
}

void CMaster104Tcp::UnPack_TypeID2DH(unsigned char*, int) {}
void CMaster104Tcp::UnPack_TypeID2EH(unsigned char*, int) {}
void CMaster104Tcp::UnPack_TypeID65H(unsigned char*, int) {}
void CMaster104Tcp::UnPack_TypeID67H(unsigned char*, int) {}
void CMaster104Tcp::UnPack_TypeID01H(unsigned char*, int) {}
void CMaster104Tcp::UnPack_TypeID64H(unsigned char*, int) {}
void CMaster104Tcp::UnPack_Start68H_Unknow(unsigned char*, int) {}

void CMaster104Tcp::SendLinkFrames(const iec104::Iec104Link::Frames& frames) {
  for (const auto& frame : frames) SendClient(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()));
}

bool CMaster104Tcp::SendPack_TypeID64H() {
  std::lock_guard<std::mutex> guard(m_sendLock);
  if (GetType() != 1 || !IsConnectedFlag()) return false;
  std::array<uint8_t, iec104::kInterrogationBytes> frame{};
  {
    std::lock_guard<std::mutex> link(m_linkLock);
    // Before STARTDT con the station would ignore it and the counters would part.
    if (!m_link.Started()) return false;
    frame = m_link.Interrogation();
    // Counted before it goes out: the station's answer, which acknowledges it, may be handled
    // before this thread runs again. One that fails to go out is left unacknowledged, and t1
    // closes the link.
    m_link.CommitSend(NowMs());
  }
  return SendClient(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size())) ==
         static_cast<int>(frame.size());
}

void CMaster104Tcp::DropSilentLink() {
  // A reconnect under way has the link in hand already.
  std::unique_lock<std::mutex> guard(m_reconnectLock, std::try_to_lock);
  if (!guard.owns_lock() || m_stop.load()) return;
  {
    std::lock_guard<std::mutex> link(m_linkLock);
    if (!m_link.Expired(NowMs())) return;
  }
  if (!IsConnectedFlag() || !IsRunning() || m_dropIssued.exchange(true)) return;
  AddLog(platform::text::FormatW(L"ERROR: Master104 station %ls unanswered within t1, the link is closed.\r\n",
                                 platform::text::Utf8ToWide(m_host).c_str()));
  // The client thread sees the end of the link and reconnects through OnStatusChange, as for a
  // station that closed.
  ShutdownClientSocket();
}

unsigned CMaster104Tcp::DTUThreadSendFunc(CMaster104Tcp* self) {
  int64_t nextRound = NowMs() + static_cast<int64_t>(self->m_sendIntervalS.load()) * 1000;
  // Sleeps until the next link timer, the next round or retry, a wake (interrogation asked for, a
  // new link, a timer the receive path started, a failed reconnect) or the stop.
  int64_t waitMs = 0;
  while (!self->m_stop.load()) {
    self->m_wake.Wait(static_cast<int>(waitMs));
    if (self->m_stop.load()) break;
    self->m_sendTurns.fetch_add(1);
    iec104::Iec104Link::Frames frames;
    bool interrogate = false;
    bool expired = false;
    {
      std::lock_guard<std::mutex> link(self->m_linkLock);
      expired = self->m_link.OnTick(NowMs(), frames, interrogate);
    }
    int64_t due = iec104::Iec104Link::kNoTimer;
    if (expired) {
      self->DropSilentLink();
      due = NowMs() + kTickMs;
    } else {
      if (self->IsConnectedFlag()) self->SendLinkFrames(frames);
      if (self->m_interrogate.exchange(false)) interrogate = true;
      const int intervalS = self->m_sendIntervalS.load();
      if (intervalS > 0 && NowMs() >= nextRound) {
        nextRound = NowMs() + static_cast<int64_t>(intervalS) * 1000;
        interrogate = true;
      }
      if (interrogate) self->SendPack_TypeID64H();
    }
    if (self->m_retryPending.load() && NowMs() >= self->m_nextRetryMs.load()) self->Reconnect();
    due = std::min(due, self->NextDue());
    const int intervalS = self->m_sendIntervalS.load();
    if (intervalS > 0) due = std::min(due, nextRound);
    if (self->m_retryPending.load()) due = std::min(due, self->m_nextRetryMs.load());
    waitMs = std::clamp<int64_t>(due - NowMs(), 0, kLongestWaitMs);
  }
  return 0;
}

DataPointEntry* CMaster104Tcp::FindEntry(int group, int address) { return m_points.Find(group, address); }

void CMaster104Tcp::GetValueSet(DriverValueSet& values) {
  std::lock_guard<std::mutex> guard(m_valueLock);
  m_points.AppendValues(values, m_lastReplyTime);
}

void CMaster104Tcp::AddLog(const std::wstring& text) {
  if (m_logSession == nullptr) return;
  m_logSession->WriteCoreErrLog(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(kLogPauseMs));
}

bool CMaster104Tcp::Exit() {
  m_stop.store(true);
  m_wake.Set();
  std::thread sendThread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_sendThread.get_id() != std::this_thread::get_id()) sendThread = std::move(m_sendThread);
  }
  if (sendThread.joinable()) sendThread.join();
  {
    // A reconnect under way finishes first; later ones see the stop flag.
    std::lock_guard<std::mutex> guard(m_reconnectLock);
  }
  StopReceiving();
  Disconnect();
  return true;
}
