/*
 * Polls BACnet/IP objects in groups, keeps the last value of each point and writes single values
 * back. SetPointList sorts the points by object type and derives the device keys, BuildReadGroups
 * cuts those lists into requests, and Init starts the threads, so the calls are needed in that
 * order. The receive thread binds device keys to addresses from I-Am answers; the read thread
 * sends one group at a time and waits for its answer. Requests and answers meet in m_pending,
 * keyed by invoke id and holding pointers into m_lists. m_requestLock guards the lists, m_pending
 * and the counters.
 */
#include "dataengine/fieldbus/bacnet/bacnet_ctrl.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/log/debug_log.h"
#include "common/point/value_text.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/bacnet/bacnet_ip_datalink.h"
#include "dataengine/transport/socket_io.h"
#include "dataengine/transport/active_node.h"
#include "platform/bacnet/tags.h"
#include "platform/bacnet/texts.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/net/net.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace bn = platform::bacnet;
using Zaftdatalink::BacnetIpDatalink;

namespace {

// This is 2^22 - 1, the largest number that fits the 22-bit instance field of a BACnet object
// identifier.
constexpr uint32_t kLocalDeviceInstance = 4194303;
constexpr char kStaticBindingFile[] = "address_cache";
constexpr int kStartPauseSeconds = 6;
constexpr int kDiscoveryWhoIsCount = 10;
constexpr int kDiscoveryWhoIsGapMs = 200;
constexpr int kReceiveWaitMs = 100;
constexpr int kIdleStepMs = 500;
constexpr int kReadStepMs = 1000;
constexpr int kWritePauseMs = 20;
constexpr int kWriteHoldMs = 10;
// An I-Am's max APDU length lowers the read limit: 57 bytes of overhead, 11 bytes per object.
constexpr uint32_t kRequestOverhead = 57;
constexpr uint32_t kBytesPerObject = 11;
constexpr std::size_t kStatusDeviceSlots = 20;
constexpr std::size_t kBipMacLength = 6;

// The position in this table is the type index used for m_lists and m_groups. kTypeCodes must keep
// the same order, because a text found here at index i is later translated to the code at index i.
const wchar_t* const kTypeTexts[CBacnetCtrl::kTypeCount] = {L"AI", L"AO", L"BI", L"BO", L"AV",
                                                            L"BV", L"MI", L"MO", L"MV"};
const int kTypeCodes[CBacnetCtrl::kTypeCount] = {
    bn::objecttype::kAnalogInput,      bn::objecttype::kAnalogOutput,      bn::objecttype::kBinaryInput,
    bn::objecttype::kBinaryOutput,     bn::objecttype::kAnalogValue,       bn::objecttype::kBinaryValue,
    bn::objecttype::kMultiStateInput,  bn::objecttype::kMultiStateOutput,  bn::objecttype::kMultiStateValue};

// One log session for the whole process, shared by every CBacnetCtrl object and held as a plain
// pointer that nothing here frees.
Zaftdatalink::CLogDBAccess* g_logSession = nullptr;

// param3 and other decimal texts as the driver reads them: leading digits, 0 for none.
long DecimalOf(const std::wstring& text) { return std::wcstol(text.c_str(), nullptr, 10); }

uint32_t InstanceOf(const DataPointEntry& point) { return static_cast<uint32_t>(DecimalOf(point.param3)); }

// inet_addr: the four octets in network order as a number; -1 for text that does not read.
int AddressKey(const std::string& text) {
  uint32_t address = 0;
  if (!fieldbus::sockio::ParseIPv4(text, address)) return -1;
  return static_cast<int>(address);
}

std::string Dotted(uint32_t networkOrder) {
  // Reading the bytes in memory order gives the octets from first to last on any host, because the
  // number is in network order.
  const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
  return platform::text::Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

std::string MacText(const bn::Address& source) {
  return platform::text::Format("%d.%d.%d.%d", source.mac[0], source.mac[1], source.mac[2], source.mac[3]);
}

// A B/IP address with its port ("127.0.0.3:47808"); other addresses as MacText.
std::wstring EndpointText(const bn::Address& address) {
  std::string text = MacText(address);
  // Bytes 4 and 5 of a six-byte B/IP address hold the port, high byte first: 0xBA and 0xC0 give
  // 47808. Routed addresses, with net other than 0, keep the plain four-number form.
  if (address.macLen == kBipMacLength && address.net == 0) {
    text += platform::text::Format(":%u", static_cast<unsigned>((address.mac[4] << 8) | address.mac[5]));
  }
  return platform::text::Utf8ToWide(text);
}

void Print(const std::wstring& text) { platform::console::Write(text); }

// Truncation toward zero into the 64-bit range; NaN gives 0.
int64_t TruncateToInt64(double number) {
  if (std::isnan(number)) return 0;
  // The literal is 2^63, one more than the largest int64_t. Converting a number outside the range
  // is undefined behaviour, so both ends are clamped before the cast.
  if (number >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (number <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

// Goes through the 64-bit step so that NaN and huge numbers are settled first, then clamps: 3e9
// becomes 2147483647, and -2.7 becomes -2.
int32_t TruncateToInt32(double number) {
  const int64_t wide = TruncateToInt64(number);
  if (wide > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (wide < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(wide);
}

}  // namespace

// One usable address on one adapter is enough. Loopback addresses are not filtered here, so they
// count if the adapter list contains them.
bool HasLocalIPAddress() {
  for (const platform::net::AdapterInfo& adapter : platform::net::ListAdapters()) {
    for (const std::string& address : adapter.addresses) {
      if (!address.empty() && address != "0.0.0.0") return true;
    }
  }
  return false;
}

// A read limit below 1 is raised to 1, so a group can hold at least one point. Both times start at
// the present, which makes the Who-Is count belong to the current clock hour from the beginning.
CBacnetCtrl::CBacnetCtrl(int readInterval, int typeInterval, int cmdInterval, int readMode, int precision,
                         int readLimit, int writePriority)
    : m_readInterval(readInterval),
      m_typeInterval(typeInterval),
      m_cmdInterval(cmdInterval),
      m_precision(precision),
      m_writePriority(writePriority),
      m_readMode(readMode),
      m_readLimit(readLimit < 1 ? 1 : readLimit) {
  const SystemTime now = platform::time::LocalNow();
  m_lastValueTime = now;
  m_lastWhoIsTime = now;
}

// The threads run lambdas that capture this, so they have to be joined before the members go away;
// Exit does that and may already have been called.
CBacnetCtrl::~CBacnetCtrl() { Exit(); }

void CBacnetCtrl::SetLogSession(Zaftdatalink::CLogDBAccess* session) { g_logSession = session; }
Zaftdatalink::CLogDBAccess* CBacnetCtrl::GetLogSession() { return g_logSession; }

int CBacnetCtrl::TypeCodeOf(int typeIndex) {
  return typeIndex >= 0 && typeIndex < kTypeCount ? kTypeCodes[typeIndex] : -1;
}

// The reverse of TypeCodeOf. The -1 for an object type outside the table makes FindPointInTypeList
// return null instead of indexing a list.
int CBacnetCtrl::TypeIndexOf(int objectType) {
  for (int i = 0; i < kTypeCount; ++i) {
    if (kTypeCodes[i] == objectType) return i;
  }
  return -1;
}

// ---- point lists

void CBacnetCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  // The lock must be re-entrant: GetDeviceKey below can call KeyOfText, which takes the same lock
  // again on this thread.
  Project::Tools::ScopedLock guard(m_requestLock);
  for (auto& list : m_lists) list.clear();
  if (!points.empty() && !points.front().param1.empty()) {
    std::vector<std::wstring> parts;
    SplitString(points.front().param1, L'/', parts);
    if (parts.size() == 1) {
      m_readMode = IsValidIPv4(platform::text::WideToUtf8(parts[0])) ? 1 : 0;
    } else if (parts.size() == 2) {
      m_readMode = 2;
    }
  }
  m_deviceKeys.clear();
  for (const DataPointEntry& point : points) {
    // 1 means not answered yet. A matched answer sets the flag to 0, and ReportCycle lists the
    // devices still at 1.
    m_deviceAnswers[point.param1] = 1;
    bool known = false;
    for (int i = 0; i < kTypeCount; ++i) {
      if (point.param2 == kTypeTexts[i]) {
        m_lists[i].push_back(point);
        known = true;
        break;
      }
    }
    // A point of unknown type is reported and goes into no list, so it is never read, yet its
    // device key is still collected below.
    if (!known) {
      PrintAndLog(platform::text::FormatW(L"ERROR: bacnet type not in AI/AO/BI/BO/AV/BV/MI/MO/MV   -> %ls \r\n",
                                          point.name.c_str()));
      CDebugLog::GetInstance()->SetPointError(kErrUnknownType, point);
    }
    const int key = GetDeviceKey(point.param1);
    bool listed = false;
    // Keys stay unique and in the order of first appearance. A key listed twice would make
    // BuildReadGroups put the same points into two sets of groups.
    for (const int k : m_deviceKeys) listed = listed || k == key;
    if (!listed) m_deviceKeys.push_back(key);
  }
}

// In mode 2 a device has no natural number, so each distinct text gets the next one from a
// counter. The fromPoint mark is only ever raised: once a point uses a text, later I-Am traffic
// cannot make it droppable.
int CBacnetCtrl::KeyOfText(const std::wstring& text, bool fromPoint) {
  Project::Tools::ScopedLock guard(m_requestLock);
  const auto found = m_deviceTexts.find(text);
  if (found != m_deviceTexts.end()) {
    found->second.fromPoint = found->second.fromPoint || fromPoint;
    return found->second.key;
  }
  // The next number; the map's size + 1 while no learned text has been dropped.
  const int key = m_nextTextKey++;
  RememberText(text, key, fromPoint);
  return key;
}

// Stores or refreshes a text and bounds the ones learned from the network. Only new learned texts
// enter the queue; beyond kLearnedTextLimit the oldest leave it. A learned text that a point has
// since claimed leaves the queue but stays in the map, because the point lists still rely on its
// key.
void CBacnetCtrl::RememberText(const std::wstring& text, int key, bool fromPoint) {
  const auto [entry, added] = m_deviceTexts.try_emplace(text, DeviceText{key, fromPoint});
  if (!added) {
    entry->second.key = key;
    entry->second.fromPoint = entry->second.fromPoint || fromPoint;
    return;
  }
  if (fromPoint) return;
  m_learnedTexts.push_back(text);
  while (m_learnedTexts.size() > kLearnedTextLimit) {
    const auto oldest = m_deviceTexts.find(m_learnedTexts.front());
    if (oldest != m_deviceTexts.end() && !oldest->second.fromPoint) m_deviceTexts.erase(oldest);
    m_learnedTexts.pop_front();
  }
}

std::size_t CBacnetCtrl::GetDeviceTextCount() {
  Project::Tools::ScopedLock guard(m_requestLock);
  return m_deviceTexts.size();
}

// Decides per kind whether a line may be written now, so that a flood of similar packets does not
// flood the log. A summary is written even when the line itself is refused. Callers have to skip
// their output on false but still do the work that belongs to the event.
bool CBacnetCtrl::AdmitLine(const std::string& kind) {
  std::wstring summary;
  const bool admitted = m_repeatedLines.Admit(kind, CRepeatedLines::Clock::now(), summary);
  if (!summary.empty()) PrintAndLog(summary);
  return admitted;
}

// Called once per turn of the read thread, so due summaries come out without waiting for another
// line of the same kind.
void CBacnetCtrl::FlushRepeatedLines() {
  for (const std::wstring& line : m_repeatedLines.Flush(CRepeatedLines::Clock::now())) PrintAndLog(line);
}

// Turns a point's param1 into the number under which the stack's address cache knows the device:
// 1234 stays 1234 in mode 0, mode 1 uses the IP address as a number, and mode 2 looks the text up
// and registers it when it is new. KeyFromIAm must arrive at the same number for the same device,
// or the points would never find their binding.
int CBacnetCtrl::GetDeviceKey(const std::wstring& param1) {
  switch (m_readMode) {
    case 0:
      return static_cast<int>(DecimalOf(param1));
    case 1:
      return AddressKey(platform::text::WideToUtf8(param1));
    default:
      return KeyOfText(param1, true);
  }
}

int CBacnetCtrl::KeyFromIAm(uint32_t deviceInstance, const bn::Address& source) {
  int key = static_cast<int>(deviceInstance);
  std::string text;
  if (m_readMode == 1) {
    if (source.macLen >= 4) {
      text = MacText(source);
      key = AddressKey(text);
    }
  } else if (m_readMode == 2) {
    text = MacText(source) + platform::text::Format("/%u", deviceInstance);
    return KeyOfText(platform::text::Utf8ToWide(text), false);
  } else {
    text = std::to_string(deviceInstance);
  }
  Project::Tools::ScopedLock guard(m_requestLock);
  RememberText(platform::text::Utf8ToWide(text), key, false);
  return key;
}

// Finds the same key as KeyFromIAm but registers nothing, so IAmIsNews can test an announcement
// without adding a text for it. It returns false only in mode 2, for a text that is not in the
// map.
bool CBacnetCtrl::KnownKeyFromIAm(uint32_t deviceInstance, const bn::Address& source, int& key) {
  key = static_cast<int>(deviceInstance);
  if (m_readMode == 1) {
    if (source.macLen >= 4) key = AddressKey(MacText(source));
    return true;
  }
  if (m_readMode != 2) return true;
  const std::wstring text = platform::text::Utf8ToWide(MacText(source) + platform::text::Format("/%u", deviceInstance));
  Project::Tools::ScopedLock guard(m_requestLock);
  const auto found = m_deviceTexts.find(text);
  if (found == m_deviceTexts.end()) return false;
  key = found->second.key;
  return true;
}

// Builds the requests per object type and, within it, per device, because one request goes to one
// address. With a limit of 38, a device with 100 analog inputs gets groups of 38, 38 and 24. The
// groups hold copies of the points; live entries are found again through FindPointInTypeList. A
// limit lowered after this call counts from the next call on.
void CBacnetCtrl::BuildReadGroups() {
  Project::Tools::ScopedLock guard(m_requestLock);
  const std::size_t limit = static_cast<std::size_t>(m_readLimit < 1 ? 1 : m_readLimit);
  for (int t = 0; t < kTypeCount; ++t) {
    std::vector<std::vector<DataPointEntry>>& groups = m_groups[t];
    groups.clear();
    if (m_deviceKeys.empty()) continue;
    for (const int key : m_deviceKeys) {
      std::vector<DataPointEntry> chunk;
      for (const DataPointEntry& point : m_lists[t]) {
        if (GetDeviceKey(point.param1) != key) continue;
        chunk.push_back(point);
        // A moved-from vector has an unspecified content, so it is cleared before it collects the
        // next group.
        if (chunk.size() == limit) groups.push_back(std::move(chunk)), chunk.clear();
      }
      if (!chunk.empty()) groups.push_back(std::move(chunk));
    }
  }
}

int CBacnetCtrl::GetReadLimit() {
  Project::Tools::ScopedLock guard(m_requestLock);
  return m_readLimit;
}

std::vector<DataPointEntry> CBacnetCtrl::GetPointList(int typeIndex) {
  Project::Tools::ScopedLock guard(m_requestLock);
  return typeIndex >= 0 && typeIndex < kTypeCount ? m_lists[typeIndex] : std::vector<DataPointEntry>{};
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on working.
std::vector<std::vector<DataPointEntry>> CBacnetCtrl::GetGroupList(int typeIndex) {
  Project::Tools::ScopedLock guard(m_requestLock);
  if (typeIndex < 0 || typeIndex >= kTypeCount) return {};
  return m_groups[typeIndex];
}

std::string CBacnetCtrl::GetEngineLogText() {
  Project::Tools::ScopedLock guard(m_requestLock);
  return m_engineLog;
}

std::size_t CBacnetCtrl::GetPendingCount() {
  Project::Tools::ScopedLock guard(m_requestLock);
  return m_pending.size();
}

void CBacnetCtrl::AddPendingForTesting(uint8_t invokeId, const std::vector<std::wstring>& names) {
  Project::Tools::ScopedLock guard(m_requestLock);
  std::map<std::wstring, DataPointEntry*> entry;
  for (const std::wstring& name : names) {
    // Names without a point are left out, and an entry already stored under this invoke id is
    // replaced.
    if (DataPointEntry* point = FindByName(name)) entry[name] = point;
  }
  m_pending[invokeId] = std::move(entry);
}

void CBacnetCtrl::GetCycleCounters(int& requested, int& responses, int& updated) {
  Project::Tools::ScopedLock guard(m_requestLock);
  requested = m_requested;
  responses = m_responses;
  updated = m_updated;
}

void CBacnetCtrl::SetCycleCountersForTesting(int requested, int responses, int updated) {
  Project::Tools::ScopedLock guard(m_requestLock);
  m_requested = requested;
  m_responses = responses;
  m_updated = updated;
}

// ---- start and stop

bool CBacnetCtrl::Init() {
  // The stack is shared by the whole process, so the order matters: the handlers are in place
  // before the datalink is opened, and the threads that feed them start last. The call blocks
  // during the start pause of StartThreads. A missing socket is not reported here; the receive
  // loops cope with it by waiting.
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  stack.Device().instance = kLocalDeviceInstance;
  stack.AddressInit();
  stack.AddressLoadStaticFile(kStaticBindingFile);
  InstallHandlers();
  // A Forwarded-NPDU from a host that is not our BBMD is dropped with a line in the debug file.
  BacnetIpDatalink::BipPort().SetDropReport([this](const std::string& line) {
    if (AdmitLine("Forwarded-NPDU dropped")) WriteDebugLog(platform::text::Utf8ToWide(line) + L"\r\n", 0);
  });
  BacnetIpDatalink::InitFromEnvironment();
  BacnetIpDatalink::RegisterCleanupAtExit();
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    m_failedSends = 0;
    m_requested = m_responses = m_updated = 0;
    m_found = m_sent = m_answered = false;
  }
  StartThreads();
  return true;
}

void CBacnetCtrl::InstallCommonHandlers() {
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  // Confirmed requests: the local Device object answers ReadProperty, the rest is refused.
  stack.SetConfirmedHandler(bn::service::kReadProperty, stack.ReadPropertyServer());
  stack.SetUnrecognizedServiceHandler(stack.UnrecognizedServiceReply());
  stack.SetAbortHandler([this](const bn::Address&, uint8_t, uint8_t reason, bool) { OnAbort(reason); });
  stack.SetRejectHandler(nullptr);
  // When the stack gives up a binding it calls back here. The callback only reports; the dropping
  // itself has happened in the stack.
  stack.SetBindingDroppedHandler([this](uint32_t key, uint32_t instance, const bn::Address& address) {
    OnBindingDropped(key, instance, address);
  });
}

void CBacnetCtrl::InstallHandlers() {
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  // The handlers for normal running. Reads need both acknowledgement handlers: groups are answered
  // by ReadPropertyMultiple, the read-back after a write by ReadProperty. A successful write needs
  // no handler, since the read-back brings the new value.
  InstallCommonHandlers();
  stack.SetUnconfirmedHandler(bn::service::kIAm, [this](std::span<const uint8_t> data, const bn::Address& source) {
    MyIAMHandler(data, source);
  });
  stack.SetComplexAckHandler(bn::service::kReadProperty,
                             [this](std::span<const uint8_t> data, const bn::Address& source,
                                    const bn::ApduHeader& header) { OnReadPropertyAck(data, source, header); });
  stack.SetComplexAckHandler(bn::service::kReadPropertyMultiple,
                             [this](std::span<const uint8_t> data, const bn::Address& source,
                                    const bn::ApduHeader& header) { OnReadPropertyMultipleAck(data, source, header); });
  stack.SetSimpleAckHandler(bn::service::kWriteProperty, nullptr);
  stack.SetErrorHandler(bn::service::kReadProperty,
                        [this](const bn::Address&, uint8_t, uint32_t errorClass, uint32_t errorCode) {
                          OnError(errorClass, errorCode);
                        });
}

// Swaps the I-Am handler for the more talkative OnIAm and leaves the read handlers from Init in
// place, so answers that arrive while the discovery still runs are stored too. ReceiveThread puts
// the normal handler back afterwards.
void CBacnetCtrl::InstallDiscoveryHandlers() {
  InstallCommonHandlers();
  BacnetIpDatalink::Stack().SetUnconfirmedHandler(
      bn::service::kIAm, [this](std::span<const uint8_t> data, const bn::Address& source) { OnIAm(data, source); });
}

void CBacnetCtrl::StartThreads() {
  // The flags are cleared before the first thread starts; left set from an earlier Exit, they
  // would end the new threads at once.
  m_receiveStop.store(false);
  m_readStop.store(false);
  m_started = true;
  m_receiveThread.Start([this] { ReceiveThread(); });
  // The receive thread gets a head start of up to six seconds, so that devices can be bound before
  // the first read. Waiting in steps of one second lets a stop cut the pause short.
  for (int i = 0; i < kStartPauseSeconds && !m_readStop.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  m_idleThread.Start([this] { IdleThread(); });
  m_readThread.Start([this] { ReadThread(); });
}

// Sends ten global Who-Is about 200 ms apart, then collects the I-Am answers, which meanwhile wait
// in the socket's buffer. The phase counts from before the first Who-Is and lasts the APDU
// time-out in whole seconds plus 10: 3000 ms gives 13 s. The read thread starts earlier than that,
// so the first read turns can overlap with the discovery.
void CBacnetCtrl::DiscoverDevices() {
  InstallDiscoveryHandlers();
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  const auto begin = std::chrono::steady_clock::now();
  // A stop ends the discovery at once: the program's stop may not wait out the phase.
  for (int i = 0; i < kDiscoveryWhoIsCount && !m_receiveStop.load(); ++i) {
    stack.SendWhoIs(std::nullopt);
    m_receiveThread.SleepFor(kDiscoveryWhoIsGapMs);
  }
  const auto phase = std::chrono::seconds(BacnetIpDatalink::ApduTimeoutMs() / 1000 + 10);
  while (std::chrono::steady_clock::now() - begin <= phase && !m_receiveStop.load()) {
    if (stack.ReceiveAndHandle(kReceiveWaitMs) == 0 && BacnetIpDatalink::Socket() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kReceiveWaitMs));
    }
  }
}

void CBacnetCtrl::ReceiveThread() {
  DiscoverDevices();
  // From here on I-Am messages are handled by MyIAMHandler. The swap happens on the thread that
  // also dispatches the packets, so no packet is being handled during it.
  InstallHandlers();
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  while (!m_receiveStop.load()) {
    // Without a socket the stack returns at once: wait the turn out here.
    if (stack.ReceiveAndHandle(kReceiveWaitMs) == 0 && BacnetIpDatalink::Socket() < 0) {
      m_receiveThread.SleepFor(kReceiveWaitMs);
    }
  }
}

void CBacnetCtrl::ReadThread() {
  while (!m_readStop.load()) {
    const auto begin = std::chrono::steady_clock::now();
    ReadAllPoints();
    FlushRepeatedLines();
    // m_readInterval is in seconds and is added to the time the reads took. It is waited in steps
    // of one second so that the stop flag is looked at in between.
    for (int i = 0; i < m_readInterval && !m_readStop.load(); ++i) m_readThread.SleepFor(kReadStepMs);
    // A read interval of 0 (or an empty setting) with no device to wait for would spin and spend
    // the hour's Who-Is at once: every turn takes at least the floor.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    if (spent < kReadTurnFloorMs && !m_readStop.load()) m_readThread.SleepFor(kReadTurnFloorMs - spent);
  }
}

void CBacnetCtrl::StartReadThreadForTesting() {
  m_readStop.store(false);
  m_readThread.Start([this] { ReadThread(); });
}

// Does no work of its own; it only sleeps until the read stop flag is set, and Exit joins it like
// the others.
void CBacnetCtrl::IdleThread() {
  while (!m_readStop.load()) m_idleThread.SleepFor(kIdleStepMs);
}

// Stops in a fixed order: both flags first, then the requests that shorten the sleeps, then the
// joins. The read thread may be waiting for an answer that can no longer come once the receive
// thread is gone, so m_answer is set before it is joined. A second call finds nothing left to
// stop.
void CBacnetCtrl::Exit() {
  m_receiveStop.store(true);
  m_readStop.store(true);
  m_receiveThread.RequestStop();
  m_idleThread.RequestStop();
  m_readThread.RequestStop();
  m_receiveThread.Join();
  m_idleThread.Join();
  m_answer.Set();
  m_readThread.Join();
  // Taken only after the joins. The threads need this lock themselves, so joining while holding it
  // could wait forever.
  Project::Tools::ScopedLock guard(m_requestLock);
  m_deviceTexts.clear();
  m_learnedTexts.clear();
  m_nextTextKey = 1;
  m_pending.clear();
  // An object that never started leaves the shared stack and socket alone; they may be in use by
  // another one.
  if (m_started) {
    BacnetIpDatalink::Cleanup();
    BacnetIpDatalink::BipPort().SetDropReport(nullptr);
    // The handlers point at this object; the stack outlives it.
    BacnetIpDatalink::Stack().ResetHandlers();
    m_started = false;
  }
  for (auto& list : m_lists) list.clear();
  for (auto& groups : m_groups) groups.clear();
}

// ---- status

void CBacnetCtrl::GetNetworkStatus(NetworkStatus& status) {
  status[L"BacnetMask"] = platform::text::Utf8ToWide(Dotted(BacnetIpDatalink::NetworkMask()));
  status[L"BacnetIP"] = platform::text::Utf8ToWide(Dotted(BacnetIpDatalink::LocalAddress()));
  status[L"BacnetBroadIP"] = platform::text::Utf8ToWide(Dotted(BacnetIpDatalink::BroadcastAddress()));
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    // These three flags are only raised while running and are cleared by Init: a device was bound
    // when a group was due, a group got an invoke id, and a group answer could be decoded. They
    // tell how far the communication has come since the start, not its present state.
    status[L"BacnetFind"] = m_found ? L"1" : L"0";
    status[L"BacnetSend"] = m_sent ? L"1" : L"0";
    status[L"BacnetResponse"] = m_answered ? L"1" : L"0";
  }
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  // At most 20 slots are looked at, and each bound B/IP device adds its key and a bar, as in
  // 1001|1002|. Keys are printed as signed numbers, so an IP address used as a key can appear
  // negative.
  const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(stack.AddressBoundCount()),
                                                  kStatusDeviceSlots);
  std::wstring devices;
  for (std::size_t i = 0; i < slots; ++i) {
    const bn::CAddressCache::Slot slot = stack.AddressSlot(static_cast<int>(i));
    if (slot.used && slot.bound && slot.address.macLen >= kBipMacLength) {
      devices += std::to_wstring(static_cast<int>(slot.key)) + L"|";
    }
  }
  status[L"BacnetDevice"] = devices;
  std::wstring addresses;
  for (const platform::net::AdapterInfo& adapter : platform::net::ListAdapters()) {
    for (const std::string& address : adapter.addresses) {
      if (!address.empty() && address != "0.0.0.0") addresses += platform::text::Utf8ToWide(address) + L"|";
    }
  }
  status[L"EthIP"] = addresses;
}

namespace {

// Whether the local address of a /proc/net/udp or udp6 line ("0100007F" or 32 hex digits, each
// group of 8 a 32-bit word as the kernel stores it) clashes with a bind to address (network byte
// order): the same address, the wildcard, or for IPv6 :: and ::ffff:address.
bool ClashesWith(const std::string& hex, uint32_t address) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  uint32_t words[4] = {};
  for (std::size_t i = 0; i < hex.size() / 8; ++i) {
    words[i] = static_cast<uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
  }
  if (hex.size() == 8) return words[0] == 0 || words[0] == address;
  uint32_t mappedMark = 0;
  // Copying the bytes gives the mark of an IPv4-mapped IPv6 address the same in-memory form as the
  // parsed words, whatever the byte order of the host.
  std::memcpy(&mappedMark, "\0\0\xff\xff", 4);
  const bool zeroPrefix = words[0] == 0 && words[1] == 0;
  return zeroPrefix && ((words[2] == 0 && words[3] == 0) || (words[2] == mappedMark && words[3] == address));
}

// Inodes of the UDP sockets bound to local port (host order), from one /proc/net table; with an address,
// only those that clash with a bind to it.
void CollectPortInodes(const char* table, uint16_t port, const std::optional<uint32_t>& address,
                       std::set<std::string>& inodes) {
  // A table that cannot be opened, such as udp6 on a host without IPv6, yields no lines and so
  // adds nothing.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port follows the last colon as a hexadecimal number in host order: BAC0 is 47808. An
    // inode of 0 belongs to no open file, so no process could be found for it.
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (localPort != port || inode == "0") continue;
    if (address && !ClashesWith(local.substr(0, colon), *address)) continue;
    inodes.insert(inode);
  }
}

// The owners of the sockets on port (host order) that CollectPortInodes counts.
bool FindOwner(std::string& owner, uint16_t port, const std::optional<uint32_t>& address) {
  std::string found;
  try {
    // Works in two steps, because the kernel tables name no process: first the inodes of the
    // matching sockets, then the search through the open files of each process for a link to one
    // of those inodes.
    std::set<std::string> inodes;
    CollectPortInodes("/proc/net/udp", port, address, inodes);
    CollectPortInodes("/proc/net/udp6", port, address, inodes);
    if (!inodes.empty()) {
      DIR* proc = ::opendir("/proc");
      if (proc != nullptr) {
        while (const dirent* entry = ::readdir(proc)) {
          const std::string pid = entry->d_name;
          // Only the folders with purely numeric names in /proc are processes.
          if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string fdFolder = "/proc/" + pid + "/fd";
          DIR* fds = ::opendir(fdFolder.c_str());
          if (fds == nullptr) continue;  // not ours to inspect
          bool owns = false;
          while (const dirent* fd = ::readdir(fds)) {
            char target[128];
            const std::string link = fdFolder + "/" + fd->d_name;
            // readlink adds no terminating NUL, so the text is built from the returned length.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string text(target, static_cast<std::size_t>(n));
            // The link reads socket:[12345]. Skipping the 8 leading characters and leaving out the
            // closing bracket, 9 characters in all, gives the inode 12345.
            if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)) != 0) owns = true;
          }
          ::closedir(fds);
          if (!owns) continue;
          std::ifstream comm("/proc/" + pid + "/comm");
          std::string name;
          std::getline(comm, name);
          const std::size_t blank = name.find(' ');
          if (blank != std::string::npos) name.resize(blank);
          found += name;
        }
        ::closedir(proc);
      }
    }
  } catch (...) {
    // The result so far stands.
  }
  // An empty result is no proof of a free port: the folders of processes that this account may not
  // inspect were skipped.
  if (found.empty()) {
    owner.clear();
    return false;
  }
  owner = found;
  return true;
}

}  // namespace

