/*
 * Polls the registers and coils of a point list over one Modbus TCP connection and turns the
 * cached words into named text values. A read thread runs rounds of requests; the replies reach
 * OnCommunication, which reassembles frames and stores their words in the register entries. The
 * value set is built from those entries either in full or, between full visits, from the points
 * whose words changed. Time-outs and send errors raise a failure counter, and the reconnect thread
 * rebuilds the link when it gets too high or the link is gone. The round lock keeps a reconnect
 * out of a running round; the point lock guards points, entries and index tables, and is released
 * before a frame is sent.
 */
#include "dataengine/fieldbus/modbus_tcp_ctrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "common/log/debug_log.h"
#include "common/point/value_text.h"
#include "dataengine/fieldbus/modbus_data_types.h"
#include "dataengine/transport/active_node.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Error codes of the debug log.
constexpr int kErrExceptionBase = 35400;  // + function 1..6; function 16 is 35407
constexpr int kErrGroupSendFailed = 35412;
constexpr int kErrReconnectFailed = 35416;
constexpr int kErrWriteFailed = 35418;

// Socket errors that weigh more on the failure counter.
constexpr int kWsaConnectionReset = 10054;
constexpr int kWsaHostUnreachable = 10065;
// Socket errors of a link that is gone.
constexpr int kWsaNotSocket = 10038;
constexpr int kWsaConnectionAborted = 10053;
constexpr int kWsaNotConnected = 10057;
constexpr int kWsaShutdown = 10058;
// Any of these ends the read round at once; other send errors leave the rest of the round running
// while the link still counts as connected.
constexpr int kClosedLinkErrors[] = {kWsaNotSocket, kWsaConnectionAborted, kWsaConnectionReset, kWsaNotConnected,
                                     kWsaShutdown};

// Bounds both the connection's failure counter and the miss count of an entry, so that neither can
// overflow during a long outage.
constexpr int kFailureCap = 10000;
// Consecutive time-outs that end a single-address pass or a round.
constexpr int kQuitCount = 3;
constexpr int kPauseAfterWriteMs = 200;
// An entry or point answering after a silence this long may bring a point back that had aged out
// of the value set (CModbusTcpCtrl::kMaxAgeSeconds, less a margin).
constexpr int64_t kRejoinMs = (CModbusTcpCtrl::kMaxAgeSeconds - 10) * int64_t{1000};

std::wstring Wide(const std::string& text) { return platform::text::Utf8ToWide(text); }

// "YYYY-MM-DD hh:mm:ss"; made by hand for the years of four digits (every heart-beat of every cycle).
std::wstring TimeText(const SystemTime& t) {
  // The fast path below writes exactly four year digits and two digits per other field, so a value
  // outside those widths goes to the general formatter.
  if (t.wYear < 1000 || t.wYear > 9999 || t.wMonth > 99 || t.wDay > 99 || t.wHour > 99 || t.wMinute > 99 ||
      t.wSecond > 99) {
    return platform::text::FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                                   t.wSecond);
  }
  // Exactly the 19 characters of the text, with no terminator; the length is therefore passed when
  // the string is made.
  wchar_t text[19];
  // Needs a value of 0 to 99, which the check above ensures: 7 gives "07", 42 gives "42".
  const auto two = [&text](int at, int value) {
    text[at] = static_cast<wchar_t>(L'0' + value / 10);
    text[at + 1] = static_cast<wchar_t>(L'0' + value % 10);
  };
  two(0, t.wYear / 100);
  two(2, t.wYear % 100);
  text[4] = L'-';
  two(5, t.wMonth);
  text[7] = L'-';
  two(8, t.wDay);
  text[10] = L' ';
  two(11, t.wHour);
  text[13] = L':';
  two(14, t.wMinute);
  text[16] = L':';
  two(17, t.wSecond);
  return std::wstring(text, 19);
}

// Function 3 gives 35403. Function 16 needs its own code because 35400 + 16 is 35416, which
// already reports a failed reconnect.
int ExceptionErrorCode(int function) { return function == 16 ? 35407 : kErrExceptionBase + function; }

bool IsClosedLinkError(int error) {
  return std::find(std::begin(kClosedLinkErrors), std::end(kClosedLinkErrors), error) != std::end(kClosedLinkErrors);
}

}  // namespace

// The owner-reads mode leaves receiving to this class, which does it in its waits and pauses. The
// connection's heart-beat shows the start of the year 2000 until the first reply is decoded.
CModbusTcpCtrl::CModbusTcpCtrl()
    : CTcpIpComm(ReceiveMode::kOwnerReads), m_lastReplyTime(platform::time::MakeSystemTime(2000, 1, 1)) {}

// Joins the threads while the members they use still exist. After an earlier Exit there is nothing
// left to join.
CModbusTcpCtrl::~CModbusTcpCtrl() { Exit(); }

void CModbusTcpCtrl::SetAddress(const std::string& ipAddress, uint16_t port) {
  m_host = ipAddress;
  m_hostPort = port;
}

// Zero or a negative value brings back the default: a check every 30 s, and the configured poll
// interval in seconds.
void CModbusTcpCtrl::SetPeriodsForTesting(int reconnectCheckMs, int pollIntervalMs) {
  m_reconnectCheckMs = reconnectCheckMs > 0 ? reconnectCheckMs : 30000;
  m_pollIntervalMsForTesting = pollIntervalMs > 0 ? pollIntervalMs : 0;
}

void CModbusTcpCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(m_pointLock);
  m_points = points;
  // The plans belong to the old list; the next BuildModbusReadGroups makes new ones.
  m_plans.clear();
  // With no stamps and no plans VisitValues skips the points, so no value is made from tables that
  // belong to the old list.
  m_pointStamps.clear();
  m_pointByName.clear();
  m_entryPlanStart.clear();
  m_pointStation.clear();
  m_visitAll = true;
  m_changesKnown = false;
  m_listRebuilt = true;
  // For a name used twice, emplace keeps the first index, so writes and updates by name reach the
  // first point.
  for (std::size_t i = 0; i < m_points.size(); ++i) m_pointByName.emplace(m_points[i].name, i);
}

