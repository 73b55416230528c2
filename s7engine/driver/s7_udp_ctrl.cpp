#include "s7engine/driver/s7_udp_ctrl.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/point/var_type.h"
#include "common/s7/s7_address.h"
#include "common/tools/path_functions.h"
#include "common/tools/text_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/s7/s7_client.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "platform/time/ole_date_time.h"
#include "s7engine/core/core_log.h"
#include "s7engine/db/s7_db_access.h"
#include "s7engine/net/ping.h"

namespace s7engine {

namespace s7 = platform::s7;
using platform::text::FormatW;

namespace {

constexpr wchar_t kProtocolKey[] = L"dave_proto_iso_tcp243";
constexpr wchar_t kCommunicationKey[] = L"siemense_communication_type";
constexpr int kDebugMask = 0x2000;
constexpr int64_t kTimeoutUs = 5'000'000;
constexpr int kOpenTimeoutMs = 5000;
constexpr int kRebootExitCode = 255;
constexpr double kUnchanged = 1e-10;
constexpr double kRebootMatch = 0.00001;
constexpr double kBoolMatch = 0.001;

std::wstring ErrorText(int code) { return platform::text::Utf8ToWide(s7::ErrorText(code)); }

double SecondsBetween(const SystemTime& from, const SystemTime& to) {
  return (platform::time::OleDateTime(to) - platform::time::OleDateTime(from)).GetTotalSeconds();
}

}  // namespace

CS7UDPCtrl::CS7UDPCtrl(std::wstring address, int rack, int slot)
    : m_address(std::move(address)), m_rack(rack), m_slot(slot), m_lastUpdate(platform::time::LocalNow()),
      m_lastPingTime(platform::time::MakeSystemTime(2020, 1, 1)) {}

CS7UDPCtrl::~CS7UDPCtrl() = default;

void CS7UDPCtrl::SetPointList(std::vector<DataPointEntry>& points) { m_points = points; }

bool CS7UDPCtrl::Pause(int ms) {
  if (ms <= 0) return !Stopped();
  if (m_pause) {
    m_pause(ms);
    return !Stopped();
  }
  if (m_stopWait) return m_stopWait(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

void CS7UDPCtrl::BuildTables() {
  for (const std::wstring& name : m_table.Build(m_points)) {
    Report(FormatW(L"ERROR: PLC(%ls) point %ls: address outside the controller's address field, point refused\r\n",
                   m_address.c_str(), name.c_str()));
  }
}

bool CS7UDPCtrl::Init() {
  BuildTables();
  const std::string ip = platform::text::WideToUtf8(m_address);
  CPingIcmp ping;
  int result = ping.PingV3(ip);
  if (result != 1 && !Stopped()) result = ping.PingV3(ip);
  PingSetResult(result);
  if (Stopped()) return false;
  if (result != 1 && result != -1) {
    Report(FormatW(L"S7UDPCtrl: Ping %ls Failed(PingResult: %d). Controller Passed.\r\n", m_address.c_str(), result));
    return false;
  }
  // The port test gives up on the owner's stop.
  if (!ping.test_tcp_ip_port(ip, kPlcPort, [this] { return Stopped(); })) {
    if (!Stopped()) {
      Report(FormatW(L"S7UDPCtrl: Test 102 Port of %ls Failed. Controller Passed.\r\n", m_address.c_str()));
    }
    return false;
  }
  if (Stopped()) return false;
  return InitPLCConnection();
}

bool CS7UDPCtrl::InitPLCConnection() {
  s7::SetDebug(kDebugMask);
  int protocol = s7::kProtoIsoTcp;
  int communication = 2;
  if (m_common != nullptr) {
    if (m_common->ReadUnit01OrInsertZero(kProtocolKey) == L"1") protocol = s7::kProtoIsoTcp243;
  }
  Report(protocol == s7::kProtoIsoTcp243 ? L"PLC DaveProto Type: daveProtoISOTCP243\r\n"
                                         : L"PLC DaveProto Type: daveProtoISOTCP Standard\r\n");
  std::wstring type;
  if (m_common != nullptr && m_common->ReadUnit01(kCommunicationKey, type) && type.empty()) {
    Report(L"PLC Communication Type: davePGCommunication\r\n");
  } else {
    if (m_common != nullptr) type = m_common->ReadUnit01OrInsertZero(kCommunicationKey);
    switch (platform::text::WideToInt(type)) {
      case 1: communication = 1; Report(L"PLC Communication Type: daveProgrammerCommunication\r\n"); break;
      case 2: Report(L"PLC Communication Type: daveOPCommunication\r\n"); break;
      case 3: communication = 3; Report(L"PLC Communication Type: daveS7BasicCommunication\r\n"); break;
      default: break;
    }
  }
  platform::console::Write(
      FormatW(L"INFO : Try connect to PLC(%ls, sack=%d, slot=%d)...\n", m_address.c_str(), m_rack, m_slot));

  s7value::CS7PlcLink::ConnectPlan plan;
  plan.address = platform::text::WideToUtf8(m_address);
  plan.rack = m_rack;
  plan.slot = m_slot;
  plan.protocol = protocol;
  plan.communicationType = communication != 1 ? communication : 0;
  plan.attempts = kConnectAttempts;
  plan.pauseMs = kConnectPauseMs;
  plan.timeoutUs = kTimeoutUs;
  plan.openTimeoutMs = kOpenTimeoutMs;
  const auto result = m_link.Connect(plan, [this](int ms) { return Pause(ms); });
  if (result == s7value::CS7PlcLink::ConnectResult::kNoSocket) {
    Report(FormatW(L"ERROR: Couldn't connect to PLC addressing %ls \r\n", m_address.c_str()));
    return false;
  }
  if (result != s7value::CS7PlcLink::ConnectResult::kConnected) {
    Report(FormatW(L"Couldn't Connect to PLC(%ls, slack=%d, slot=%d)\r\n", m_address.c_str(), m_rack, m_slot));
    return false;
  }
  Report(FormatW(L"Connect to PLC Success(%ls, slack=%d, slot=%d)\r\n", m_address.c_str(), m_rack, m_slot));
  return true;
}

bool CS7UDPCtrl::ExitPLCConnection() { return m_link.ExitPLCConnection(); }

void CS7UDPCtrl::GetValueSet(std::vector<std::pair<std::wstring, std::wstring>>& values) {
  for (const DataPointEntry& point : m_points) {
    if (point.failCount < kMissLimit) values.emplace_back(point.name, point.GetValueText());
  }
  if (m_points.empty()) return;
  bool replaced = false;
  const std::wstring name =
      FormatW(L"%ls_%d_%d", ReplaceAllW(m_address, L".", L"_", replaced).c_str(), m_rack, m_slot);
  platform::console::Write(
      FormatW(L"%ls updatetime:%ls\r\n", name.c_str(), SystemTimeToWideText(m_lastUpdate).c_str()));
  const double seconds = std::floor(SecondsBetween(m_lastUpdate, platform::time::LocalNow()) + 0.5);
  values.emplace_back(name, seconds >= kStatusAfterSeconds ? L"1" : L"0");
}

void CS7UDPCtrl::SetRebootPointNameValueCondition(std::vector<std::wstring> names, std::vector<double> values) {
  if (names.empty() || names.size() != values.size()) return;
  Report(FormatW(L"%ls S7UDPCtrl Init rebooot condition: size:%d, first: %ls==%.2f\r\n", m_address.c_str(),
                 static_cast<int>(names.size()), names[0].c_str(), values[0]));
  m_rebootNames = std::move(names);
  m_rebootValues = std::move(values);
}

bool CS7UDPCtrl::PingIsSuccessInLastMinutes(int minutes) {
  std::lock_guard<std::mutex> guard(m_pingLock);
  if (m_lastPingResult != 1) return false;
  const double seconds = std::floor(SecondsBetween(m_lastPingTime, platform::time::LocalNow()) + 0.5);
  return seconds <= minutes * 60.0;
}

void CS7UDPCtrl::PingSetResult(int result) {
  std::lock_guard<std::mutex> guard(m_pingLock);
  m_lastPingResult = result;
  m_lastPingTime = platform::time::LocalNow();
}

void CS7UDPCtrl::RaiseCount(int32_t& count) {
  if (count <= kCountCeiling) ++count;
}

void CS7UDPCtrl::RaiseErrorCount() { SetPLCError(); }

void CS7UDPCtrl::SetPLCError() { m_link.SetPLCError(); }

double CS7UDPCtrl::Scaled(const DataPointEntry& point, double raw) const {
  if (point.param6.empty()) return raw;
  double value = raw;
  ScaleFromDevice(point.param6, value, raw);
  return value;
}

void CS7UDPCtrl::CheckReboot(const DataPointEntry& point, double value) {
  for (std::size_t i = 0; i < m_rebootNames.size(); ++i) {
    if (point.name == m_rebootNames[i] && std::fabs(value - m_rebootValues[i]) <= kRebootMatch) {
      Report(FormatW(L"Exit Program for Point(%ls) Value(%.4f), nResult:%d\r\n", point.name.c_str(), value, 0));
      ::_exit(kRebootExitCode);
    }
  }
}

void CS7UDPCtrl::ReconnectAfterFailure(int code) {
  ExitPLCConnection();
  // Whatever the failure (silence, a closed link, a malformed answer, a job or item error, a
  // connection lost to a cut-off answer), the connect attempts run on the reconnect thread: here,
  // under the link lock, a controller that keeps answering badly would hold up the others for
  // all of them.
  if (m_reconnectHandOff) {
    Report(FormatW(L"INFO: Connect PLC again handed to the reconnect thread (%d=%ls).\r\n", code,
                   ErrorText(code).c_str()));
    m_reconnectHandOff();
    return;
  }
  if (!Pause(kReconnectPauseMs)) return;
  if (InitPLCConnection()) {
    Report(L"INFO: Connect PLC again right now and success.\r\n");
    m_link.SetErrCount(0);
  } else {
    Report(L"INFO: Connect PLC again right now and failed.\r\n");
  }
}

bool CS7UDPCtrl::ReadDataOnce() {
  if (!m_link.Connected()) return false;
  bool result = true;
  int first = 0;
  while (first < static_cast<int>(m_points.size())) {
    const int last = std::min(first + kBatchSize - 1, static_cast<int>(m_points.size()) - 1);
    if (!ReadDataIndex(first, last)) {
      bool cleaned = false;
      if (m_firstRound) cleaned = ReadOneByOneAndRemoveErrPoint(first, last);
      if (!m_firstRound || !cleaned) RaiseErrorCount();
      result = false;
    }
    // Counted in the list as it is now: a clean-up may have shortened it.
    first = last + 1;
    if (first < static_cast<int>(m_points.size()) && !Pause(kBatchPauseMs)) {
      result = false;
      break;
    }
  }
  m_firstRound = false;
  return result;
}

bool CS7UDPCtrl::ReadDataIndex(int first, int last) {
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr || first > last || first < 0 || last >= static_cast<int>(m_points.size())) return false;
  s7::S7ReadRequest request;
  std::vector<std::size_t> items;
  for (int p = first; p <= last; ++p) {
    const auto at = static_cast<std::size_t>(p);
    RaiseCount(m_points[at].failCount);
    if (m_table.AddItem(request, at)) items.push_back(at);
  }
  if (items.empty()) return true;

  s7::S7ResultSet results;
  const int code = connection->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    Report(FormatW(L"ERROR: ReadDataIndex SiemensTCP reading From %ls To %ls\r\n",
                   m_points[static_cast<std::size_t>(first)].name.c_str(),
                   m_points[static_cast<std::size_t>(last)].name.c_str()));
    Report(FormatW(L"ERROR: ReadDataIndex SiemensTCP(%ls) read: %d=%ls\r\n", m_address.c_str(), code,
                   ErrorText(code).c_str()));
    m_link.SetErrCount(kExchangeFailedCount);
    Report(L"INFO: Exit PLC Connection for detect ERROR.\r\n");
    ReconnectAfterFailure(code);
    RaiseErrorCount();
    return false;
  }
  // One result per item of the request, in the order the items were added.
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!m_link.Connected()) {
      results.Free();
      return false;
    }
    DataPointEntry& point = m_points[items[k]];
    const int type = m_table.At(items[k]).type;
    const int itemCode = connection->UseResult(results, static_cast<int>(k));
    if (itemCode != s7::kOk) {
      Report(FormatW(L"ERROR: ReadDataIndex SiemensTCP query %ls\r\n", point.name.c_str()));
      Report(FormatW(L"ERROR: ReadDataIndex SiemensTCP(%ls) query: %d=%ls\r\n", m_address.c_str(), itemCode,
                     ErrorText(itemCode).c_str()));
      RaiseErrorCount();
      results.Free();
      Report(L"INFO: Exit PLC Connection for detect query ERROR.\r\n");
      ReconnectAfterFailure(itemCode);
      return false;
    }
    const double value = Scaled(point, s7value::ReadValue(*connection, type));
    switch (type) {
      case VT_R4:
        CheckReboot(point, value);
        point.SetValueText(FormatW(L"%.4f", value));
        point.failCount = 0;
        break;
      case VT_INT:
        CheckReboot(point, value);
        point.SetDoubleValue(value);
        point.failCount = 0;
        break;
      case VT_BOOL:
        // A scaled bit that is neither 0 nor 1 leaves the point as it was.
        if (std::fabs(value) <= kBoolMatch) {
          point.SetDoubleValue(0);
          point.failCount = 0;
        } else if (std::fabs(value - 1) <= kBoolMatch) {
          point.SetDoubleValue(1);
          point.failCount = 0;
        }
        break;
      default:
        if (s7value::IsServedType(type)) {
          point.SetDoubleValue(value);
          point.failCount = 0;
        }
        break;
    }
    m_lastUpdate = platform::time::LocalNow();
  }
  results.Free();
  return true;
}