// Looks at the standard port on every local address; the overload below narrows the search to
// sockets that clash with one planned address.
bool CBacnetCtrl::FindPortOwner(std::string& owner) { return FindOwner(owner, kBacnetPort, std::nullopt); }

bool CBacnetCtrl::FindPortOwner(std::string& owner, uint32_t address, uint16_t port) {
  // This port comes in network order, while the kernel table is compared in host order. Joining
  // the bytes high first converts it on any host.
  const auto* p = reinterpret_cast<const uint8_t*>(&port);
  return FindOwner(owner, static_cast<uint16_t>((p[0] << 8) | p[1]), address);
}

// Checks the endpoint that the datalink plans to use. It belongs before the own socket is opened,
// because a socket already bound by this process is counted like any other. The returned line and
// owner are both empty when no owner was found.
std::wstring CBacnetCtrl::PortCheckLine(std::string& owner) {
  uint32_t address = 0;
  uint16_t port = 0;
  BacnetIpDatalink::PlannedEndpoint(address, port);
  if (!FindPortOwner(owner, address, port) || owner.empty()) {
    owner.clear();
    return L"";
  }
  const auto* p = reinterpret_cast<const uint8_t*>(&port);
  return platform::text::FormatW(L"ERROR: Bacnet UDP Bacnet port (%u) is occupied(%ls).\r\n",
                                 static_cast<unsigned>((p[0] << 8) | p[1]), platform::text::Utf8ToWide(owner).c_str());
}