// Derives everything the parser and the value set need from the point list: groups, entries and
// index tables. The steps build on each other: FindPoint needs the entry index, the reverse table
// needs the plans, and the station check needs both the plans and the point of each entry.
void CModbusTcpCtrl::BuildModbusReadGroups() {
  Project::Tools::ScopedLock guard(m_pointLock);
  ::BuildModbusReadGroups(m_points, m_spanLimit, m_entries, m_groups);
  m_entryIndex.clear();
  m_entryIndex.reserve(m_entries.size());
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const DataPointEntry& entry = m_entries[i];
    // The key holds the read function rather than the configured one, so a lookup by a write
    // function can find the same entry. If two entries share a key, the first stays.
    m_entryIndex.emplace(RegisterKey{ModbusStation(entry), ModbusAddress(entry),
                                     ModbusReadFunction(ModbusConfiguredFunction(entry))},
                         i);
  }
  // The point of each entry (the first of its name), so the parser does not look names up.
  m_entryPoint.assign(m_entries.size(), -1);
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const auto point = m_pointByName.find(m_entries[i].name);
    // Entries whose name is not in the list keep -1, and MarkUpdated then refreshes the entry
    // alone.
    if (point != m_pointByName.end()) m_entryPoint[i] = static_cast<int32_t>(point->second);
  }
  m_plans.clear();
  m_planEntries.clear();
  m_plans.reserve(m_points.size());
  for (const DataPointEntry& point : m_points) {
    PointPlan plan;
    plan.code = ModbusDataType(point);
    plan.station = ModbusStation(point);
    // A plan owns entryCount consecutive slots of m_planEntries from here on. Two points of 2 and
    // 1 registers get firstEntry 0 and 2, and three slots in all.
    plan.firstEntry = static_cast<uint32_t>(m_planEntries.size());
    const int address = ModbusAddress(point);
    const int function = ModbusConfiguredFunction(point);
    const int count = ModbusRegisterCount(point);
    for (int i = 0; i < count; ++i) {
      const DataPointEntry* entry = FindPoint(plan.station, address + i, function);
      // An index is kept instead of the pointer. A register without an entry still takes a slot,
      // as -1, so that a plan's slots always number entryCount.
      m_planEntries.push_back(entry == nullptr ? -1 : static_cast<int32_t>(entry - m_entries.data()));
    }
    plan.entryCount = static_cast<uint32_t>(count);
    m_plans.push_back(std::move(plan));
  }
  // One word per plan slot, at the same offset as the entry index; the decoder gets it to remember
  // the words of its last run.
  m_planWords.assign(m_planEntries.size(), 0);
  m_entryStamps.resize(m_entries.size());
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    // Epoch milliseconds beside the calendar times let the age checks subtract two numbers instead
    // of converting dates for each point.
    m_entryStamps[i] = platform::time::ToEpochMs(m_entries[i].updateTime);
  }
  m_pointStamps.resize(m_points.size());
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    m_pointStamps[i] = platform::time::ToEpochMs(m_points[i].updateTime);
  }
  // For the hand-off of changes: the points that read each entry, and each point's station.
  m_entryPlanStart.assign(m_entries.size() + 1, 0);
  // Counts the readers of each entry one place to the right, so that the running sum below turns
  // the counts into start offsets. With two entries and the slots 0, 1, 1 the counts are 0, 1, 2
  // and the starts 0, 1, 3: entry 1 has its readers at places 1 and 2.
  for (const int32_t index : m_planEntries) {
    if (index >= 0) ++m_entryPlanStart[static_cast<std::size_t>(index) + 1];
  }
  for (std::size_t i = 1; i < m_entryPlanStart.size(); ++i) m_entryPlanStart[i] += m_entryPlanStart[i - 1];
  m_entryPlanPoints.assign(m_entryPlanStart.back(), 0);
  // A separate write position per entry; the start offsets themselves must stay unchanged because
  // StoreWord uses them as range limits.
  std::vector<uint32_t> fill(m_entryPlanStart.begin(), m_entryPlanStart.end() - 1);
  for (std::size_t p = 0; p < m_plans.size(); ++p) {
    for (uint32_t i = 0; i < m_plans[p].entryCount; ++i) {
      const int32_t index = m_planEntries[m_plans[p].firstEntry + i];
      if (index >= 0) m_entryPlanPoints[fill[static_cast<std::size_t>(index)]++] = static_cast<uint32_t>(p);
    }
  }
  m_stations.clear();
  for (const PointPlan& plan : m_plans) m_stations.push_back(plan.station);
  // Sorted and without duplicates, for the binary search below and because HandOffChanges relies
  // on ascending station order. Stations 5, 2, 5 give the list 2, 5 and the point indexes 1, 0, 1.
  std::sort(m_stations.begin(), m_stations.end());
  m_stations.erase(std::unique(m_stations.begin(), m_stations.end()), m_stations.end());
  m_pointStation.resize(m_plans.size());
  for (std::size_t p = 0; p < m_plans.size(); ++p) {
    m_pointStation[p] = static_cast<uint32_t>(
        std::lower_bound(m_stations.begin(), m_stations.end(), m_plans[p].station) - m_stations.begin());
  }
  // Lower than any real time, so the first reply of a station always replaces it.
  m_stationStamps.assign(m_stations.size(), INT64_MIN);
  m_stationTimes.assign(m_stations.size(), SystemTime{});
  // A station's newest update follows the replies only while each entry is filed under a point of
  // its own station (a name used on two stations is not).
  m_changesKnown = !m_points.empty();
  for (std::size_t i = 0; i < m_entries.size() && m_changesKnown; ++i) {
    const int32_t p = m_entryPoint[i];
    // One mismatch turns the incremental path off: HandOffAll then leaves m_visitAll set, and
    // CurrentValues visits all points on each call.
    m_changesKnown = p < 0 || m_plans[static_cast<std::size_t>(p)].station == ModbusStation(m_entries[i]);
  }
  m_pointDirty.assign(m_points.size(), 0);
  m_dirtyPoints.clear();
  // The place of a point in the list last handed out; -1 means that it is not in it.
  m_pointPosition.assign(m_points.size(), -1);
  m_visitAll = true;
  m_listRebuilt = true;
}

std::vector<ModbusReadGroup> CModbusTcpCtrl::GetReadGroups() {
  Project::Tools::ScopedLock guard(m_pointLock);
  return m_groups;
}

std::vector<DataPointEntry> CModbusTcpCtrl::GetRegisterEntries() {
  Project::Tools::ScopedLock guard(m_pointLock);
  return m_entries;
}

// Any function that reads through the same read function finds the entry. The caller holds the
// point lock, and the pointer holds until the entries are built again. Null when no entry has this
// key.
DataPointEntry* CModbusTcpCtrl::FindPoint(int station, int address, int function) {
  const auto found = m_entryIndex.find(RegisterKey{station, address, ModbusReadFunction(function)});
  return found == m_entryIndex.end() ? nullptr : &m_entries[found->second];
}