bool CS7UDPCtrl::ReadOneByOneAndRemoveErrPoint(int first, int last) {
  if (!m_link.Connected()) return false;
  std::vector<DataPointEntry> kept;
  std::wstring bad;
  for (int p = 0; p < static_cast<int>(m_points.size()); ++p) {
    if (p < first || p > last || ReadOneDataByIndex(p) == 0) {
      kept.push_back(m_points[static_cast<std::size_t>(p)]);
    } else {
      bad += m_points[static_cast<std::size_t>(p)].name + L",";
    }
  }
  Report(FormatW(L"ERROR: PLC(%ls) BadPoint List:%ls\r\n", m_address.c_str(), bad.c_str()));
  SetPointList(kept);
  BuildTables();
  return true;
}

int CS7UDPCtrl::ReadOneDataByIndex(int position) {
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr) return -1;
  platform::console::Write(FormatW(L"ReadOneDataByIndex: (%ls) PointIndex:%d\r\n", m_address.c_str(), position));
  if (position < 0 || position >= static_cast<int>(m_points.size())) return -1;
  const auto at = static_cast<std::size_t>(position);
  DataPointEntry& point = m_points[at];
  s7::S7ReadRequest request;
  // A point of a type that is not read has nothing to ask for: it cannot be read.
  if (!m_table.AddItem(request, at)) return -2;
  s7::S7ResultSet results;
  const int code = connection->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    Report(FormatW(L"ERROR: ReadOneDataByIndex SiemensTCP reading %ls\r\n", point.name.c_str()));
    Report(FormatW(L"ERROR: ReadOneDataByIndex SiemensTCP(%ls) read: %d=%ls\r\n", m_address.c_str(), code,
                   ErrorText(code).c_str()));
    SetPLCError();
    return code;
  }
  const int itemCode = connection->UseResult(results, 0);
  if (itemCode != s7::kOk) {
    Report(FormatW(L"ERROR: ReadOneDataByIndex SiemensTCP query %ls\r\n", point.name.c_str()));
    Report(FormatW(L"ERROR: ReadOneDataByIndex SiemensTCP(%ls) query: %d=%ls\r\n", m_address.c_str(), itemCode,
                   ErrorText(itemCode).c_str()));
    results.Free();
    return itemCode;
  }
  const int type = m_table.At(at).type;
  const double raw = s7value::ReadValue(*connection, type);
  if (type == VT_R4) {
    point.SetValueText(FormatW(L"%.2f", Scaled(point, raw)));
    point.failCount = 0;
  } else if (type == VT_BOOL) {
    // Unscaled here, and only a clean 0 or 1 is taken.
    if (raw == 0 || raw == 1) {
      point.SetDoubleValue(raw);
      point.failCount = 0;
    }
  } else if (s7value::IsServedType(type)) {
    point.SetDoubleValue(Scaled(point, raw));
    point.failCount = 0;
  }
  m_lastUpdate = platform::time::LocalNow();
  results.Free();
  return 0;
}

