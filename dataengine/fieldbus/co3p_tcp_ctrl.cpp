#include "dataengine/fieldbus/co3p_tcp_ctrl.h"

#include <algorithm>
#include <cwchar>

#include "common/log/debug_log.h"
#include "common/tools/text_functions.h"
#include "dataengine/transport/active_node.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Error codes of the debug log.
constexpr int kErrInvalidAddress = 35411;
constexpr int kErrReconnectFailed = 35419;
constexpr int kErrCycleUnanswered = 35420;
constexpr int kErrNoResponse = 35423;
// The source kind under which an invalid address is recorded for the request's point.
constexpr int kInvalidAddressKind = 11;

constexpr int kCountCap = 10000;
// Only addresses a1 and a2 up to this travel; a3 and a4 are passed as they are.
constexpr uint16_t kHighestAddress = 127;
constexpr int64_t kSliceMs = 100;

int64_t NowMs() { return platform::time::SystemClock().MonotonicMs(); }
// The shortest turn of the read thread (a cycle and its pause).
constexpr int64_t kMinTurnMs = 100;

void Raise(std::atomic<int>& counter, int count) {
  int current = counter.load();
  while (current < kCountCap && !counter.compare_exchange_weak(current, std::min(kCountCap, current + count))) {
  }
}

void Age(DataPointEntry& point) {
  if (point.failCount <= kCountCap) ++point.failCount;
}

}  // namespace

CCKECO3PTcpCtrl::CCKECO3PTcpCtrl()
    : CTcpIpComm(ReceiveMode::kOwnerReads), m_lastReplyTime(platform::time::LocalNow()) {}

CCKECO3PTcpCtrl::~CCKECO3PTcpCtrl() { Exit(); }

void CCKECO3PTcpCtrl::SetAddress(const std::string& ipAddress, uint16_t port) {
  m_host = ipAddress;
  m_hostPort = port;
}

void CCKECO3PTcpCtrl::SetPeriodsForTesting(int cycleIntervalMs, int reconnectCheckMs) {
  m_cycleIntervalMsForTesting = std::max(0, cycleIntervalMs);
  m_reconnectCheckMs = reconnectCheckMs > 0 ? reconnectCheckMs : 5000;
}

void CCKECO3PTcpCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(m_replyLock);
  m_points = points;
}

std::vector<CO3PRequest> CCKECO3PTcpCtrl::GetRequests() {
  Project::Tools::ScopedLock guard(m_replyLock);
  return m_requests;
}

std::vector<DataPointEntry> CCKECO3PTcpCtrl::GetPoints() {
  Project::Tools::ScopedLock guard(m_replyLock);
  return m_points;
}

void CCKECO3PTcpCtrl::BuildRequests() {
  Project::Tools::ScopedLock guard(m_replyLock);
  m_requests.clear();
  for (const DataPointEntry& point : m_points) {
    const auto a1 = static_cast<uint16_t>(platform::text::WideToInt(point.param2));
    const auto a2 = static_cast<uint16_t>(platform::text::WideToInt(point.param3));
    const auto a3 = static_cast<uint16_t>(platform::text::WideToInt(point.param4));
    const auto a4 = static_cast<uint16_t>(platform::text::WideToInt(point.param5));
    if (HasRequest(a1, a2, a3, a4)) continue;
    CO3PRequest request;
    request.name = point.name;
    request.a1 = a1;
    request.a2 = a2;
    request.a3 = a3;
    request.a4 = a4;
    m_requests.push_back(request);
  }
}

CO3PRequest* CCKECO3PTcpCtrl::FindRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4) {
  for (CO3PRequest& request : m_requests) {
    if (request.a1 == a1 && request.a2 == a2 && request.a3 == a3 && request.a4 == a4) return &request;
  }
  return nullptr;
}

bool CCKECO3PTcpCtrl::HasRequest(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4) {
  Project::Tools::ScopedLock guard(m_replyLock);
  return FindRequest(a1, a2, a3, a4) != nullptr;
}