std::wstring CBacnetCtrl::InterfaceCheckLine(const char* iface) {
  if (iface == nullptr) return L"INFO: BACNET_IFACE not found in ENVIRONMENT VARS.\r\n";
  std::vector<std::string> addresses;
  LocalIPv4List(addresses);
  bool local = false;
  for (const std::string& address : addresses) local = local || address == iface;
  // An address missing from the adapter list is still accepted when the datalink can bind to it.
  local = local || BacnetIpDatalink::IsBindableAddress(iface);
  const std::wstring text = platform::text::Utf8ToWide(iface);
  return local ? platform::text::FormatW(L"INFO: BACNET_IFACE(%ls) found in Local IPList.\r\n", text.c_str())
               : platform::text::FormatW(L"ERROR: BACNET_IFACE(%ls) is not Local IP.\r\n", text.c_str());
}

void CBacnetCtrl::WriteDebugLog(const std::wstring& message, int level) {
  // Only level 0 and below reach the file. ReportCycle passes 2, so its statistics line is shown
  // on the console but not written here.
  if (level > 0) return;
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return;
  const SystemTime now = platform::time::LocalNow();
  const std::wstring line = SystemTimeToWideText(now) + L"::" + message;
  // The name is made from the current day, so a new file begins with the first line after
  // midnight.
  const std::wstring file =
      platform::text::FormatW(L"%ls/bacnet_debug_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
  platform::files::AppendLineCp936(platform::text::WideToUtf8(file), line);
}

void CBacnetCtrl::PrintAndLog(const std::wstring& message) {
  Print(message);
  WriteDebugLog(message, 0);
}

// ---- reading

void CBacnetCtrl::LowerReadLimit(uint32_t maxApdu) {
  if (maxApdu < kRequestOverhead) return;
  const int fits = static_cast<int>((maxApdu - kRequestOverhead) / kBytesPerObject);
  Project::Tools::ScopedLock guard(m_requestLock);
  if (fits < m_readLimit) m_readLimit = fits < 1 ? 1 : fits;
}

// Filters repeated announcements before any text is registered or line printed. A source address
// that is not bound yet is always news.
bool CBacnetCtrl::IAmIsNews(const bn::IAm& iam, const bn::Address& source) {
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  uint32_t known = 0;
  if (!stack.AddressKeyOf(source, known)) return true;
  // An address already bound speaks only for a device that waits for its binding: one that was
  // given a new instance at the same address (its points name the new one).
  int key = 0;
  return KnownKeyFromIAm(iam.deviceInstance, source, key) && stack.AddressAwaitsBinding(static_cast<uint32_t>(key));
}

// Explains why the stack did not take a claim: the key is bound to a different address, or this
// address has made the claim before without answering. True means the claim was refused, even when
// the line itself was held back, and the callers then leave the read limit unchanged. False means
// there was no conflict to report.
bool CBacnetCtrl::ReportKeptBinding(int key, uint32_t instance, const bn::Address& source) {
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  uint16_t maxApdu = 0;
  bn::Address bound;
  const bool elsewhere = stack.AddressLookup(static_cast<uint32_t>(key), maxApdu, bound) && !(bound == source);
  if (!elsewhere && !stack.AddressRefusesClaim(static_cast<uint32_t>(key), source)) return false;
  if (!AdmitLine(elsewhere ? "I-Am for a device bound elsewhere" : "I-Am from a false claimant")) return true;
  if (elsewhere) {
    PrintAndLog(platform::text::FormatW(
        L"INFO : Bacnet I-Am of device %u from %ls not taken: it stays at %ls until that address stops answering.\r\n",
        static_cast<unsigned>(instance), EndpointText(source).c_str(), EndpointText(bound).c_str()));
  } else {
    PrintAndLog(platform::text::FormatW(
        L"INFO : Bacnet I-Am of device %u from %ls not taken: that address claimed it before and did not answer.\r\n",
        static_cast<unsigned>(instance), EndpointText(source).c_str()));
  }
  return true;
}

void CBacnetCtrl::OnIAm(std::span<const uint8_t> serviceData, const bn::Address& source) {
  bn::IAm iam;
  const bool decoded = bn::DecodeIAm(serviceData, iam) >= 1;
  // A device already bound at that address has nothing new to say.
  if (decoded && !IAmIsNews(iam, source)) return;
  // Asked once for the whole message, so its parts are either all printed or all held back.
  const bool lines = AdmitLine("Received I-Am Request");
  if (lines) PrintAndLog(L"INFO : Received I-Am Request");
  if (!decoded) {
    if (lines) platform::console::WriteError(L", but unable to decode it.\n");
    return;
  }
  if (lines) {
    PrintAndLog(platform::text::FormatW(L"from Device-Id: %lu, MAC: %d.%d.%d.%d\n",
                                        static_cast<unsigned long>(iam.deviceInstance), source.mac[0], source.mac[1],
                                        source.mac[2], source.mac[3]));
  }
  const int key = KeyFromIAm(iam.deviceInstance, source);
  // A key bound to another address keeps it (the first answer of the search, or a later claim),
  // and the claim changes nothing else; if that address does not answer, the binding is dropped
  // and searched for again.
  if (!BacnetIpDatalink::Stack().AddressAdd(static_cast<uint32_t>(key), static_cast<uint16_t>(iam.maxApdu), source,
                                            iam.deviceInstance) &&
      ReportKeptBinding(key, iam.deviceInstance, source)) {
    return;
  }
  // Reached only when the claim was not refused, so a false claimant with a tiny APDU size cannot
  // shrink the requests to the real devices.
  LowerReadLimit(iam.maxApdu);
}

// The I-Am handler of normal running, with the same steps as OnIAm but the stack's
// AddressAddBinding in place of AddressAdd. An undecodable message is dropped without a line.
void CBacnetCtrl::MyIAMHandler(std::span<const uint8_t> serviceData, const bn::Address& source) {
  bn::IAm iam;
  if (bn::DecodeIAm(serviceData, iam) < 1) return;
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  // A device already bound at that address has nothing new to say.
  if (!IAmIsNews(iam, source)) return;
  const int key = KeyFromIAm(iam.deviceInstance, source);
  const bn::CAddressCache::Binding binding = stack.AddressAddBinding(
      static_cast<uint32_t>(key), static_cast<uint16_t>(iam.maxApdu), source, iam.deviceInstance);
  // A result other than kBound is not enough to stop here; it counts as refused only when
  // ReportKeptBinding finds a conflict.
  if (binding != bn::CAddressCache::Binding::kBound && ReportKeptBinding(key, iam.deviceInstance, source)) return;
  LowerReadLimit(iam.maxApdu);
  if (!AdmitLine("MyIAMHandler address_add_binding")) return;
  PrintAndLog(platform::text::FormatW(L"MyIAMHandler address_add_binding:%d:%d.%d.%d.%d\r\n", key, source.mac[0],
                                      source.mac[1], source.mac[2], source.mac[3]));
}

void CBacnetCtrl::OnBindingDropped(uint32_t key, uint32_t instance, const bn::Address& address) {
  if (!AdmitLine("Bacnet binding dropped")) return;
  // An instance above kMaxInstance stands for not known. The line then names the key instead and
  // speaks of a general Who-Is rather than one for a single device.
  const bool known = instance <= bn::kMaxInstance;
  const std::wstring device = known ? platform::text::FormatW(L"device %u", static_cast<unsigned>(instance))
                                    : platform::text::FormatW(L"device key %d", static_cast<int>(key));
  const std::wstring search =
      known ? platform::text::FormatW(L"Who-Is %u", static_cast<unsigned>(instance)) : std::wstring(L"Who-Is");
  PrintAndLog(platform::text::FormatW(L"ERROR: Bacnet %ls at %ls did not answer: binding dropped, %ls sent.\r\n",
                                      device.c_str(), EndpointText(address).c_str(), search.c_str()));
}

// failCount grows with each request and returns to 0 with a value, so it tells how many requests a
// point has gone without one. It stops just above kAgeCeiling and therefore cannot overflow on a
// device that stays away for good.
void CBacnetCtrl::RaiseAge(DataPointEntry& point) {
  if (point.failCount <= kAgeCeiling) ++point.failCount;
}

void CBacnetCtrl::ReadAllPoints() {
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  bool unbound = false;
  if (stack.AddressBoundCount() == 0) {
    unbound = true;
  } else {
    // The counters still hold the previous turn here; they are reported and cleared before this
    // turn begins to count.
    ReportCycle();
    std::vector<std::vector<DataPointEntry>> groups[kTypeCount];
    {
      Project::Tools::ScopedLock guard(m_requestLock);
      // The groups are copied so that the lock is free while this thread waits. The receive thread
      // needs it to store the very answer being waited for.
      for (int t = 0; t < kTypeCount; ++t) groups[t] = m_groups[t];
    }
    for (int t = 0; t < kTypeCount && !m_readStop.load(); ++t) {
      for (const std::vector<DataPointEntry>& group : groups[t]) {
        if (m_readStop.load()) break;
        // Reset comes before the send, otherwise an answer arriving very quickly could be wiped
        // out and the wait would run to its end. When nothing was sent, the event is set by hand
        // so that the wait returns at once.
        m_answer.Reset();
        if (!SendReadPropertyMultiple(unbound, group)) m_answer.Set();
        if (!m_answer.Wait(m_answerWaitMs)) {
          std::wstring line = L"ERROR: NOT RESPONSE POINTS LIST:";
          for (const DataPointEntry& point : group) line += point.name + L",";
          PrintAndLog(line + L"\r\n");
        }
      }
      if (!groups[t].empty()) m_readThread.SleepFor(m_typeInterval);
    }
  }
  // However many groups lacked a binding, one turn asks for at most one general Who-Is, and
  // SendWhoIsLimited may still refuse it.
  if (unbound) SendWhoIsLimited();
}

// Returns false when there is nothing to wait for: an empty group, a node that is not the active
// one, or a device without a binding. unbound is only ever set to true here, so the caller can
// collect it over all groups.
bool CBacnetCtrl::SendReadPropertyMultiple(bool& unbound, const std::vector<DataPointEntry>& group) {
  if (group.empty() || !transport::IsActiveNode()) return false;
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  // The first point speaks for the whole group, since BuildReadGroups never mixes devices.
  const int key = GetDeviceKey(group.front().param1);
  uint16_t maxApdu = 0;
  bn::Address address;
  if (!stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, address)) {
    PrintAndLog(platform::text::FormatW(L"ERROR: Bacnet address_bind_request:%u failed.\r\n", static_cast<unsigned>(key)));
    stack.SendWhoIs(bn::WhoIsLimits{static_cast<uint32_t>(key), static_cast<uint32_t>(key)});
    unbound = true;
    CDebugLog::GetInstance()->SetPointsError(kErrReadUnbound, group);
    Project::Tools::ScopedLock guard(m_requestLock);
    // The points of an unbound device age and count as requested too. That way the missing device
    // shows up in the statistics, and its old values drop out of GetValueSet after enough turns.
    for (const DataPointEntry& point : group) {
      if (DataPointEntry* entry = FindPointInTypeList(point.id, point.name, point.GetBacnetObjectType())) {
        RaiseAge(*entry);
      }
      ++m_requested;
    }
    return false;
  }
  std::vector<bn::ReadAccessSpec> specs;
  specs.reserve(group.size());
  for (const DataPointEntry& point : group) {
    bn::ReadAccessSpec access;
    access.object = {static_cast<uint16_t>(point.GetBacnetObjectType()), InstanceOf(point)};
    access.properties.push_back(bn::PropertyReference{});
    specs.push_back(std::move(access));
  }
  {
    // Held over the send and the entry in m_pending. The receive thread takes this lock before it
    // handles an answer, so it cannot look for the invoke id before the entry exists.
    Project::Tools::ScopedLock guard(m_requestLock);
    m_requested += static_cast<int>(group.size());
    m_found = true;
    const uint8_t invoke = stack.SendReadPropertyMultiple(static_cast<uint32_t>(key), specs);
    if (invoke == 0) {
      PrintAndLog(L"ERROR: Send_Read_Property_Multiple_Request:reqInvokeId = 0.\r\n");
      CDebugLog::GetInstance()->SetPointsError(kErrNoInvokeId, group);
      // Invoke id 0 means that no transaction could be started. Such failures are added up, not
      // only consecutive ones, and at kFailedSendsRelease all open transactions are released so
      // that their ids can be used again.
      if (++m_failedSends >= kFailedSendsRelease) {
        m_failedSends = 0;
        stack.ReleaseAllTransactions();
      }
    } else {
      m_sent = true;
    }
    // Answered entries are not removed; they stay until their invoke id is used again. This limit
    // keeps the map from growing instead.
    if (m_pending.size() >= kPendingLimit) m_pending.erase(m_pending.begin());
    std::map<std::wstring, DataPointEntry*> entry;
    for (const DataPointEntry& point : group) {
      // The group holds copies, so the live entry is looked up for the age and for the pointer
      // that the answer will be written through.
      if (DataPointEntry* found = FindPointInTypeList(point.id, point.name, point.GetBacnetObjectType())) {
        found->lastInvokeId = invoke;
        RaiseAge(*found);
        entry[point.name] = found;
      }
    }
    m_pending[invoke] = std::move(entry);
  }
  // The pause between two requests is taken after the lock is released, so answers can be stored
  // meanwhile.
  if (m_cmdInterval > 0) m_readThread.SleepFor(m_cmdInterval);
  return true;
}

