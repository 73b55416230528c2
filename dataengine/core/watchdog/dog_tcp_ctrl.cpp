/*
 * Keeps one TCP link to the watchdog master registered and records the status flags the master
 * sends back. Start makes the first connect itself, then leaves a thread to check the link each
 * period and rebuild it when the transport is down or too many sends have failed. Outgoing text
 * goes through SendCmd, which frames it and counts failures for that thread. Incoming blocks pass
 * from OnCommunication through OnReceiveData, which cuts them into frames, to HandleFrame, which
 * fills the flags GetRoleStatus reads.
 */
#include "dataengine/core/watchdog/dog_tcp_ctrl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/settings/install_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/net/net.h"
#include "platform/text/text.h"

namespace {

constexpr const wchar_t* kIniSection = L"master";
constexpr const wchar_t* kIniPortKey = L"MasterTCPPort";
constexpr const wchar_t* kIniVersionKey = L"MasterVersion";
// Every frame ends with two semicolons and a line feed; a registration text brings the first.
constexpr char kFrameTail[] = ";\n";
constexpr std::size_t kFrameTailBytes = 2;
constexpr std::size_t kPrefixBytes = 7;  // "regack:" / "resack:"
constexpr const char* kRegisterAck = "regack:";
constexpr const char* kStatusAck = "resack:";
constexpr std::size_t kStatusFields = 3;
// Steps of the wait between connect rounds, so a stop is seen within a second.
constexpr int kWaitStepMs = 1000;

std::mutex g_instanceLock;  // creation of the process-wide client
std::atomic<CDogTcpCtrl*> g_instance{nullptr};

// The index test keeps the look-back inside the buffer, so a line feed in the first two bytes
// never ends a frame.
bool IsFrameEnd(const unsigned char* buffer, std::size_t index) {
  return buffer[index] == '\n' && index >= 2 && buffer[index - 1] == ';' && buffer[index - 2] == ';';
}

}  // namespace

// Empty pieces are dropped, not kept as blanks: "1,,1" gives two pieces, which HandleFrame then
// rejects for not having three fields. Empty text gives an empty list.
std::vector<std::string> SplitCommaList(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

CDogTcpCtrl* CDogTcpCtrl::GetInstance() {
  CDogTcpCtrl* instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  std::lock_guard<std::mutex> guard(g_instanceLock);
  instance = g_instance.load(std::memory_order_acquire);
  if (instance) return instance;
  instance = new CDogTcpCtrl();
  instance->Start();
  // Published only after Start, so a caller taking the lock-free path above gets a started client;
  // first callers arriving together wait on the lock while Start connects.
  g_instance.store(instance, std::memory_order_release);
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(&CDogTcpCtrl::ReleaseInstance);
  }
  return instance;
}

void CDogTcpCtrl::ReleaseInstance() {
  CDogTcpCtrl* instance = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    // Taking the pointer out under the lock leaves the deletion to one caller; Stop, which waits
    // for a thread, runs after the lock is released.
    instance = g_instance.exchange(nullptr);
  }
  if (!instance) return;
  instance->Stop();
  delete instance;
}

CDogTcpCtrl::CDogTcpCtrl() : m_receiveBuffer(kBufferBytes) {
  const std::vector<std::string> addresses = platform::net::LocalIPv4Addresses();
  m_host = addresses.empty() ? std::string("0") : addresses.front();

  const std::string ini = settings::CoreIniPath();
  int port = platform::ini::GetPrivateProfileInt(kIniSection, kIniPortKey, kDefaultMasterPort, ini);
  if (port == 0) port = kDefaultMasterPort;
  m_port = port;
  // qorcore.ini also holds the installation's secrets: it stays readable by its owner only.
  platform::ini::WritePrivateProfileString(kIniSection, kIniPortKey, std::to_wstring(port), ini,
                                           platform::ini::IniFileMode::kOwnerOnly);
  const std::wstring version = platform::ini::GetPrivateProfileString(kIniSection, kIniVersionKey, L"", ini);
  m_version = platform::text::WideToUtf8(version);
  platform::ini::WritePrivateProfileString(kIniSection, kIniVersionKey, version, ini,
                                           platform::ini::IniFileMode::kOwnerOnly);
}