bool CCKECO3PTcpCtrl::Init() {
  {
    Project::Tools::ScopedLock guard(m_replyLock);
    if (m_points.empty()) return false;
  }
  BuildRequests();
  m_stop.store(false);
  m_stopEvent.Reset();
  m_nextCycle.Reset();
  const bool connected = Connect(m_host, m_hostPort);
  // Both threads run either way: the reconnect thread keeps trying a device that is not there yet.
  m_readThread = std::thread([this] { ReadThread(); });
  m_reconnectThread = std::thread([this] { ReconnectThread(); });
  return connected;
}

bool CCKECO3PTcpCtrl::Exit() {
  m_stop.store(true);
  m_stopEvent.Set();
  m_nextCycle.Set();
  m_replied.store(false);
  m_replyEvent.Set();
  Disconnect();
  JoinThreads();
  // A reconnect that was under way when the stop came has given up; its socket goes too.
  Disconnect();
  return true;
}

void CCKECO3PTcpCtrl::JoinThreads() {
  if (m_readThread.joinable()) m_readThread.join();
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
}

bool CCKECO3PTcpCtrl::Pause(int64_t ms) {
  if (ms <= 0) return !m_stop.load();
  return !m_stopEvent.Wait(ms) && !m_stop.load();
}

bool CCKECO3PTcpCtrl::PauseReading(int64_t ms, bool nextCycle) {
  // Without a link to read (lost, or being rebuilt by the reconnect thread: the stop of the old
  // link ends the reading) the rest is a plain wait; between cycles, a rebuilt link ends it.
  const int64_t left = ReceiveFor(ms);
  if (!nextCycle) return Pause(left);
  if (left > 0) m_nextCycle.Wait(left);
  return !m_stop.load();
}

void CCKECO3PTcpCtrl::AddErrors(int count) { Raise(m_errorCount, count); }

// ---- requests and replies

bool CCKECO3PTcpCtrl::SendReadCmd(uint16_t a1, uint16_t a2, uint16_t a3, uint16_t a4) {
  unsigned char frame[kCO3PRequestBytes];
  // What came since the last wait belongs to an earlier request: read before this one goes out.
  ReceivePending();
  {
    Project::Tools::ScopedLock guard(m_replyLock);
    m_current[0] = a1;
    m_current[1] = a2;
    m_current[2] = a3;
    m_current[3] = a4;
    m_replied.store(false);
    m_replyEvent.Reset();
    m_reply.Start();
    BuildCO3PRequest(a1, a2, a3, a4, frame);
  }
  int error = 0;
  return Send(frame, static_cast<int>(kCO3PRequestBytes), &error);
}

bool CCKECO3PTcpCtrl::OnCommunication(const unsigned char* data, unsigned long count) {
  Project::Tools::ScopedLock guard(m_replyLock);
  // A reply may come in pieces: it is taken once it is complete.
  if (!m_reply.Feed(data, count, NowMs())) return false;
  return TakeReply();
}

bool CCKECO3PTcpCtrl::TakeReply() {
  // A complete reply of 4 bytes or more ends the wait, also one that fails the checks below.
  m_replied.store(true);
  m_replyEvent.Set();
  const CO3PReplyCheck check = m_reply.Check();
  if (check == CO3PReplyCheck::kNotExecuted) {
    platform::console::Write(L"ERROR: CKECO3P Cmd Excuse Fail!\r\n");
    return false;
  }
  if (check == CO3PReplyCheck::kBadSum) {
    platform::console::Write(L"ERROR: CKECO3P Response Verification Fail!\r\n");
    return false;
  }
  if (CO3PRequest* request = FindRequest(m_current[0], m_current[1], m_current[2], m_current[3])) {
    m_lastReplyTime = platform::time::LocalNow();
    const std::vector<unsigned char>& bytes = m_reply.Bytes();
    const std::size_t stored = std::min<std::size_t>(bytes.size(), kCO3PMaxReplyBytes);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(stored), request->reply);
    request->replyLength = static_cast<int>(stored);
    request->valid = true;
  }
  return true;
}