// Returns whether the first connect succeeded, but starts both threads either way, so a device
// that is off at start is picked up by the reconnect thread. Without points nothing is started.
bool CModbusTcpCtrl::Init() {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    if (m_points.empty()) return false;
  }
  // The groups exist before any thread reads them; they are not rebuilt while the master runs.
  BuildModbusReadGroups();
  // Cleared before the threads start, otherwise their loops would end at once when Init follows an
  // Exit.
  m_stop.store(false);
  m_stopEvent.Reset();
  const bool connected = Connect(m_host, m_hostPort);
  m_readThread = std::thread([this] { ReadThread(); });
  m_reconnectThread = std::thread([this] { ReconnectThread(); });
  return connected;
}

// The flag is set before the event, so a thread woken by the event finds the stop already visible.
// The link is closed before the joins so that the threads do not go on using it.
bool CModbusTcpCtrl::Exit() {
  m_stop.store(true);
  m_stopEvent.Set();
  Disconnect();
  JoinThreads();
  // A reconnect that was under way when the stop came has given up; its socket goes too.
  Disconnect();
  return true;
}

void CModbusTcpCtrl::JoinThreads() {
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
  if (m_readThread.joinable()) m_readThread.join();
}

// True when the time has passed without a stop, false when the caller has to give up. Zero or less
// does not wait but still reports a stop.
bool CModbusTcpCtrl::Pause(int64_t ms) {
  if (ms <= 0) return !m_stop.load();
  return !m_stopEvent.Wait(ms) && !m_stop.load();
}

// Used by the read thread in place of a plain sleep: data that comes in during the pause is
// received meanwhile, and Pause sleeps what ReceiveFor leaves over.
bool CModbusTcpCtrl::PauseReading(int64_t ms) {
  // Without a link to read (lost, or being rebuilt by the reconnect thread) the rest is a plain wait.
  return Pause(ReceiveFor(ms));
}

bool CModbusTcpCtrl::WaitForReply(int ms) {
  // The reply is read on this thread, once the transport's pause after the last block is over:
  // that pause is waited out first, so that a reply that comes within it costs one wake-up.
  const int64_t deadline = platform::time::SystemClock().MonotonicMs() + ms;
  // One deadline covers the pause and all blocks that follow, so a reply that trickles in piece by
  // piece cannot stretch the time-out.
  WaitOutPause(deadline);
  for (;;) {
    // Received data is not yet a reply: a block may hold half a frame. The loop goes on until
    // OnCommunication has decoded a whole one and set m_replied. A stop wins over a reply.
    if (m_stop.load()) return false;
    if (m_replied.load()) return true;
    // A lost link brings no reply: the round sees it at its next request.
    if (ReceiveUntil(deadline) != ReceiveResult::kData) return m_replied.load() && !m_stop.load();
  }
}

// Reads, checks and adds in a retry loop because several threads raise the counter; a failed
// exchange reloads current. The cap is tested before adding, so steps of 10 can take it from 9999
// to 10009, but not further.
void CModbusTcpCtrl::AddFailures(int count) {
  int current = m_failures.load();
  while (current < kFailureCap && !m_failures.compare_exchange_weak(current, current + count)) {
  }
}

void CModbusTcpCtrl::DebugPrint(const wchar_t* format, const unsigned char* data, std::size_t count) {
  // Checked first, so that frames are not turned into text while debugging is off. The format must
  // take exactly one wide string.
  if (m_debugLevel.load() <= 0) return;
  // Selected by the modbus debug switch: printed at any console level but error.
  platform::console::Write(platform::console::Level::kWarning,
                           platform::text::FormatW(format, Wide(FormatModbusFrameText(data, count)).c_str()));
}

// ---- requests

bool CModbusTcpCtrl::SendReadCmd(int station, int firstAddress, int lastAddress, int function, int& error) {
  unsigned char request[kModbusTcpRequestBytes];
  // What came since the last wait (the late reply to an earlier request, a write's echo) is parsed
  // first, as it came: it must not end the wait for this request.
  ReceivePending();
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    BuildModbusTcpReadRequest(station, firstAddress, lastAddress, function, request);
    // What is left of a reply cut short belongs to an earlier request; it must not be completed by
    // the bytes of the next one.
    m_stream.Clear();
    // Has to follow ReceivePending, which may just have set the flag for an earlier reply.
    m_replied.store(false);
    // ParseReply compares coil replies with these fields to learn how many bits were asked for.
    // The function is kept in its read form because that is what the reply carries.
    m_requestStation = station;
    m_requestFunction = ModbusReadFunction(function);
    m_requestFirst = firstAddress;
    m_requestLast = lastAddress;
    DebugPrint(L"DEBUG: Modbus Send[%ls]\r\n", request, kModbusTcpRequestBytes);
  }
  // Sent without the point lock: a failed send pauses, and the value set must not wait for it.
  error = 0;
  // True means that the frame was handed over, not that the device answered; the caller waits for
  // the reply with WaitForReply.
  return Send(request, static_cast<int>(kModbusTcpRequestBytes), &error);
}

// Returns true once the frame is sent and does not wait for the device's answer. An empty frame
// means that the arguments gave no request, and nothing is sent.
bool CModbusTcpCtrl::SendWriteCmd(int station, int address, int value, int function) {
  const std::vector<unsigned char> frame = BuildModbusTcpWriteFrame(station, address, value, function);
  if (frame.empty()) return false;
  DebugPrint(L"DEBUG: Modbus SendWrite[%ls]\r\n", frame.data(), frame.size());
  // Sent without the point lock: a failed send pauses, and the value set must not wait for it.
  int error = 0;
  if (!Send(frame.data(), static_cast<int>(frame.size()), &error)) return false;
  // The cached word of the register (or coil) just written.
  Project::Tools::ScopedLock guard(m_pointLock);
  if (DataPointEntry* entry = FindPoint(station, address, function)) {
    const uint16_t word = static_cast<uint16_t>(value & 0xFFFF);
    // Coil words are cached as 0 or 1, as ParseReply stores them: a value of 0xFF00 becomes 1. The
    // entry's time and miss count stay as they are, so a write does not make a silent register
    // count as fresh.
    StoreWord(*entry, function == 1 || function == 5 ? (word != 0 ? 1 : 0) : word);
  }
  return true;
}

// ---- reply parser