// The threads call this class's overrides and use its members, so they have to end here, before
// the members and the base part are destroyed.
CDogTcpCtrl::~CDogTcpCtrl() { Stop(); }

std::string CDogTcpCtrl::RegistrationText(int role) {
  switch (role) {
    case kRoleCore: return "regcmd:core;";
    case kRoleLogic: return "regcmd:logic;";
    case kRoleUpdate: return "regcmd:update;";
    case kRoleDtuEngine: return "regcmd:dtuengine;";
    default: return std::string();
  }
}

int CDogTcpCtrl::RoleSlot(int role) {
  switch (role) {
    case kRoleCore: return 0;
    case kRoleLogic: return 1;
    case kRoleUpdate: return 2;
    case kRoleDtuEngine: return 3;
    default: return -1;
  }
}

bool CDogTcpCtrl::GetRoleStatus(int role) const {
  const int slot = RoleSlot(role);
  if (slot < 0) return false;
  Project::Tools::ScopedLock guard(m_statusLock);
  return m_roleStatus[static_cast<std::size_t>(slot)];
}

bool CDogTcpCtrl::Start() {
  std::lock_guard<std::mutex> threadGuard(m_threadLock);
  if (m_connectThread.joinable()) return true;  // already running
  m_stop.store(false);
  m_stopSignal.Reset();
  {
    // The buffer has to exist before the connect below, since SendCmd refuses without it and the
    // registration would not go out.
    Project::Tools::ScopedLock guard(m_sendLock);
    m_sendBuffer = std::make_unique<unsigned char[]>(kBufferBytes);
  }
  {
    Project::Tools::ScopedLock guard(m_connectLock);
    // A program started while the master runs registers at once; otherwise the master would never
    // learn its role until the link broke.
    ConnectAndRegister();
    // Marked connected either way: the thread finds a missing link through the transport's flag.
    m_clientConnected.store(true);
  }
  m_connectThread = std::thread([this] { ThreadFuncConnect(); });
  return true;
}

bool CDogTcpCtrl::Stop() {
  // Raised before the lock, so that a Start still inside its connect gives up at once.
  m_stop.store(true);
  m_stopSignal.Set();
  std::lock_guard<std::mutex> threadGuard(m_threadLock);
  // A Start that held the lock may have cleared the flag since the first store, and reset the
  // event too; the thread then notices the flag at its next wait step.
  m_stop.store(true);
  Disconnect();
  if (m_connectThread.joinable()) m_connectThread.join();
  // A connect that completed while the thread was ending leaves a receive thread: end it too.
  Disconnect();
  m_clientConnected.store(false);
  Project::Tools::ScopedLock guard(m_sendLock);
  m_sendBuffer.reset();
  return true;
}

bool CDogTcpCtrl::SendCmd(const std::string& text) {
  if (!m_clientConnected.load()) return false;
  Project::Tools::ScopedLock guard(m_sendLock);
  if (!m_sendBuffer) return false;
  // The text should carry its own closing semicolon, because only one is added here:
  // "regcmd:core;" is 12 bytes and goes out as 14, "regcmd:core;;\n".
  const std::size_t textBytes = std::min(text.size(), kMaxSendFrameBytes - kFrameTailBytes);
  std::memcpy(m_sendBuffer.get(), text.data(), textBytes);
  std::memcpy(m_sendBuffer.get() + textBytes, kFrameTail, kFrameTailBytes);
  m_lastFrameLength = textBytes + kFrameTailBytes;
  if (Send(m_sendBuffer.get(), static_cast<int>(m_lastFrameLength))) {
    m_failedSends.store(0);
    return true;
  }
  // Counts failures in a row, since a success resets it; the fifth one passes kMaxFailedSends and
  // makes the thread reconnect. The early returns above are not counted.
  ++m_failedSends;
  return false;
}

bool CDogTcpCtrl::SendRegister() {
  const std::string text = RegistrationText(m_role.load());
  if (text.empty()) return false;
  return SendCmd(text);
}