bool CCKECO3PTcpCtrl::WaitForReply() {
  const int64_t deadline = NowMs() + m_replyWaitMs;
  for (;;) {
    if (m_stop.load()) return false;
    if (m_replied.load()) return true;
    // A lost link brings no reply: the reconnect thread takes over.
    if (!IsConnected()) return false;
    const int64_t left = deadline - NowMs();
    {
      // Pieces that stopped coming make a reply as they are (checked, perhaps refused).
      Project::Tools::ScopedLock guard(m_replyLock);
      if (!m_replied.load() && m_reply.Settle(NowMs(), left <= 0)) {
        TakeReply();
        return true;
      }
    }
    if (left <= 0) return false;
    // The reply is read on this thread; the slice lets a reply in pieces settle.
    const ReceiveResult result = ReceiveUntil(NowMs() + std::min(left, kSliceMs));
    // Without a link to read, the rest is a plain wait (the stop and a lost link end it above).
    if (result == ReceiveResult::kStopped || result == ReceiveResult::kNoLink) {
      m_replyEvent.Wait(std::min(left, kSliceMs));
    }
  }
}

bool CCKECO3PTcpCtrl::PollRequest(CO3PRequest& request) {
  if (request.a1 > kHighestAddress || request.a2 > kHighestAddress) {
    platform::console::Write(
        platform::text::FormatW(L"ERROR: CO3P entry %x%x params not valid, skip!\r\n", request.a1, request.a2));
    CDebugLog::GetInstance()->SetNamedPointError(request.name, kInvalidAddressKind, kErrInvalidAddress);
    return false;
  }
  {
    // Cleared before the request goes out, so a quick reply is not wiped after it was stored.
    Project::Tools::ScopedLock guard(m_replyLock);
    request.valid = false;
  }
  auto sendFailed = [&] {
    AddErrors(1);
    platform::console::Write(platform::text::FormatW(L"ERROR: CO3P entry %ls send fail.\r\n", request.name.c_str()));
    return false;
  };
  if (!SendReadCmd(request.a1, request.a2, request.a3, request.a4)) return sendFailed();
  if (WaitForReply()) {
    {
      Project::Tools::ScopedLock guard(m_replyLock);
      request.answerCount = std::min(kCountCap, request.answerCount + 1);
    }
    PauseReading(m_requestGapMs, false);
    return true;
  }
  if (m_stop.load() || !IsConnected()) return false;
  int answerCount;
  {
    Project::Tools::ScopedLock guard(m_replyLock);
    answerCount = request.answerCount;
  }
  if (answerCount <= 0) {
    PauseReading(m_requestGapMs, false);
    return false;
  }
  if (!SendReadCmd(request.a1, request.a2, request.a3, request.a4)) return sendFailed();
  if (!WaitForReply() && !m_stop.load()) {
    platform::console::Write(
        platform::text::FormatW(L"ERROR: CO3P (ADDR: %u %u) no response!\r\n", request.a1, request.a2));
    CDebugLog::GetInstance()->SetErrCode(kErrNoResponse, false);
    Project::Tools::ScopedLock guard(m_replyLock);
    request.answerCount = 0;
  }
  // A reply to the repetition is decoded all the same, but the request does not count as answered.
  PauseReading(m_requestGapMs, false);
  return false;
}

// ---- decoding

bool CCKECO3PTcpCtrl::DecodePointValue(const DataPointEntry& point, std::wstring& text) {
  Project::Tools::ScopedLock guard(m_replyLock);
  const CO3PRequest* request = FindRequest(static_cast<uint16_t>(platform::text::WideToInt(point.param2)),
                                           static_cast<uint16_t>(platform::text::WideToInt(point.param3)),
                                           static_cast<uint16_t>(platform::text::WideToInt(point.param4)),
                                           static_cast<uint16_t>(platform::text::WideToInt(point.param5)));
  if (request == nullptr || !request->valid || request->replyLength <= 0) return false;
  return DecodeCO3PValue(request->reply, static_cast<std::size_t>(request->replyLength), point.param6, point.param7,
                         m_precision, text);
}