bool CModbusTcpCtrl::OnCommunication(const unsigned char* data, unsigned long count) {
  Project::Tools::ScopedLock guard(m_pointLock);
  // The stream keeps an incomplete rest for the next call, and one block can also complete several
  // frames, hence the loop.
  m_stream.Feed(data, count);
  bool parsed = false;
  std::vector<unsigned char> frame;
  while (m_stream.Next(frame)) {
    // Nothing shorter than an exception reply carries an answer.
    if (frame.size() <= 8) continue;
    DebugPrint(L"DEBUG: Modbus Recv[%ls]\r\n", frame.data(), frame.size());
    ModbusTcpReply reply;
    if (!DecodeModbusTcpReply(frame.data(), frame.size(), reply)) continue;
    if (m_debugLevel.load() >= 1) WriteDebugLog(FormatModbusFrameText(frame.data(), frame.size()));
    // Parsed before the flag is set, so the words are stored when the wait ends. An exception
    // reply also sets the flag: the device did answer, and waiting longer would bring nothing.
    ParseReply(reply);
    parsed = true;
    // Only a whole, well-formed reply ends the round's wait.
    m_replied.store(true);
  }
  return parsed;
}

void CModbusTcpCtrl::StoreWord(DataPointEntry& entry, uint16_t word) {
  // An unchanged word leaves its points unmarked, so they are neither decoded nor handed out
  // again.
  if (entry.rawWord == word) return;
  entry.rawWord = word;
  // The entry must be an element of m_entries, because its index is taken from its address.
  const std::size_t index = static_cast<std::size_t>(&entry - m_entries.data());
  // The table is empty between a new point list and the next build; the word is then stored
  // without marking any point.
  if (index + 1 >= m_entryPlanStart.size()) return;
  for (uint32_t i = m_entryPlanStart[index]; i < m_entryPlanStart[index + 1]; ++i) {
    const uint32_t p = m_entryPlanPoints[i];
    // A point of several registers is listed once even when all of them change in one reply.
    if (m_pointDirty[p] != 0) continue;
    m_pointDirty[p] = 1;
    m_dirtyPoints.push_back(p);
  }
}

void CModbusTcpCtrl::CountMiss(DataPointEntry& entry) {
  // Called ahead of the request and undone by MarkUpdated, so the count is the number of rounds
  // since the last answer. It stops one above the cap.
  if (entry.failCount <= kFailureCap) ++entry.failCount;
  // Its points leave the value set.
  if (entry.failCount == kModbusStaleRounds) m_visitAll = true;
}

void CModbusTcpCtrl::MarkUpdated(DataPointEntry& entry, const SystemTime& now, int64_t nowMs) {
  // A stale register, or one silent for nearly the age limit, may bring its points back.
  if (entry.failCount >= kModbusStaleRounds) m_visitAll = true;
  // The miss count is tested above before it is reset here; in the same way each stamp below is
  // compared before it is overwritten, otherwise the length of the silence would be lost.
  entry.updateTime = now;
  entry.failCount = 0;
  const std::size_t index = static_cast<std::size_t>(&entry - m_entries.data());
  if (index < m_entryStamps.size()) {
    if (nowMs - m_entryStamps[index] > kRejoinMs) m_visitAll = true;
    m_entryStamps[index] = nowMs;
  }
  // No point carries this entry's name, so only the entry has been refreshed.
  if (index >= m_entryPoint.size() || m_entryPoint[index] < 0) return;
  const std::size_t p = static_cast<std::size_t>(m_entryPoint[index]);
  m_points[p].updateTime = now;
  m_points[p].failCount = 0;
  if (p < m_pointStamps.size()) {
    if (nowMs - m_pointStamps[p] > kRejoinMs) m_visitAll = true;
    m_pointStamps[p] = nowMs;
  }
  if (p < m_pointStation.size()) {
    const uint32_t station = m_pointStation[p];
    // The registers of one reply share one time, so the station's calendar time is copied for the
    // first of them and not again for the rest.
    if (nowMs > m_stationStamps[station]) {
      m_stationStamps[station] = nowMs;
      m_stationTimes[station] = now;
    }
  }
}

// Runs under the point lock taken by OnCommunication. One time is taken for the whole reply, and
// the connection's heart-beat moves for any decoded reply, an exception included.
void CModbusTcpCtrl::ParseReply(const ModbusTcpReply& reply) {
  const SystemTime now = platform::time::LocalNow();
  const int64_t nowMs = platform::time::ToEpochMs(now);
  m_lastReplyTime = now;
  const int station = reply.station;
  const int start = reply.startAddress;
  switch (reply.function) {
    case 3:
    case 4:
      for (std::size_t k = 0; k < reply.dataBytes / 2; ++k) {
        DataPointEntry* entry = FindPoint(station, start + static_cast<int>(k), reply.function);
        // A group read spans addresses between the points as well; words without an entry are
        // passed over.
        if (entry == nullptr) continue;
        // Registers arrive high byte first: the bytes 0x01 0x2C give 1 * 256 + 44 = 300.
        StoreWord(*entry, static_cast<uint16_t>((reply.data[2 * k] << 8) | reply.data[2 * k + 1]));
        MarkUpdated(*entry, now, nowMs);
      }
      return;
    case 1:
    case 2: {
      // As many bits as the request asked for; the padding of the last byte is not data.
      int quantity = 1;
      // The reply carries whole bytes, not the number of bits, so the quantity comes from the
      // request it matches. A reply to something else takes it from the group that holds its start
      // address, and without such a group one bit is used.
      if (station == m_requestStation && reply.function == m_requestFunction && start == m_requestFirst) {
        quantity = m_requestLast - m_requestFirst + 1;
      } else {
        for (const ModbusReadGroup& group : m_groups) {
          if (group.station == station && ModbusReadFunction(group.function) == reply.function &&
              start >= group.first && start <= group.last) {
            quantity = group.last - group.first + 1;
            break;
          }
        }
      }
      // Never reads past the data received. A request for 10 coils brings 2 bytes, so 10 of the 16
      // bits are used; a reply with 1 byte would limit it to 8.
      quantity = std::min<int>(quantity, static_cast<int>(reply.dataBytes * 8));
      for (int bit = 0; bit < quantity; ++bit) {
        DataPointEntry* entry = FindPoint(station, start + bit, reply.function);
        if (entry == nullptr) continue;
        // Bits are packed from the lowest upward: bit 9 is bit 1 of byte 1.
        StoreWord(*entry, (reply.data[bit / 8] >> (bit % 8)) & 1);
        MarkUpdated(*entry, now, nowMs);
      }
      return;
    }
    default:
      break;
  }
  // An exception reply is the function code with its top bit set, so 0x83 reports a failed
  // function 3. Replies without that bit, such as the echo of a write, end here.
  const int plain = reply.function & 0x7F;
  if ((reply.function & 0x80) == 0 || !((plain >= 1 && plain <= 6) || plain == 16)) return;
  platform::console::Write(platform::text::FormatW(L"ERROR: modbus fun %02d Error:id-%d,addr-%d, errcode-%d\r\n",
                                                   plain, station, start, reply.exceptionCode));
  const std::size_t group = FindModbusExceptionGroup(m_groups, station, plain, start);
  // The mark is taken over from sentMark, which is set for a group request and cleared for a
  // single-address pass. An exception to a group read thus sends the group to single reads in the
  // next round, while one from a single address does not, and the group is tried whole again
  // afterwards.
  if (group < m_groups.size()) m_groups[group].exceptionMark = m_groups[group].sentMark;
  if (DataPointEntry* entry = FindPoint(station, start, plain)) {
    CDebugLog::GetInstance()->SetPointError(ExceptionErrorCode(plain), *entry);
  }
}