void CBacnetCtrl::SignalAnswer() { m_answer.Set(); }

void CBacnetCtrl::SendWhoIsLimited() {
  const SystemTime now = platform::time::LocalNow();
  // The hour of the clock, not a sliding hour: the count starts again when the hour changes.
  if (m_lastWhoIsTime.wHour != now.wHour || m_lastWhoIsTime.wDay != now.wDay ||
      m_lastWhoIsTime.wMonth != now.wMonth || m_lastWhoIsTime.wYear != now.wYear) {
    // Sends at 10:50 do not count against those at 11:00. The time is noted only when a Who-Is
    // really goes out, so the comparison is with the last one sent.
    m_whoIsCount = 0;
  } else if (m_whoIsCount >= kWhoIsPerHour) {
    return;
  }
  BacnetIpDatalink::Stack().SendWhoIs(std::nullopt);
  ++m_whoIsCount;
  m_lastWhoIsTime = now;
}

void CBacnetCtrl::ReportCycle() {
  std::wstring console;
  std::wstring unanswered;
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    if (m_requested > 0) {
      // m_responses counts each object in an answer, matched or not, so late or foreign answers
      // can push it above the number requested. The count of matched objects is reported in that
      // case.
      if (m_responses > m_requested) m_responses = m_updated;
      m_engineLog = platform::text::Format("Read(%d) Response(%d) UpdatePoint(%d)", m_requested, m_responses, m_updated);
      console = platform::text::FormatW(L"INFO : Bacnet Engine:%ls.\r\n", platform::text::Utf8ToWide(m_engineLog).c_str());
      for (auto& [device, flag] : m_deviceAnswers) {
        // A device still at 1 has given no matched answer since the last report. An answered one
        // is set back to 1, so it has to answer again before the next report.
        if (flag == 1) {
          if (!unanswered.empty()) unanswered += L",";
          unanswered += device;
        } else {
          flag = 1;
        }
      }
    }
    m_requested = m_responses = m_updated = 0;
  }
  if (!console.empty()) {
    Print(console);
    WriteDebugLog(console, 2);
  }
  if (!unanswered.empty()) PrintAndLog(L"ERROR: Bacnet UnResponse(" + unanswered + L").\r\n");
}