bool CS7UDPCtrl::SetValue(const std::wstring& name, double value) {
  // A controller that is connecting or lost its connection refuses at once, without its lock.
  if (!m_link.Connected()) return false;
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr) return false;
  const int position = m_table.Find(name);
  if (position < 0 || position >= static_cast<int>(m_points.size())) return false;
  const auto at = static_cast<std::size_t>(position);
  const DataPointEntry& point = m_points[at];
  if (std::fabs(point.value - value) <= kUnchanged) return false;
  Report(FormatW(L"S7UDPCtrl::SetValue: %ls->%.4f\r\n", name.c_str(), value));

  const s7value::S7PointAddress& address = m_table.At(at);
  double device = value;
  if (address.type != VT_BOOL) ScaleToDevice(point.param6, device, value);
  // A point whose address was refused at the start writes nothing and says so.
  if (address.refused) {
    platform::console::Write(L"****Write Command Failed\r\n");
    return false;
  }
  // A type that writes nothing (VT_R8 and the others without a write) goes on to the read-back as
  // if written.
  if (s7value::IsServedType(address.type)) {
    // Only values the point's type can hold are sent: never wrapped, cut or sent as infinity.
    std::vector<uint8_t> data;
    if (!s7value::EncodeValue(address.type, device, data)) {
      Report(s7value::WriteRefusalLine(name, address.type, value, device));
      platform::console::Write(L"****Write Command Failed\r\n");
      return false;
    }
    const int code = s7value::WriteEncoded(*connection, address.type, address.area, address.dbNumber,
                                           address.byteOffset, address.bitNumber, data);
    if (code != s7::kOk) {
      Report(FormatW(L"ERROR: SiemensTCP write operation: %d=%ls\r\n", code, ErrorText(code).c_str()));
      SetPLCError();
      platform::console::Write(L"****Write Command Failed\r\n");
      return false;
    }
  }
  platform::console::Write(L"****Write Command Success, Read Update Start****\r\n");
  if (ReadDataIndex(position, position)) {
    const DataPointEntry& updated = m_points[at];
    if (m_common == nullptr || !m_common->UpdateRealTimeData_InputPoint(updated.name, updated.GetValueText())) {
      platform::console::Write(L"ERROR in update relatime data of writing plc\r\n");
    }
    platform::console::Write(L"****Write Command Success, Read Update End****\r\n");
  }
  return true;
}

bool CS7UDPCtrl::OutPutLogString(const std::wstring& text) {
  return AppendSiemenseCoreLog(SystemTimeToWideText(platform::time::LocalNow()) + L" - " + text);
}

void CS7UDPCtrl::PrintLog(const std::wstring& text, bool toLog) {
  platform::console::Write(text);
  if (toLog) OutPutLogString(text);
}

}  // namespace s7engine