// ---- value set

const std::wstring* CModbusTcpCtrl::GetValueByDataTypeAndRange(std::size_t p, int64_t nowMs) {
  // Returns the point's text, or null when it has no value to show: a register is stale, the point
  // is too old, or its words give no text. The caller holds the point lock and has checked that
  // plans and stamps match the points.
  DataPointEntry& point = m_points[p];
  PointPlan& plan = m_plans[p];
  int64_t& pointStamp = m_pointStamps[p];
  uint16_t words[kModbusMaxTextRegisters];
  std::size_t collected = 0;
  for (uint32_t i = 0; i < plan.entryCount && collected < kModbusMaxTextRegisters; ++i) {
    const int32_t index = m_planEntries[plan.firstEntry + i];
    if (index < 0) continue;
    const DataPointEntry& entry = m_entries[static_cast<std::size_t>(index)];
    // One silent register withdraws the whole point, so that old and new words are not combined
    // into one value.
    if (entry.failCount >= kModbusStaleRounds) return nullptr;
    // A point whose register is another point's entry (bits of one word, two views of one
    // register) is as fresh as that entry.
    const int64_t entryStamp = m_entryStamps[static_cast<std::size_t>(index)];
    if (plan.code == 2 || entryStamp > pointStamp) {
      point.updateTime = entry.updateTime;
      point.failCount = entry.failCount;
      pointStamp = entryStamp;
    }
    words[collected++] = entry.rawWord;
  }
  // Rounded to the nearest second: 1499 ms counts as 1 and 1500 ms as 2. A point therefore leaves
  // half a second after the limit, not on it.
  const int64_t ageSeconds = (nowMs - pointStamp + 500) / 1000;
  if (ageSeconds > kMaxAgeSeconds && plan.code != 2) return nullptr;
  // The plan's remembered words and last text go along with the new words, so that the decoder can
  // compare them and reuse the text.
  return ModbusValueText(plan.code, words, collected, point, m_precision, ModbusMaster::kTcp,
                         m_planWords.data() + plan.firstEntry, plan.last);
}

// The one walk behind both forms of the value set: it passes each point that has a value to sink,
// then the heart-beats under kStatusPoint. The caller supplies status because HandOffAll keeps
// references to the texts in it after the walk.
template <typename Sink>
void CModbusTcpCtrl::VisitValues(int64_t nowMs, DriverValueSet& status, Sink&& sink) {
  // Per station, its most recently updated point.
  std::map<int, std::size_t> stationTimes;
  // Remembers the station of the previous point, so that a run of points on one station costs a
  // single map lookup.
  auto lastStation = stationTimes.end();
  // Without read groups (before Init) no register has answered: only the heart-beats are due.
  const bool planned = m_plans.size() == m_points.size() && m_pointStamps.size() == m_points.size();
  for (std::size_t p = 0; planned && p < m_points.size(); ++p) {
    if (const std::wstring* text = GetValueByDataTypeAndRange(p, nowMs)) sink(p, m_points[p].name, *text);
    const int station = m_plans[p].station;
    if (lastStation == stationTimes.end() || lastStation->first != station) {
      lastStation = stationTimes.emplace(station, p).first;
    }
    // Needs a strictly newer time, so among equals the point visited first stands for the station.
    if (m_pointStamps[p] > m_pointStamps[lastStation->second]) lastStation->second = p;
  }
  // An empty point list yields no heart-beat either.
  if (m_points.empty()) return;
  std::string address = m_host;
  // The address becomes part of a point name, where its dots are replaced.
  std::replace(address.begin(), address.end(), '.', '_');
  const std::wstring wideAddress = Wide(address);
  status.clear();
  status.emplace_back(
      platform::text::FormatW(L"modbusTCP_%ls_%d_heart_beat_time", wideAddress.c_str(), m_hostPort),
      TimeText(m_lastReplyTime));
  // The connection's beat is already at place 0 and the map runs in ascending station order, so
  // the beats line up with m_stations. HandOffChanges addresses them by that position.
  for (const auto& [station, p] : stationTimes) {
    if (p < m_pointStation.size()) {
      // Brings the station times in line with the points just visited, since a point can take a
      // newer time from a shared entry during the walk.
      m_stationStamps[m_pointStation[p]] = m_pointStamps[p];
      m_stationTimes[m_pointStation[p]] = m_points[p].updateTime;
    }
    status.emplace_back(
        platform::text::FormatW(L"modbusTCP_%ls_%d_%d_heart_beat_time", wideAddress.c_str(), m_hostPort, station),
        TimeText(m_points[p].updateTime));
  }
  // Handed out only after the last one is added: growing the set could move the texts that the
  // sink keeps pointers to.
  for (const auto& [name, value] : status) sink(kStatusPoint, name, value);
}

// Appends copies, so the result does not depend on this object afterwards. The list of changed
// points is left alone and stays due for the next CurrentValues.
void CModbusTcpCtrl::GetValueSet(DriverValueSet& values) {
  Project::Tools::ScopedLock guard(m_pointLock);
  DriverValueSet status;
  VisitValues(platform::time::ToEpochMs(platform::time::LocalNow()), status,
              [&values](std::size_t, const std::wstring& name, const std::wstring& value) {
                values.emplace_back(name, value);
              });
}

// Returns pointers to names and texts kept in this object, so the list is to be used before the
// next call changes it. m_changes tells which positions differ from the previous call.
const std::vector<DriverValueRef>& CModbusTcpCtrl::CurrentValues() {
  Project::Tools::ScopedLock guard(m_pointLock);
  const int64_t nowMs = platform::time::ToEpochMs(platform::time::LocalNow());
  // HandOffChanges may give up half way; HandOffAll then starts the list and the changes afresh,
  // so nothing of the attempt remains.
  if (m_visitAll || !HandOffChanges(nowMs)) HandOffAll(nowMs);
  return m_currentRefs;
}