bool CDogTcpCtrl::ConnectAndRegister() {
  if (m_stop.load() || !Connect(m_host, static_cast<uint16_t>(m_port))) return false;
  // Set before registering because SendCmd returns false while the flag is down. The
  // registration's own result is not passed on: true means connected.
  m_clientConnected.store(true);
  SendRegister();
  m_failedSends.store(0);
  return true;
}

void CDogTcpCtrl::ThreadFuncConnect() {
  const int periodMs = m_reconnectPeriodMs;
  while (!m_stop.load()) {
    if (!m_clientConnected.load() || !IsConnected() || m_failedSends.load() > kMaxFailedSends) {
      Project::Tools::ScopedLock guard(m_connectLock);
      // An old link is taken down before a new one is opened; if connecting fails the flag stays
      // false and the next round tries again.
      if (m_clientConnected.load()) {
        m_clientConnected.store(false);
        m_failedSends.store(0);
        Disconnect();
      }
      ConnectAndRegister();
    }
    for (int waited = 0; waited < periodMs && !m_stop.load(); waited += kWaitStepMs) {
      if (m_stopSignal.Wait(std::min(kWaitStepMs, periodMs - waited))) break;
    }
  }
}

bool CDogTcpCtrl::OnCommunication(const unsigned char* data, unsigned long count) {
  Project::Tools::ScopedLock guard(m_receiveLock);
  OnReceiveData(data, count);
  return true;
}

void CDogTcpCtrl::OnReceiveData(const unsigned char* data, std::size_t count) {
  if (!data || count == 0) return;
  count = std::min(count, kBufferBytes);
  // An accumulation that would overflow is discarded; only the new bytes are kept.
  if (m_received + count > kBufferBytes) m_received = 0;
  std::memcpy(m_receiveBuffer.data() + m_received, data, count);
  m_received += count;

  const unsigned char* buffer = m_receiveBuffer.data();
  std::size_t start = 0;
  // The scan starts again at the first kept byte, so an ending split over two blocks, ";;" and
  // then "\n", is still found.
  for (std::size_t i = 0; i < m_received; ++i) {
    if (!IsFrameEnd(buffer, i)) continue;
    const std::size_t length = std::min(i + 1 - start, kMaxReceiveFrameBytes);
    HandleFrame(reinterpret_cast<const char*>(buffer + start), length);
    start = i + 1;
  }
  const std::size_t restBytes = std::min(m_received - start, kMaxReceiveFrameBytes);
  // A rest that ends in a line feed is handled as a frame even with one semicolon:
  // "resack:1,0,1;\n" gets here and HandleFrame accepts it. Any other rest waits for the next
  // block.
  if (buffer[m_received - 1] == '\n') {
    if (restBytes > 0) HandleFrame(reinterpret_cast<const char*>(buffer + start), restBytes);
    m_received = 0;
    return;
  }
  std::memmove(m_receiveBuffer.data(), buffer + start, restBytes);
  m_received = restBytes;
}

void CDogTcpCtrl::HandleFrame(const char* frame, std::size_t length) {
  Project::Tools::ScopedLock guard(m_statusLock);
  if (length <= kPrefixBytes || frame[length - 2] != ';' || frame[length - 1] != '\n') return;
  const std::string text(frame, length);
  if (text.compare(0, kPrefixBytes, kRegisterAck) == 0) return;  // registration acknowledged
  if (text.compare(0, kPrefixBytes, kStatusAck) != 0) return;
  const std::size_t end = text.find(';', kPrefixBytes);
  const std::vector<std::string> fields = SplitCommaList(text.substr(kPrefixBytes, end - kPrefixBytes));
  if (fields.size() != kStatusFields) return;
  // Role stays 0 for an unknown number, which RoleSlot turns into -1. "resack:5,0,1;;\n" sets slot
  // 3 to true; a last field other than "1" sets false, and the middle one is not used.
  int role = 0;
  if (fields[0] == "1" || fields[0] == "2" || fields[0] == "3" || fields[0] == "5") role = fields[0][0] - '0';
  const int slot = RoleSlot(role);
  if (slot < 0) return;
  m_roleStatus[static_cast<std::size_t>(slot)] = fields[2] == "1";
}