void CBacnetCtrl::OnReadPropertyMultipleAck(std::span<const uint8_t> serviceData, const bn::Address& source,
                                            const bn::ApduHeader& header) {
  bool stored = false;
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    std::vector<bn::ReadAccessResult> list;
    if (bn::DecodeReadPropertyMultipleAck(serviceData, list) > 0) {
      m_answered = true;
      stored = OnReceiveReadMultiple(list, &source, header.invokeId);
    }
  }
  // Signalled after the lock is released, so the woken read thread does not run straight into it.
  // An answer that cannot be decoded, or that comes from an unbound address, gives no signal, and
  // the wait goes on to its time-out.
  if (stored) SignalAnswer();
}

bool CBacnetCtrl::OnReceiveReadMultiple(const std::vector<bn::ReadAccessResult>& list, const bn::Address* source,
                                        uint8_t invokeId) {
  if (source == nullptr) return false;
  uint32_t key = 0;
  // Only addresses with a binding are listened to; answers from others change no point and no
  // counter.
  if (!BacnetIpDatalink::Stack().AddressKeyOf(*source, key)) return false;
  for (const bn::ReadAccessResult& object : list) {
    DataPointEntry* point = FindPendingPoint(invokeId, object.object.type, object.object.instance);
    if (point != nullptr) {
      ++m_updated;
      m_deviceAnswers[point->param1] = 0;
      // An object that answers only with errors (no such object or property) has no value: the
      // point is not made fresh, so it never shows a value that was not read.
      bool hasValue = false;
      // One property with a value is enough. Otherwise failCount keeps growing, and the point
      // leaves GetValueSet once it reaches kReportAgeLimit.
      for (const bn::PropertyResult& result : object.results) hasValue = hasValue || (!result.isError && !result.values.empty());
      if (hasValue) {
        point->updateTime = platform::time::LocalNow();
        point->failCount = 0;
      }
    } else if (AdmitLine("ERROR in OnReceiveReadMultiple: Bacnet FindPoint Fail")) {
      PrintAndLog(platform::text::FormatW(
          L"ERROR in OnReceiveReadMultiple: Bacnet FindPoint Fail(Invoke:%d,Type:%d,Instance:%u). \r\n", invokeId,
          object.object.type, object.object.instance));
    }
    ++m_responses;
    for (const bn::PropertyResult& result : object.results) {
      if (!result.isError && !result.values.empty() && point != nullptr) StorePointValue(result.values.front(), *point);
    }
  }
  m_lastValueTime = platform::time::LocalNow();
  m_anyAnswer = true;
  return true;
}