void CModbusTcpCtrl::HandOffAll(int64_t nowMs) {
  // All points are decoded below, so the changes noted so far are covered by this visit.
  for (const uint32_t p : m_dirtyPoints) m_pointDirty[p] = 0;
  m_dirtyPoints.clear();
  m_currentRefs.clear();
  m_walkPoints.clear();
  std::fill(m_pointPosition.begin(), m_pointPosition.end(), -1);
  // Stays at the maximum when no listed point can age. The age worked out in HandOffChanges is
  // then far below zero and does not force a full visit.
  int64_t oldest = INT64_MAX;
  VisitValues(nowMs, m_statusValues, [&](std::size_t p, const std::wstring& name, const std::wstring& value) {
    if (p != kStatusPoint) {
      m_pointPosition[p] = static_cast<int32_t>(m_currentRefs.size());
      m_walkPoints.push_back(static_cast<uint32_t>(p));
      // Bit points do not age.
      if (m_plans[p].code != 2) oldest = std::min(oldest, m_pointStamps[p]);
    }
    // Keeps addresses, not copies. The names live in m_points, the values in the plans or in
    // m_statusValues, and these must not be moved while the list is in use.
    m_currentRefs.push_back({&name, &value});
  });
  // The version rises when the points or their order differ from the last list, or after a
  // rebuild; new values alone leave it as it is.
  if (m_listRebuilt || m_walkPoints != m_listedPoints) ++m_changes.listVersion;
  m_listRebuilt = false;
  m_listedPoints.swap(m_walkPoints);
  m_changes.all = true;
  m_changes.positions.clear();
  // Makes the next HandOffChanges compare the text of each beat again instead of trusting the
  // seconds remembered before this visit.
  m_beatSeconds.clear();
  m_oldestListed = oldest;
  // Clears the request for a full visit, unless the station times cannot be followed from the
  // replies; then it stays set for good.
  m_visitAll = !m_changesKnown;
}

bool CModbusTcpCtrl::HandOffChanges(int64_t nowMs) {
  // A listed point may have aged out since every point was visited.
  if ((nowMs - m_oldestListed + 500) / 1000 > kMaxAgeSeconds) return false;
  m_changes.all = false;
  m_changes.positions.clear();
  for (const uint32_t p : m_dirtyPoints) {
    // A point whose new words have no value leaves the list, one that gets a value joins it.
    const std::wstring* text = GetValueByDataTypeAndRange(p, nowMs);
    const int32_t position = m_pointPosition[p];
    // The point would join or leave, which shifts the positions of those after it, so the whole
    // list has to be made again.
    if ((text != nullptr) != (position >= 0)) return false;
    // The reference itself is not renewed: the new text has to sit where the old one did.
    if (position >= 0) m_changes.positions.push_back(static_cast<uint32_t>(position));
  }
  for (const uint32_t p : m_dirtyPoints) m_pointDirty[p] = 0;
  m_dirtyPoints.clear();
  // Points are noted in the order their words arrived. The heart-beats come after all points in
  // the list and are added in rising order, so the positions stay sorted to the end.
  std::sort(m_changes.positions.begin(), m_changes.positions.end());
  // The heart-beats: the connection's last reply, then each station's newest update.
  const std::size_t first = m_currentRefs.size() - m_statusValues.size();
  // A beat's text shows whole seconds: a time within the second of its text is not formatted.
  m_beatSeconds.resize(m_statusValues.size());
  const auto beat = [&](std::size_t k, const SystemTime& time) {
    SystemTime second = time;
    second.wMilliseconds = 0;
    if (second == m_beatSeconds[k]) return;
    m_beatSeconds[k] = second;
    std::wstring text = TimeText(time);
    // The remembered second can be missing, right after a full visit, while the text is already
    // right; that is not a change.
    if (text == m_statusValues[k].second) return;
    m_statusValues[k].second.swap(text);
    m_changes.positions.push_back(static_cast<uint32_t>(first + k));
  };
  // Place 0 is the connection, place 1 + s the station at index s, in the order VisitValues wrote
  // them.
  beat(0, m_lastReplyTime);
  for (std::size_t s = 0; s < m_stations.size(); ++s) beat(1 + s, m_stationTimes[s]);
  return true;
}

// Sets the value kept in the point and sends nothing to the device. False when the name is
// unknown.
bool CModbusTcpCtrl::UpdatePointValue(const std::wstring& pointName, double value) {
  Project::Tools::ScopedLock guard(m_pointLock);
  const auto point = m_pointByName.find(pointName);
  if (point == m_pointByName.end()) return false;
  m_points[point->second].SetDoubleValue(value);
  return true;
}

// ---- writes

bool CModbusTcpCtrl::SetValue(const std::wstring& pointName, double value) {
  if (!IsConnected()) return false;
  DataPointEntry point;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    const auto found = m_pointByName.find(pointName);
    if (found == m_pointByName.end()) return false;
    // A copy, so that the write, which may block in the send, runs without the point lock.
    point = m_points[found->second];
  }
  const double converted = point.ConvertValue(false, value);
  const bool written = WritePointValue(point, converted);
  if (!written) {
    platform::console::Write(platform::text::FormatW(L"ERROR: modbus write point(%ls->%.4f) send package failed.\r\n",
                                                     pointName.c_str(), converted));
    CDebugLog::GetInstance()->SetPointError(kErrWriteFailed, point);
    // Failed writes count towards a reconnect just like failed reads.
    AddFailures(1);
  }
  // A plain pause, since this is the caller's thread and replies are received by the read thread.
  // It follows a failed write too, so the caller is held for this time either way.
  Pause(kPauseAfterWriteMs);
  return written;
}

bool CModbusTcpCtrl::WritePointValue(const DataPointEntry& point, double value) {
  switch (ChooseModbusWrite(point)) {
    case ModbusWriteKind::kBit: return WriteBit(point, value);
    case ModbusWriteKind::kSingle: return WriteSingle(point, value);
    case ModbusWriteKind::kRegisters: return WriteRegisters(point, value);
    default: return false;
  }
}

bool CModbusTcpCtrl::CheckWriteParams(const DataPointEntry& point) {
  // A zero station, address or function stops the write before a frame is built.
  if (ModbusStation(point) != 0 && ModbusAddress(point) != 0 && ModbusConfiguredFunction(point) != 0) return true;
  platform::console::Write(L"ERROR: modbus write point params invalid!\r\n");
  CDebugLog::GetInstance()->SetPointError(kErrWriteFailed, point);
  return false;
}