void CCKECO3PTcpCtrl::DecodeAllPoints() {
  Project::Tools::ScopedLock guard(m_replyLock);
  for (DataPointEntry& point : m_points) {
    std::wstring text;
    if (DecodePointValue(point, text)) {
      point.valueText = text;
      point.value = std::wcstod(text.c_str(), nullptr);
      point.updateTime = platform::time::LocalNow();
      point.failCount = 0;
    } else {
      Age(point);
    }
  }
}

// ---- value set

void CCKECO3PTcpCtrl::GetValueSet(DriverValueSet& values) {
  Project::Tools::ScopedLock guard(m_replyLock);
  for (const DataPointEntry& point : m_points) {
    if (point.failCount < kReportAge) values.emplace_back(point.name, point.valueText);
  }
  if (m_points.empty()) return;
  values.emplace_back(platform::text::FormatW(L"%ls%d", L"time_update_co3p", m_engineIndex),
                      SystemTimeToWideText(m_lastReplyTime));
}

// ---- threads

int CCKECO3PTcpCtrl::RunCycle() {
  if (!transport::IsActiveNode()) return 0;
  Project::Tools::ScopedLock cycle(m_cycleLock);
  if (!HasSocket() || !IsConnected() || m_stop.load()) return 0;
  std::size_t count;
  {
    Project::Tools::ScopedLock guard(m_replyLock);
    for (DataPointEntry& point : m_points) Age(point);
    count = m_requests.size();
  }
  bool answered = false;
  // The request list does not change once Init built it.
  for (std::size_t i = 0; i < count && !m_stop.load() && IsConnected(); ++i) {
    if (PollRequest(m_requests[i])) answered = true;
  }
  // A link lost during the cycle is the reconnect thread's: no further request would be answered.
  if (m_stop.load() || !IsConnected()) return 0;
  if (answered) {
    m_errorCount.store(0);
  } else {
    AddErrors(1);
    platform::console::Write(
        platform::text::FormatW(L"ERROR: Read CO3P data Un-Recved, error %d times.\r\n", m_errorCount.load()));
    CDebugLog::GetInstance()->SetErrCode(kErrCycleUnanswered, false);
  }
  DecodeAllPoints();
  return 1;
}

void CCKECO3PTcpCtrl::ReadThread() {
  try {
    while (!m_stop.load()) {
      const int64_t turnStart = NowMs();
      RunCycle();
      int64_t pauseMs = m_cycleIntervalMsForTesting > 0 ? m_cycleIntervalMsForTesting
                                                        : std::max(0, m_cycleIntervalS) * 1000LL;
      // Every turn lasts kMinTurnMs at least: a cycle that did not run (passive node, no link) or
      // sent nothing (every address invalid) under an interval of 0 would spin.
      pauseMs = std::max(pauseMs, kMinTurnMs - (NowMs() - turnStart));
      if (pauseMs > 0) PauseReading(pauseMs, true);
      if (m_stop.load()) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: CO3P read thread(%ls:%d) ended: %ls\r\n",
                                                     platform::text::Utf8ToWide(m_host).c_str(), m_hostPort,
                                                     platform::text::Utf8ToWide(e.what()).c_str()));
  }
}

void CCKECO3PTcpCtrl::ReconnectThread() {
  try {
    while (!m_stop.load()) {
      if (m_errorCount.load() >= kReconnectErrors || !IsConnected()) {
        Project::Tools::ScopedLock cycle(m_cycleLock);
        if (m_stop.load()) break;
        platform::console::Write(L"INFO : CKECO3P reconnecting...\r\n");
        Disconnect();
        if (Connect(m_host, m_hostPort)) {
          platform::console::Write(L"INFO : CKECO3P reconnecting success!\r\n");
          m_errorCount.store(0);
          m_nextCycle.Set();
        } else if (!m_stop.load()) {
          platform::console::Write(L"ERROR: CKECO3P reconnecting failed!\r\n");
          CDebugLog::GetInstance()->SetErrCode(kErrReconnectFailed, false);
        }
      }
      if (!Pause(m_reconnectCheckMs)) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: CO3P reconnect thread(%ls:%d) ended: %ls\r\n",
                                                     platform::text::Utf8ToWide(m_host).c_str(), m_hostPort,
                                                     platform::text::Utf8ToWide(e.what()).c_str()));
  }
}