// Matches an answered object to a point of the request with that invoke id. Several points may
// name the same object, which then appears several times in the request. The first result goes to
// the first point and resets its failCount, so the next result passes over it and reaches the
// second one. When all matching points are fresh, as after a read-back, the last one is returned.
DataPointEntry* CBacnetCtrl::FindPendingPoint(uint8_t invokeId, int type, uint32_t instance) {
  const auto found = m_pending.find(invokeId);
  if (found == m_pending.end()) return nullptr;
  DataPointEntry* last = nullptr;
  for (const auto& [name, point] : found->second) {
    if (InstanceOf(*point) != instance || point->GetBacnetObjectType() != type) continue;
    if (point->failCount > 0) return point;
    last = point;
  }
  return last;
}

void CBacnetCtrl::StorePointValue(const bn::ApplicationValue& value, DataPointEntry& point) {
  // The tag is kept because SetValue writes with the type that the device itself used.
  point.lastAppTag = value.tag;
  double number = 0.0;
  switch (value.tag) {
    case bn::kTagBoolean: number = value.boolean ? 1.0 : 0.0; break;
    case bn::kTagUnsigned:
    case bn::kTagEnumerated: number = static_cast<double>(static_cast<uint32_t>(value.unsignedValue)); break;
    case bn::kTagSigned: number = static_cast<double>(static_cast<int32_t>(value.signedValue)); break;
    case bn::kTagReal: number = static_cast<double>(value.real); break;
    case bn::kTagDouble: number = value.dbl; break;
    // Types without a number, such as Null or character strings, store 0.
    default: break;
  }
  point.SetDoubleValue(number);
}