bool CModbusTcpCtrl::WriteBit(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int station = ModbusStation(point);
  const int address = ModbusAddress(point);
  uint16_t word = 0;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // The entry is looked up by function 6 whatever the point is configured with, because a bit is
    // written as part of its whole register word. When no word can be composed nothing is sent.
    if (!ComposeModbusBitWord(point, FindPoint(station, address, 6), value, word)) return false;
  }
  return SendWriteCmd(station, address, word, ModbusSingleWriteFunction(ModbusConfiguredFunction(point)));
}

bool CModbusTcpCtrl::WriteSingle(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int function = ModbusSingleWriteFunction(ModbusConfiguredFunction(point));
  if (function == 0) return false;
  return SendWriteCmd(ModbusStation(point), ModbusAddress(point), ModbusSingleWord(value), function);
}

bool CModbusTcpCtrl::WriteRegisters(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int function = ModbusRegistersWriteFunction(ModbusConfiguredFunction(point));
  // The configured function has no matching write function, so the point cannot be written this
  // way.
  if (function == 0) return false;
  // The value can take several words, which is why the frame is built and sent here and not
  // through SendWriteCmd.
  const std::vector<uint16_t> words = EncodeModbusValue(point, value);
  const int station = ModbusStation(point);
  const int address = ModbusAddress(point);
  const std::vector<unsigned char> frame = BuildModbusTcpRegistersFrame(station, address, function, words);
  if (frame.empty()) return false;
  DebugPrint(L"DEBUG: Modbus SendWrite[%ls]\r\n", frame.data(), frame.size());
  int error = 0;
  if (!Send(frame.data(), static_cast<int>(frame.size()), &error)) return false;
  Project::Tools::ScopedLock guard(m_pointLock);
  // The words are cached one by one on consecutive addresses; those without an entry are skipped.
  for (std::size_t i = 0; i < words.size(); ++i) {
    DataPointEntry* entry = FindPoint(station, address + static_cast<int>(i), function);
    if (entry != nullptr) StoreWord(*entry, function == 15 ? (words[i] != 0 ? 1 : 0) : words[i]);
  }
  return true;
}

// ---- rounds

bool CModbusTcpCtrl::RequestGroup(ModbusReadGroup& group, int& error) {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // Both marks are set before the send, so that an exception reply finds the group marked as
    // sent and can mark it for single reads.
    group.exceptionMark = false;
    group.sentMark = true;
  }
  error = 0;
  // An invalid group returns false with error 0, so on a live link the round skips it without
  // counting a failure.
  if (!IsModbusGroupValid(group)) return false;
  m_replied.store(false);
  if (SendReadCmd(group.station, group.first, group.last, group.function, error)) return true;
  // A reset connection weighs as much as ten ordinary failures and so brings the reconnect closer.
  AddFailures(error == kWsaConnectionReset ? 10 : 1);
  Project::Tools::ScopedLock guard(m_pointLock);
  for (const DataPointEntry& entry : m_entries) {
    const int address = ModbusAddress(entry);
    if (ModbusStation(entry) == group.station && ModbusConfiguredFunction(entry) == group.function &&
        address >= group.first && address <= group.last) {
      CDebugLog::GetInstance()->SetPointError(kErrGroupSendFailed, entry);
    }
  }
  return false;
}

// One round over all groups. Returns 0 when the round did not run or was cut short by a stop or a
// lost link, otherwise 1, also when no device answered.
int CModbusTcpCtrl::SendReadCommandsByActive() {
  if (!transport::IsActiveNode()) return 0;
  // Held for the whole round: the reconnect thread takes the same lock and so cannot replace the
  // link between a request and its reply.
  Project::Tools::ScopedLock round(m_roundLock);
  if (!IsConnected() || m_stop.load()) return 0;
  std::size_t groupCount = 0;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // A miss is counted for all entries up front and taken back by each answer, so registers of
    // groups the round does not reach count as missed too.
    for (DataPointEntry& entry : m_entries) {
      CountMiss(entry);
    }
    groupCount = m_groups.size();
  }
  int timeouts = 0;
  bool answered = false;
  for (std::size_t i = 0; i < groupCount; ++i) {
    if (!IsConnected() || m_stop.load()) return 0;
    ModbusReadGroup& group = m_groups[i];
    // m_current still holds the last group requested, also across rounds, so the pause applies as
    // well when a new round starts on another station.
    if (group.station != m_current.station && !PauseReading(m_stationPauseMs)) return 0;
    bool marked;
    {
      Project::Tools::ScopedLock guard(m_pointLock);
      marked = group.exceptionMark;
    }
    // The mark comes from an exception to an earlier group read: one bad address can fail the
    // whole group, and asking singly still brings in the others.
    if (marked && !m_singleReadsDisabled) {
      bool quit = false;
      if (SendOneByOneByActive(group, quit)) answered = true;
      if (quit) {
        SetConnected(false);
        return 0;
      }
    } else {
      {
        Project::Tools::ScopedLock guard(m_pointLock);
        m_current = group;
      }
      int error = 0;
      if (!RequestGroup(group, error)) {
        if (EndRoundOnClosedLink(error)) return 0;
      } else {
        if (WaitForReply(m_replyTimeoutMs)) {
          answered = true;
          timeouts = 0;
          m_current.exceptionMark = false;
        } else if (m_stop.load()) {
          return 0;
        } else if (m_current.exceptionMark) {
          if (++timeouts >= kQuitCount) {
            platform::console::Write(L"Quit Once SendReadCommandsByActive for continuous timout failed counts>=3\r\n");
            break;
          }
        } else {
          m_current.exceptionMark = true;
        }
      }
    }
    // The gap after the last request of the round is slept with the poll interval (ReadThread).
    if (i + 1 < groupCount && !PauseReading(m_requestGapMs)) return 0;
  }
  // One answer in the round clears the failure counter, even if other groups stayed silent. A
  // round without an answer adds 1.
  if (answered) {
    m_failures.store(0);
  } else {
    AddFailures(1);
  }
  return 1;
}

