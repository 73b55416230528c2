/*
 * Splits one point list among several controller drivers and keeps them read and connected. Init
 * wires each driver to this link's stop check and wake-up event before connecting it, then starts
 * a read thread and a reconnect thread. Both walk the same address map as collections and writes
 * do, with the link lock guarding the driver calls that exchange data. The map is filled in the
 * constructor and emptied in Exit, after both threads have been joined, so the walks themselves
 * need no lock.
 */
#include "s7engine/link/siemens_link.h"

#include <algorithm>
#include <cmath>

#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/ole_date_time.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/driver/s7_udp_ctrl.h"
#include "s7engine/net/ping.h"

namespace s7engine {

namespace {

constexpr wchar_t kReconnectKey[] = L"errrconnectcount";
constexpr wchar_t kReconnectDefault[] = L"30";
// The system's file names end in ".exe", and the process name drops its last four characters.
constexpr wchar_t kExeSuffix[] = L".exe";
constexpr std::size_t kExeSuffixLength = 4;

// A stop asked by the owner is looked at this often during a wait.
constexpr int kStopLookMs = 100;

// Whole seconds from one local time to another, rounded half away from zero.
double RoundedSeconds(const SystemTime& from, const SystemTime& to) {
  // A gap of 29.5 s counts as 30, so a 30 s heart-beat may come half a second early. If the local
  // clock is set back the result is negative, and no beat is due until the clock catches up.
  const double seconds = (platform::time::OleDateTime(to) - platform::time::OleDateTime(from)).GetTotalSeconds();
  return seconds < 0 ? std::ceil(seconds - 0.5) : std::floor(seconds + 0.5);
}

std::wstring ProcessName() {
  // The size test keeps the unsigned subtraction from wrapping; a name of four characters or fewer
  // gives an empty process name.
  const std::wstring file = GetExeFileName();
  return file.size() > kExeSuffixLength ? file.substr(0, file.size() - kExeSuffixLength) : std::wstring();
}

}  // namespace

std::wstring GetExeFileName() {
  return platform::text::Utf8ToWide(platform::files::ProgramFileName()) + kExeSuffix;
}

SiemensLink::SiemensLink(CZAFTDataLinkManager* owner, CCommonDBAccess* common,
                         const std::vector<s7address::S7PlcEntry>& plcs)
    : m_owner(owner), m_common(common) {
  for (const s7address::S7PlcEntry& plc : plcs) {
    auto controller = std::make_unique<CS7UDPCtrl>(plc.address, plc.rack, plc.slot);
    controller->SetHistoryDbCon(m_common);
    // The map only borrows the pointer and m_owned keeps the driver alive. For a repeated address
    // the later entry takes the map's place.
    m_controllers[plc.address] = controller.get();
    m_owned.push_back(std::move(controller));
  }
}

SiemensLink::~SiemensLink() { StopThreads(); }

void SiemensLink::StopThreads() {
  // The flag goes up before the events are set, so a thread they wake already sees Stopping() as
  // true. Both threads are asked to stop before the first join, so they wind down side by side.
  // This runs again from the destructor after Exit.
  m_exit = true;
  m_stopEvent.Set();
  m_reconnectNow.Set();
  m_readThread.RequestStop();
  m_reconnectThread.RequestStop();
  m_readThread.Join();
  m_reconnectThread.Join();
}

bool SiemensLink::WaitUnlessStopping(int ms) {
  // The end is fixed once, so the slices cannot lengthen the wait: 250 ms becomes about 100, 100
  // and 50. Slices are needed because the owner's stop check is a function to be polled and does
  // not set m_stopEvent.
  const int64_t end = platform::time::TickMs() + ms;
  for (;;) {
    if (Stopping()) return false;
    const int64_t left = end - platform::time::TickMs();
    if (left <= 0) return true;
    if (m_stopEvent.Wait(std::min<int64_t>(left, kStopLookMs))) return false;
  }
}

void SiemensLink::HeartBeat(SystemTime& last, int seconds) {
  const SystemTime now = platform::time::LocalNow();
  if (RoundedSeconds(last, now) < seconds) return;
  if (m_common != nullptr) m_common->UpdateCoreStatus(m_processName);
  // The time moves on even without an access object, but only when a beat was due.
  last = now;
}

void SiemensLink::Init(const std::wstring& rebootCondition) {
  m_rebootConditions.clear();
  if (!rebootCondition.empty()) {
    std::vector<std::wstring> items;
    SplitString(rebootCondition, L'|', items);
    for (const std::wstring& item : items) {
      std::vector<std::wstring> parts;
      SplitString(item, L',', parts);
      // Items without exactly two parts are dropped: "a,1|b|c,2" keeps a and c. A repeated name
      // keeps its last value.
      if (parts.size() == 2) m_rebootConditions[parts[0]] = platform::text::WideToDouble(parts[1]);
    }
  }

  m_processName = ProcessName();
  SystemTime heartBeat = platform::time::LocalNow();
  int index = 0;
  for (auto& [address, controller] : m_controllers) {
    if (Stopping()) break;
    std::vector<DataPointEntry> points;
    std::vector<std::wstring> names;
    std::vector<double> values;
    for (const DataPointEntry& point : m_pointList) {
      // The match is on the exact text; a point whose parameter 3 equals no controller's address
      // is handed to none.
      if (point.GetParam(3) != controller->GetIP()) continue;
      points.push_back(point);
      const auto condition = m_rebootConditions.find(point.GetPointName());
      if (condition != m_rebootConditions.end()) {
        names.push_back(condition->first);
        values.push_back(condition->second);
      }
    }
    controller->SetRebootPointNameValueCondition(names, values);
    controller->SetPointList(points);
    controller->SetLogSession(m_logSession);
    controller->SetIndex(index++);
    controller->SetStop([this](int ms) { return WaitUnlessStopping(ms); }, [this] { return Stopping(); });
    controller->SetReconnectHandOff([this] { m_reconnectNow.Set(); });
    // A controller that does not connect now is taken up by the reconnect thread.
    controller->Init();
    HeartBeat(heartBeat, kInitHeartBeatSeconds);
  }

  // Start-up may have taken minutes, so the read thread's heart-beat interval is counted from
  // here.
  m_readHeartBeat = platform::time::LocalNow();
  if (!m_startThreads || Stopping()) return;
  m_readThread.Start([this] { ThreadUpdateValueFunc(this); });
  m_reconnectThread.Start([this] { ThreadCheckAndRetryConnection(this); });
}

void SiemensLink::ReadPass() {
  for (auto& [address, controller] : m_controllers) {
    if (Stopping()) return;
    // Taken anew for each controller, so a waiting collection or write can get in between two of
    // them. The heart-beat's database call runs after it is released.
    Project::Tools::ScopedLock guard(m_lock);
    controller->ReadDataOnce();
  }
  HeartBeat(m_readHeartBeat, kReadHeartBeatSeconds);
}

void SiemensLink::ThreadUpdateValueFunc(SiemensLink* link) {
  while (!link->Stopping()) {
    link->ReadPass();
    if (!link->m_readThread.SleepFor(kReadPauseMs)) break;
  }
}

void SiemensLink::ReconnectPass() {
  // Read once, outside the link lock, so that the database access does not hold up reads and one
  // pass applies one threshold to all controllers.
  const int threshold = GetReconnectErrorCount();
  for (auto& [address, controller] : m_controllers) {
    if (Stopping()) return;
    bool attention = false;
    {
      Project::Tools::ScopedLock guard(m_lock);
      attention = controller->GetErrCount() >= threshold || !controller->GetConnectSuccess();
    }
    if (!attention) continue;
    const std::string ip = platform::text::WideToUtf8(address);
    CPingIcmp ping;
    if (!controller->PingIsSuccessInLastMinutes(kPingMemoryMinutes)) controller->PingSetResult(ping.PingV3(ip));
    // The ping result does not gate the port test.
    if (Stopping() || !ping.test_tcp_ip_port(ip, kPlcPort, [this] { return Stopping(); })) continue;
    controller->PrintLog(L"PLC Read Failed, but IP Ping and port Success, try connect\r\n", true);
    // Without the link lock: the collection, the writes and the reads of the other controllers go
    // on while this one connects (it counts as not connected meanwhile).
    controller->ExitPLCConnection();
    controller->InitPLCConnection();
    // Cleared even when the connect failed: the controller is then picked up again for not being
    // connected.
    controller->ClearPLCError();
  }
}

// The wake-up event resets itself when a wait consumes it, so a failure signalled during a pass is
// kept and the following wait returns at once.
void SiemensLink::ThreadCheckAndRetryConnection(SiemensLink* link) {
  while (!link->Stopping()) {
    link->ReconnectPass();
    // A failed exchange wakes the pass at once; Exit too.
    link->m_reconnectNow.Wait(link->m_reconnectPauseMs);
  }
}

int SiemensLink::GetReconnectErrorCount() {
  if (m_common == nullptr || !m_common->IsConnected()) return kDefaultReconnectErrorCount;
  std::wstring value = m_common->ReadUnit01OrInsertZero(kReconnectKey);
  // The default is stored as well as used, so later passes read "30" from unit01.
  if (value.empty() || value == L"0") {
    m_common->WriteUnit01(kReconnectKey, kReconnectDefault);
    value = kReconnectDefault;
  }
  return platform::text::WideToInt(value);
}

void SiemensLink::GetValueSet(ValueSet& values) {
  platform::console::Write(L"SiemensLink::GetValueSet All Start, Waiting Lock\r\n");
  Project::Tools::ScopedLock guard(m_lock);
  platform::console::Write(L"SiemensLink::GetValueSet All Start\r\n");
  // Started after the lock is held, so the printed cost leaves out the waiting time.
  const int64_t start = platform::time::TickMs();
  std::size_t room = values.size();
  // An upper bound, since points without a fresh value add nothing: controllers with 10 and 5
  // points reserve 17 more places.
  for (const auto& [address, controller] : m_controllers) room += controller->Points().size() + 1;  // + status
  values.reserve(room);
  for (auto& [address, controller] : m_controllers) controller->GetValueSet(values);
  platform::console::Write(platform::text::FormatW(L"SiemensLink::GetValueSet All End(Cost:%.2f s)\r\n",
                                                   static_cast<double>(platform::time::TickMs() - start) / 1000.0));
}

bool SiemensLink::SetValue(const std::wstring& name, double value) {
  Project::Tools::ScopedLock guard(m_lock);
  for (auto& [address, controller] : m_controllers) {
    // False covers both a point the controller does not write and a failed write, so the walk goes
    // on in either case.
    if (controller->SetValue(name, value)) return true;
  }
  return false;
}

bool SiemensLink::Exit() {
  // The threads must have ended first, as their passes use the connections closed and the map
  // cleared below. Later collections and writes then find no controller.
  StopThreads();
  for (auto& [address, controller] : m_controllers) controller->ExitPLCConnection();
  m_controllers.clear();
  return true;
}

}  // namespace s7engine