void CBacnetCtrl::OnReadPropertyAck(std::span<const uint8_t> serviceData, const bn::Address& source,
                                    const bn::ApduHeader& header) {
  bn::ReadPropertyAck ack;
  if (bn::DecodeReadPropertyAck(serviceData, ack) > 0) OnReceiveRead(ack, source, header.invokeId);
}

// Takes the answer to a read-back. It sets the value but neither the update time nor the age nor
// the turn counters, and it gives no signal, because the read thread waits for group answers only.
void CBacnetCtrl::OnReceiveRead(const bn::ReadPropertyAck& ack, const bn::Address& source, uint8_t invokeId) {
  bn::ApplicationValue value;
  if (bn::DecodeApplicationValue(ack.value, value) < 0) return;
  uint32_t key = 0;
  if (!BacnetIpDatalink::Stack().AddressKeyOf(source, key)) return;
  Project::Tools::ScopedLock guard(m_requestLock);
  DataPointEntry* point = FindPendingPoint(invokeId, ack.object.type, ack.object.instance);
  if (point == nullptr) {
    if (!AdmitLine("ERROR in OnReceiveRead: Bacnet FindPoint Fail")) return;
    PrintAndLog(platform::text::FormatW(
        L"ERROR in OnReceiveRead: Bacnet FindPoint Fail(Invoke:%d,Type:%d,Instance:%u). \r\n", invokeId,
        ack.object.type, ack.object.instance));
    return;
  }
  m_deviceAnswers[point->param1] = 0;
  StorePointValue(value, *point);
}

// The message carries no point, so it is only logged. The age of the points, raised when the
// request was sent, is what makes a failing one disappear from the values.
void CBacnetCtrl::OnError(uint32_t errorClass, uint32_t errorCode) {
  PrintAndLog(platform::text::FormatW(L"ERROR: Bacnet Error %ls:%ls \n",
                                      platform::text::Utf8ToWide(bn::ErrorClassText(errorClass)).c_str(),
                                      platform::text::Utf8ToWide(bn::ErrorCodeText(errorCode)).c_str()));
}

void CBacnetCtrl::OnAbort(uint8_t reason) {
  PrintAndLog(platform::text::FormatW(L"ERROR: Bacnet Abort %ls \n",
                                      platform::text::Utf8ToWide(bn::AbortReasonText(reason)).c_str()));
}