// Reads a group address by address. True when at least one address answered and the pass reached
// its end; quit is set when the link is gone and the caller must end the round.
bool CModbusTcpCtrl::SendOneByOneByActive(ModbusReadGroup& group, bool& quit) {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    group.exceptionMark = false;
    // With this cleared, an exception to a single address does not mark the group again, and the
    // next round tries the group request once more.
    group.sentMark = false;
  }
  quit = false;
  bool answered = false;
  int timeouts = 0;
  for (int address = group.first; address <= group.last; ++address) {
    if (!IsConnected() || m_stop.load()) return false;
    m_current = group;
    int error = 0;
    m_replied.store(false);
    if (!SendReadCmd(group.station, address, address, group.function, error)) {
      if (IsClosedLinkError(error) || !IsConnected()) {
        // Counted before the link is marked as lost. quit tells this case apart from a pass that
        // simply got no answer.
        AddFailures(error == kWsaConnectionReset ? 10 : 1);
        EndRoundOnClosedLink(error);
        quit = true;
        return false;
      }
      AddFailures(error == kWsaHostUnreachable ? 10 : 1);
    } else if (!WaitForReply(m_replyTimeoutMs)) {
      if (m_stop.load()) return false;
      if (++timeouts >= kQuitCount) {
        platform::console::Write(L"ERROR in SendOneByOneByActive: Continuous Timeout Count>=5, Quit.\r\n");
        AddFailures(10);
        return false;
      }
    } else {
      // An answer restarts the count, so only time-outs in a row end the pass.
      timeouts = 0;
      answered = true;
      m_failures.store(0);
    }
    if (!PauseReading(m_requestGapMs)) return false;
  }
  return answered;
}

// The round used when points are read one by one: a request for each register entry, in entry
// order, without groups or station pauses.
void CModbusTcpCtrl::SendOneByOneRound() {
  if (!transport::IsActiveNode()) return;
  Project::Tools::ScopedLock round(m_roundLock);
  if (!IsConnected()) return;
  std::size_t count = 0;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    count = m_entries.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (m_stop.load()) return;
    int station, address, function;
    {
      Project::Tools::ScopedLock guard(m_pointLock);
      DataPointEntry& entry = m_entries[i];
      // Counted just before the entry's own request, so a round that ends early leaves the
      // remaining entries without a miss.
      CountMiss(entry);
      station = ModbusStation(entry);
      address = ModbusAddress(entry);
      function = ModbusConfiguredFunction(entry);
    }
    int error = 0;
    m_replied.store(false);
    if (!SendReadCmd(station, address, address, function, error)) {
      AddFailures(error == kWsaHostUnreachable ? 10 : 1);
      // After an error that leaves the link open the round goes on with the next entry.
      if (EndRoundOnClosedLink(error)) return;
    } else if (WaitForReply(m_replyTimeoutMs)) {
      m_failures.store(0);
    } else if (!m_stop.load()) {
      AddFailures(1);
    }
    if (!PauseReading(m_requestGapMs)) return;
  }
}

// True when the caller has to leave the round. A link already marked as lost counts as well,
// whatever the error is.
bool CModbusTcpCtrl::EndRoundOnClosedLink(int error) {
  // Every further send of the round would fail the same way and pause after it.
  if (!IsClosedLinkError(error) && IsConnected()) return false;
  platform::console::Write(platform::text::FormatW(L"ERROR: Modbus(%ls:%d) link closed (error %d), read round ended\r\n",
                                                   Wide(m_host).c_str(), m_hostPort, error));
  // Makes the reconnect thread rebuild the link at its next check without waiting for the failure
  // counter to fill up.
  SetConnected(false);
  return true;
}

// ---- threads

void CModbusTcpCtrl::ReadThread() {
  // An exception that left the thread function would end the whole process; here it ends this
  // thread with a message.
  try {
    while (!m_stop.load()) {
      int64_t gapMs = 0;
      if (m_readOneByOne) {
        SendOneByOneRound();
      } else {
        SendReadCommandsByActive();
        // Added to the poll interval so that both are one wait: a gap of 50 ms and an interval of
        // 2 s give 2050 ms.
        gapMs = std::max(0, m_requestGapMs);  // after the round's last request
      }
      // At least one second outside tests, so an interval of 0 cannot make the thread spin when a
      // round returns at once.
      const int64_t pollMs =
          m_pollIntervalMsForTesting > 0 ? m_pollIntervalMsForTesting : std::max(1, m_pollIntervalS) * 1000LL;
      if (!PauseReading(gapMs + pollMs)) break;
      if (m_extraPauseS > 0.0 && !PauseReading(static_cast<int64_t>(m_extraPauseS * 1000.0))) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Modbus read thread(%ls:%d) ended: %ls\r\n",
                                                     Wide(m_host).c_str(), m_hostPort, Wide(e.what()).c_str()));
  }
}

void CModbusTcpCtrl::ReconnectThread() {
  try {
    while (!m_stop.load()) {
      // Too many failures force a reconnect even while the link still looks open, as with a device
      // that accepts data but no longer answers.
      if (m_failures.load() >= kReconnectFailures || !IsConnected()) {
        Project::Tools::ScopedLock round(m_roundLock);
        // Waiting for the round lock can take as long as a round, so the stop is checked again
        // before a new link is opened.
        if (m_stop.load()) break;
        platform::console::Write(
            platform::text::FormatW(L"INFO : Modbus reconnecting(%ls:%d)\r\n", Wide(m_host).c_str(), m_hostPort));
        Disconnect();
        {
          Project::Tools::ScopedLock guard(m_pointLock);
          // The start of a reply from the old link must not be joined to the first bytes of the
          // new one.
          m_stream.Clear();
        }
        if (Connect(m_host, m_hostPort)) {
          platform::console::Write(platform::text::FormatW(L"INFO : Modbus reconnecting(%ls:%d) Success!!\r\n",
                                                           Wide(m_host).c_str(), m_hostPort));
          // Reset on success only. After a failure the link stays down and the next check tries
          // again.
          m_failures.store(0);
        } else {
          platform::console::Write(platform::text::FormatW(L"INFO : Modbus reconnecting(%ls:%d) Failed!!\r\n",
                                                           Wide(m_host).c_str(), m_hostPort));
          CDebugLog::GetInstance()->SetErrCode(kErrReconnectFailed, false);
        }
      }
      if (!Pause(m_reconnectCheckMs)) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Modbus reconnect thread(%ls:%d) ended: %ls\r\n",
                                                     Wide(m_host).c_str(), m_hostPort, Wide(e.what()).c_str()));
  }
}

// Appends one line per received frame to a file named after the current day, so a new file begins
// at midnight. It runs under the point lock held by OnCommunication, so the file access delays
// whoever waits for that lock.
void CModbusTcpCtrl::WriteDebugLog(const std::string& frameText) {
  const std::string folder = platform::files::ProgramFolder() + "/log";
  if (!platform::files::IsDirectory(folder)) platform::files::CreateOneFolder(folder);
  const SystemTime now = platform::time::LocalNow();
  const std::string path =
      folder + platform::text::Format("/modbus_debug_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay);
  platform::files::AppendBytesToFile(
      path, platform::text::Format("%d:%d:%d [%s]\n", now.wHour, now.wMinute, now.wSecond, frameText.c_str()));
}