void CBacnetCtrl::GetValueSet(ValueSet& values) {
  Project::Tools::ScopedLock guard(m_requestLock);
  // Before the first group answer all values are still defaults and would look like readings, so
  // nothing is handed out.
  if (!m_anyAnswer) return;
  bool any = false;
  for (const auto& list : m_lists) {
    for (const DataPointEntry& point : list) {
      // A point that has gone unanswered too long is left out altogether instead of being reported
      // with its old value. If no point is left, the time and statistics entries below are omitted
      // as well.
      if (point.failCount >= kReportAgeLimit) continue;
      values.emplace_back(point.name, DoubleToWString(m_precision, point.ConvertValue(true, point.value)));
      any = true;
    }
  }
  if (!any) return;
  values.emplace_back(L"time_update_bacnet", SystemTimeToWideText(m_lastValueTime));
  values.emplace_back(L"log_engine_bacnet", platform::text::Utf8ToWide(m_engineLog));
}

// ---- writing

DataPointEntry* CBacnetCtrl::FindByName(const std::wstring& name) {
  for (auto& list : m_lists) {
    for (DataPointEntry& point : list) {
      if (point.name == name) return &point;
    }
  }
  return nullptr;
}

// Leads from a copied point to its live entry. Id and name must both match, and only the list of
// the given object type is searched.
DataPointEntry* CBacnetCtrl::FindPointInTypeList(int pointId, const std::wstring& name, int objectType) {
  const int index = TypeIndexOf(objectType);
  if (index < 0) return nullptr;
  for (DataPointEntry& point : m_lists[index]) {
    if (point.id == pointId && point.name == name) return &point;
  }
  return nullptr;
}

// The data types in which the standard objects hold their present value: analog as Real, binary as
// Enumerated, multi-state as Unsigned. Other object types give Null.
int CBacnetCtrl::PresentValueTag(int objectType) {
  switch (objectType) {
    case bn::objecttype::kAnalogInput:
    case bn::objecttype::kAnalogOutput:
    case bn::objecttype::kAnalogValue: return bn::kTagReal;
    case bn::objecttype::kBinaryInput:
    case bn::objecttype::kBinaryOutput:
    case bn::objecttype::kBinaryValue: return bn::kTagEnumerated;
    case bn::objecttype::kMultiStateInput:
    case bn::objecttype::kMultiStateOutput:
    case bn::objecttype::kMultiStateValue: return bn::kTagUnsigned;
    default: return bn::kTagNull;
  }
}

bn::ApplicationValue CBacnetCtrl::MakeAppValue(double number, int tag) {
  switch (tag) {
    case bn::kTagNull: return bn::ApplicationValue::Null();
    // A threshold instead of a comparison with 0, so small conversion remainders count as off:
    // 0.05 is false and 1 is true.
    case bn::kTagBoolean: return bn::ApplicationValue::Boolean(number > 0.1);
    case bn::kTagUnsigned:
      // Truncates first and then keeps the low 32 bits: 2.9 becomes 2, and -1 becomes 4294967295.
      return bn::ApplicationValue::Unsigned(static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(number))));
    case bn::kTagSigned: return bn::ApplicationValue::Signed(TruncateToInt32(number));
    case bn::kTagReal: return bn::ApplicationValue::Real(static_cast<float>(number));
    case bn::kTagDouble: return bn::ApplicationValue::Double(number);
    case bn::kTagEnumerated:
      return bn::ApplicationValue::Enumerated(static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(number))));
    default: {
      bn::ApplicationValue value;
      value.tag = static_cast<uint8_t>(tag);
      return value;
    }
  }
}

// Writes the value and then asks for it back. True means that the write went out and the device
// was still bound for the read-back, not that the device accepted the value; what it now holds
// arrives later through OnReceiveRead. The point is copied under the lock so that the conversion
// and the pause run without it.
bool CBacnetCtrl::SetValue(const std::wstring& name, double value) {
  DataPointEntry* point = nullptr;
  DataPointEntry copy;
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    point = FindByName(name);
    if (point == nullptr) return false;
    copy = *point;
  }
  const int key = GetDeviceKey(copy.param1);
  const int type = copy.GetBacnetObjectType();
  // The opposite direction of the conversion in GetValueSet: from the value shown to users to the
  // one the device expects.
  const double deviceValue = copy.ConvertValue(false, value);
  if (!WritePresentValue(type, copy.id, key, InstanceOf(copy), copy.lastAppTag, copy.name, deviceValue)) {
    return false;
  }
  // Gives the device a moment to apply the write, so the read-back does not fetch the old value.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWritePauseMs));
  return ReadBackPoint(*point);
}

bool CBacnetCtrl::WritePresentValue(int type, int pointId, int key, uint32_t instance, int tag,
                                    const std::wstring& name, double deviceValue) {
  // A point never read has tag 0; NULL would relinquish the command at this priority, so the
  // value goes with the present-value type of its object.
  const bn::ApplicationValue value = MakeAppValue(deviceValue, tag == bn::kTagNull ? PresentValueTag(type) : tag);
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  Project::Tools::ScopedLock guard(m_requestLock);
  uint16_t maxApdu = 0;
  bn::Address address;
  const bool bound = stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, address);
  DataPointEntry* point = FindPointInTypeList(pointId, name, type);
  if (!bound) {
    if (point != nullptr) CDebugLog::GetInstance()->SetPointError(kErrWriteUnbound, *point);
    return false;
  }
  const uint8_t invoke = stack.SendWriteProperty(static_cast<uint32_t>(key), {static_cast<uint16_t>(type), instance},
                                                 bn::property::kPresentValue, value,
                                                 static_cast<uint8_t>(m_writePriority & 0xFF));
  if (point != nullptr) point->lastInvokeId = invoke;
  // The lock is still held here, so reads and writes that need it keep at least 10 ms distance
  // from this write.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWriteHoldMs));
  if (invoke == 0) {
    PrintAndLog(platform::text::FormatW(L"ERROR: Bacnet WriteProperty of %ls not sent (no invoke id).\r\n",
                                        name.c_str()));
    return false;
  }
  return true;
}

// Sends a single ReadProperty and registers the point under its invoke id within one hold of the
// lock, so a fast answer finds the entry. An older entry under the same id is replaced.
bool CBacnetCtrl::ReadBackPoint(DataPointEntry& point) {
  const int key = GetDeviceKey(point.param1);
  bn::CBacnetStack& stack = BacnetIpDatalink::Stack();
  uint16_t maxApdu = 0;
  bn::Address address;
  if (!stack.AddressBindRequest(static_cast<uint32_t>(key), maxApdu, address)) return false;
  Project::Tools::ScopedLock guard(m_requestLock);
  const uint8_t invoke = stack.SendReadProperty(
      static_cast<uint32_t>(key), {static_cast<uint16_t>(point.GetBacnetObjectType()), InstanceOf(point)},
      bn::property::kPresentValue);
  point.lastInvokeId = invoke;
  m_pending[invoke] = {{point.name, &point}};
  return true;
}

// Sets the stored value without sending anything to the device. A name that is not in the lists is
// ignored, and the next answer for the point overwrites the value.
void CBacnetCtrl::UpdatePointValue(const std::wstring& name, double value) {
  DataPointEntry* point = nullptr;
  {
    Project::Tools::ScopedLock guard(m_requestLock);
    point = FindByName(name);
  }
  if (point == nullptr) return;
  // m_valueLock is taken before m_requestLock; code that needs both has to keep this order, or two
  // threads could block each other.
  Project::Tools::ScopedLock valueGuard(m_valueLock);
  Project::Tools::ScopedLock requestGuard(m_requestLock);
  // The text is made with precision 2, whatever m_precision says, while value keeps all digits;
  // GetValueSet formats from value.
  point->valueText = DoubleToWString(2, value);
  point->value = value;
}
