#include "dataengine/fieldbus/s7/s7_udp_ctrl.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/db/common_db_access.h"
#include "common/db/log_db_access.h"
#include "common/s7/s7_address.h"
#include "common/tools/path_functions.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/s7/s7_client.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace s7 = platform::s7;
using platform::text::FormatW;

namespace {

constexpr wchar_t kProtocolKey[] = L"dave_proto_iso_tcp243";
constexpr wchar_t kStatusPointPrefix[] = L"time_update_s7udp";
constexpr char kInterfaceName[] = "IF1";
constexpr int kLocalMpi = 0;
constexpr int kSpeedCode = 2;
constexpr int kOperatorPanel = 2;
constexpr double kSmallestChange = 1e-10;
constexpr int kLogPauseMs = 10;
constexpr int kWriteBufferBytes = 256;
constexpr int kBitsPerByte = 8;

// Bytes read and written per value type; 0 for a bit and for types that are not served.
int BytesOf(int type) {
  switch (type) {
    case VT_R4:
    case VT_UI4:
    case VT_I4:
      return 4;
    case VT_INT:
    case VT_UINT:
    case VT_UI2:
      return 2;
    case VT_UI1:
    case VT_I1:
      return 1;
    default:
      return 0;
  }
}

bool IsServedType(int type) { return type == VT_BOOL || BytesOf(type) > 0; }

// The driver's own log file: CR LF line ends, as the text file it always was.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 4);
  wchar_t previous = 0;
  for (const wchar_t c : text) {
    if (c == L'\n' && previous != L'\r') out += L'\r';
    out += c;
    previous = c;
  }
  return out;
}

std::wstring Widen(const std::string& text) { return platform::text::Utf8ToWide(text); }

double ReadConversion(const DataPointEntry& point, double deviceValue) {
  double value = deviceValue;
  ScaleFromDevice(point.param6, value, deviceValue);
  return value;
}

}  // namespace

CS7UDPCtrl::CS7UDPCtrl(std::wstring plcAddress, int rack, int slot)
    : m_plcAddress(std::move(plcAddress)), m_rack(rack), m_slot(slot),
      m_lastUpdate(platform::time::OleDateTime::GetCurrentTime()) {}

CS7UDPCtrl::~CS7UDPCtrl() = default;

void CS7UDPCtrl::SetPointList(std::vector<DataPointEntry>& points) { m_points = points; }
void CS7UDPCtrl::SetIndex(int index) { m_index = index; }
void CS7UDPCtrl::SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
void CS7UDPCtrl::SetHistoryDbCon(Zaftdatalink::CCommonDBAccess* access) { m_commonAccess = access; }

void CS7UDPCtrl::BuildPointTables() {
  m_types.clear();
  m_dbNumbers.clear();
  m_byteOffsets.clear();
  m_bitNumbers.clear();
  m_areas.clear();
  m_nameIndex.clear();
  m_storedNumbers.assign(m_points.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    // Each point starts from fresh values: a form that leaves an output unset must not take the
    // previous point's byte or bit.
    int dbNumber = 0, byteOffset = 0, bitNumber = 0, area = s7address::kAreaDB;
    const VARENUM type = s7address::GetPointDBPos(m_points[i].param1, dbNumber, byteOffset, bitNumber, area,
                                                  static_cast<VARENUM>(m_points[i].GetS7ValueType()));
    m_types.push_back(type);
    m_dbNumbers.push_back(dbNumber);
    m_byteOffsets.push_back(byteOffset);
    m_bitNumbers.push_back(bitNumber);
    m_areas.push_back(area);
    m_nameIndex[m_points[i].name] = static_cast<int>(i);
  }
}

bool CS7UDPCtrl::Init() {
  BuildPointTables();
  return InitPLCConnection();
}

void CS7UDPCtrl::DropConnectionObjects() {
  m_connection.reset();
  m_interface.reset();
  s7::CloseSocket(m_socket);
  m_socket = -1;
}

bool CS7UDPCtrl::InitPLCConnection() {
  s7::SetDebug(kDebugMask);
  int protocol = s7::kProtoIsoTcp;
  if (m_commonAccess == nullptr) {
    PrintAndLog(FormatW(L"ERROR: S7 PLC(%ls) has no settings database; using daveProtoISOTCP Standard\r\n",
                        m_plcAddress.c_str()));
  } else if (m_commonAccess->ReadUnit01OrInsertZero(kProtocolKey) == L"1") {
    protocol = s7::kProtoIsoTcp243;
  }
  platform::console::WriteNarrow(protocol == s7::kProtoIsoTcp243 ? "PLC DaveProto Type: daveProtoISOTCP243"
                                                                 : "PLC DaveProto Type: daveProtoISOTCP Standard");
  platform::console::Write(
      FormatW(L"INFO : Try connect to PLC(%ls, slack=%d, slot=%d)...\n", m_plcAddress.c_str(), m_rack, m_slot));

  // A connection still held from an earlier call is given up, not leaked.
  DropConnectionObjects();
  m_connected = false;
  m_socket = s7::OpenSocket(s7::kIsoTcpPort, platform::text::WideToUtf8(m_plcAddress),
                            static_cast<int>(kInterfaceTimeoutUs / 1000));
  if (m_socket < 0) {
    PrintLog(FormatW(L"ERROR: Couldn't connect to PLC addressing %ls \r\n", m_plcAddress.c_str()), true);
    return false;
  }
  m_interface = std::make_unique<s7::S7Interface>(m_socket, kInterfaceName, kLocalMpi, protocol, kSpeedCode);
  m_interface->SetTimeoutUs(kInterfaceTimeoutUs);
  m_connection = std::make_unique<s7::S7Connection>(*m_interface, m_rack, m_rack, m_slot);
  m_connection->SetCommunicationType(kOperatorPanel);

  bool connected = false;
  for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
    connected = m_connection->ConnectPlc() == s7::kOk;
    if (!connected) m_connection->DisconnectPlc();
  }
  if (!connected) {
    m_interface->DisconnectAdapter();
    m_connection.reset();
    m_connected = false;
    platform::console::Write(L"Couldn't connect to PLC\n");
    OutPutLogString(L"Couldn't connect to PLC");
    return false;
  }
  m_interface->SetTimeoutUs(kInterfaceTimeoutUs);
  platform::console::Write(L"Success!\r\n");
  OutPutLogString(L"Connect to PLC Success");
  m_connected = true;
  return true;
}

bool CS7UDPCtrl::ExitPLCConnection() {
  Project::Tools::ScopedLock guard(m_plcLock);
  m_connected = false;
  s7::CloseSocket(m_socket);
  m_socket = -1;
  if (m_connection) m_connection->DisconnectPlc();
  if (m_interface) m_interface->DisconnectAdapter();
  m_connection.reset();
  m_interface.reset();
  return true;
}

bool CS7UDPCtrl::Exit() {
  ExitPLCConnection();
  return true;
}

bool CS7UDPCtrl::GetConnectSuccess() const { return m_connected; }
bool CS7UDPCtrl::GetReadOneByOneSuccess() const { return m_oneByOneDone; }
std::wstring CS7UDPCtrl::GetIP() const { return m_plcAddress; }

void CS7UDPCtrl::GetValueSet(std::vector<std::pair<std::wstring, std::wstring>>& values) {
  for (const DataPointEntry& point : m_points) {
    if (point.failCount < kMissLimit) values.emplace_back(point.name, point.valueText);
  }
  if (m_points.empty()) return;
  const platform::time::OleDateTime& t = m_lastUpdate;
  values.emplace_back(FormatW(L"%ls%d", kStatusPointPrefix, m_index),
                      FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(),
                              t.GetMinute(), t.GetSecond()));
}

bool CS7UDPCtrl::GetValue(const std::wstring& name, double& value) {
  const auto it = m_nameIndex.find(name);
  if (it == m_nameIndex.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= m_points.size()) {
    return false;
  }
  value = m_points[static_cast<std::size_t>(it->second)].value;
  return true;
}

void CS7UDPCtrl::RaiseCount(int32_t& count) {
  if (count <= kCountCeiling) ++count;
}

bool CS7UDPCtrl::AddPointVariable(s7::S7ReadRequest& request, std::size_t i) const {
  const int type = m_types[i];
  if (type == VT_BOOL) {
    request.AddBitVar(m_areas[i], m_dbNumbers[i], m_byteOffsets[i] * kBitsPerByte + m_bitNumbers[i]);
    return true;
  }
  const int bytes = BytesOf(type);
  if (bytes == 0) return false;
  request.AddVar(m_areas[i], m_dbNumbers[i], m_byteOffsets[i], bytes);
  return true;
}

void CS7UDPCtrl::PrintAndLog(const std::wstring& text) {
  platform::console::Write(text);
  OutPutLogString(text);
}

void CS7UDPCtrl::StoreNumber(std::size_t i, double value) {
  // Most values do not change between reads; their text stays as it is.
  if (i < m_storedNumbers.size() && m_storedNumbers[i] == value && m_points[i].value == value) return;
  m_points[i].SetDoubleValue(value);
  if (i < m_storedNumbers.size()) m_storedNumbers[i] = value;
}

bool CS7UDPCtrl::ReadDataOnce() {
  if (!m_connected || !m_connection) return false;
  const int count = static_cast<int>(m_points.size());
  bool all = true;
  for (int start = 0; start < count; start += kPointsPerGroup) {
    if (start > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPauseMs));
    const int end = std::min(start + kPointsPerGroup - 1, count - 1);
    if (!ReadDataIndex(start, end)) all = false;
  }
  return all;
}

bool CS7UDPCtrl::ReadDataIndex(int from, int to) {
  Project::Tools::ScopedLock guard(m_plcLock);
  if (!m_connected || !m_connection || from > to) return false;
  if (from < 0 || static_cast<std::size_t>(to) >= m_points.size()) return false;

  s7::S7ReadRequest request;
  std::vector<std::size_t> added;
  for (int i = from; i <= to; ++i) {
    const auto at = static_cast<std::size_t>(i);
    RaiseCount(m_points[at].failCount);
    if (AddPointVariable(request, at)) added.push_back(at);
  }
  if (!m_connected) return false;
  // A group without a readable point has nothing to ask.
  if (added.empty()) return true;

  const std::wstring& firstName = m_points[static_cast<std::size_t>(from)].name;
  const std::wstring& lastName = m_points[static_cast<std::size_t>(to)].name;
  s7::S7ResultSet results;
  const int code = m_connection->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    PrintAndLog(FormatW(L"ERROR: SiemensTCP reading From %ls To %ls\r\n", firstName.c_str(), lastName.c_str()));
    PrintAndLog(FormatW(L"ERROR: SiemensTCP(%ls) read: %d=%ls\r\n", m_plcAddress.c_str(), code,
                        Widen(s7::ErrorText(code)).c_str()));
    SetPLCError();
    return false;
  }

  // Every value of the answer carries the time the answer came.
  const SystemTime answerTime = platform::time::LocalNow();
  const platform::time::OleDateTime answerDate(answerTime);
  int failuresInRow = 0;
  for (std::size_t k = 0; k < added.size(); ++k) {
    if (!m_connected) {
      results.Free();
      return false;
    }
    DataPointEntry& point = m_points[added[k]];
    const int type = m_types[added[k]];
    const int itemCode = m_connection->UseResult(results, static_cast<int>(k));
    if (itemCode != s7::kOk) {
      PrintAndLog(FormatW(L"ERROR: SiemensTCP query %ls\r\n", point.name.c_str()));
      PrintAndLog(FormatW(L"ERROR: SiemensTCP(%ls) query: %d=%ls\r\n", m_plcAddress.c_str(), itemCode,
                          Widen(s7::ErrorText(itemCode)).c_str()));
      if (++failuresInRow >= kFailuresEndingGroup) {
        PrintAndLog(FormatW(L"ERROR: SiemensTCP reading From %ls To %ls(daveUseResult faile six time in a row)\r\n",
                            firstName.c_str(), lastName.c_str()));
        SetPLCError();
        results.Free();
        return false;
      }
      continue;
    }
    failuresInRow = 0;
    double device = 0.0;
    switch (type) {
      case VT_R4: device = m_connection->GetFloat(); break;
      case VT_INT: device = m_connection->GetS16(); break;
      case VT_UINT:
      case VT_UI2: device = m_connection->GetU16(); break;
      case VT_UI1:
      case VT_BOOL: device = m_connection->GetU8(); break;
      case VT_UI4: device = static_cast<double>(m_connection->GetU32()); break;
      case VT_I1: device = m_connection->GetS8(); break;
      case VT_I4: device = m_connection->GetS32(); break;
      default: break;
    }
    const double value = ReadConversion(point, device);
    if (type == VT_R4) {
      point.SetValueText(FormatW(L"%.4f", value));
    } else {
      StoreNumber(added[k], value);
    }
    point.updateTime = answerTime;
    point.failCount = 0;
    m_lastUpdate = answerDate;
  }
  results.Free();
  return true;
}

bool CS7UDPCtrl::ReadOneDataByIndex(int index) {
  Project::Tools::ScopedLock guard(m_plcLock);
  if (!m_connected || !m_connection || index < 0 || static_cast<std::size_t>(index) >= m_points.size()) {
    return false;
  }
  const auto at = static_cast<std::size_t>(index);
  DataPointEntry& point = m_points[at];
  const int type = m_types[at];
  s7::S7ReadRequest request;
  // A point of a type that is not read would make an empty request: refused at once.
  if (!AddPointVariable(request, at)) return false;

  s7::S7ResultSet results;
  const int code = m_connection->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP reading %ls\r\n", point.name.c_str()), true);
    PrintLog(FormatW(L"ERROR: SiemensTCP(%ls) read: %d=%ls\r\n", m_plcAddress.c_str(), code,
                     Widen(s7::ErrorText(code)).c_str()),
             true);
    SetPLCError();
    return false;
  }
  const int itemCode = m_connection->UseResult(results, 0);
  if (itemCode != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP query %ls\r\n", point.name.c_str()), true);
    PrintLog(FormatW(L"ERROR: SiemensTCP(%ls) query: %d=%ls\r\n", m_plcAddress.c_str(), itemCode,
                     Widen(s7::ErrorText(itemCode)).c_str()),
             true);
    results.Free();
    return false;
  }
  switch (type) {
    case VT_R4:
      point.SetValueText(FormatW(L"%.2f", ReadConversion(point, m_connection->GetFloat())));
      break;
    case VT_INT: StoreNumber(at, ReadConversion(point, m_connection->GetS16())); break;
    case VT_UINT:
    case VT_UI2: StoreNumber(at, ReadConversion(point, m_connection->GetU16())); break;
    case VT_UI1: StoreNumber(at, ReadConversion(point, m_connection->GetU8())); break;
    case VT_UI4: StoreNumber(at, ReadConversion(point, static_cast<double>(m_connection->GetU32()))); break;
    case VT_I1: StoreNumber(at, ReadConversion(point, m_connection->GetS8())); break;
    case VT_I4: StoreNumber(at, ReadConversion(point, m_connection->GetS32())); break;
    case VT_BOOL: StoreNumber(at, m_connection->GetU8()); break;
    default: break;
  }
  point.updateTime = platform::time::LocalNow();
  point.failCount = 0;
  m_lastUpdate = platform::time::OleDateTime::GetCurrentTime();
  results.Free();
  return true;
}

bool CS7UDPCtrl::ReadOneByOneAndRemoveErrPoint() {
  if (!m_connected || !m_connection) return false;
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    if (!ReadOneDataByIndex(static_cast<int>(i))) failed.push_back(i);
  }
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    m_points.erase(m_points.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  BuildPointTables();
  m_oneByOneDone = true;
  return true;
}

bool CS7UDPCtrl::SetValue(const std::wstring& name, double value) {
  Project::Tools::ScopedLock guard(m_plcLock);
  if (!m_connected || !m_connection) return false;
  const auto it = m_nameIndex.find(name);
  if (it == m_nameIndex.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= m_points.size()) {
    return false;
  }
  const auto at = static_cast<std::size_t>(it->second);
  const DataPointEntry& point = m_points[at];
  if (std::fabs(point.value - value) <= kSmallestChange) return false;

  const int type = m_types[at];
  if (!IsServedType(type)) return false;
  double device = value;
  if (type != VT_BOOL) ScaleToDevice(point.param6, device, value);
  // Only numbers that the controller's 32-bit values can hold are written.
  if (!std::isfinite(device)) return false;
  if (type == VT_R4) {
    if (std::fabs(device) > std::numeric_limits<float>::max()) return false;
  } else {
    device = std::trunc(device);
    if (device < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        device > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
      return false;
    }
  }
  const auto integer = static_cast<uint32_t>(static_cast<int64_t>(device));

  uint8_t buffer[kWriteBufferBytes] = {};
  int code = s7::kOk;
  const int area = m_areas[at], db = m_dbNumbers[at], start = m_byteOffsets[at];
  switch (type) {
    case VT_R4:
      s7::PutFloat(buffer, static_cast<float>(device));
      code = m_connection->WriteBytes(area, db, start, 4, buffer);
      break;
    case VT_INT:
    case VT_UINT:
    case VT_UI2:
      s7::Put16(buffer, integer & 0xFFFF);
      code = m_connection->WriteBytes(area, db, start, 2, buffer);
      break;
    case VT_UI1:
    case VT_I1:
      s7::Put8(buffer, integer & 0xFF);
      code = m_connection->WriteBytes(area, db, start, 1, buffer);
      break;
    case VT_UI4:
    case VT_I4:
      s7::Put32(buffer, integer);
      code = m_connection->WriteBytes(area, db, start, 4, buffer);
      break;
    case VT_BOOL:
      buffer[0] = integer != 0 ? 1 : 0;
      code = m_connection->WriteBits(area, db, start * kBitsPerByte + m_bitNumbers[at], 1, buffer);
      break;
    default:
      return false;
  }
  if (code != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP write operation: %d=%ls\r\n", code, Widen(s7::ErrorText(code)).c_str()),
             true);
    SetPLCError();
    return false;
  }
  return true;
}

void CS7UDPCtrl::SetPLCError() {
  int current = m_plcErrorCount.load();
  while (current <= kCountCeiling && !m_plcErrorCount.compare_exchange_weak(current, current + 1)) {
  }
}

void CS7UDPCtrl::ClrPLCError() { m_plcErrorCount = 0; }
int CS7UDPCtrl::GetErrCount() const { return m_plcErrorCount.load(); }

void CS7UDPCtrl::AddLog(const std::wstring& text) {
  if (m_logSession == nullptr) return;
  m_logSession->WriteCoreErrLog(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(kLogPauseMs));
}

bool CS7UDPCtrl::OutPutLogString(std::wstring text) {
  const SystemTime now = platform::time::LocalNow();
  const std::wstring line = FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour,
                                    now.wMinute, now.wSecond) +
                            L" - " + text + L"\n";
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return false;
  const std::wstring path =
      FormatW(L"%ls/s7udpctrl_%d_%02d_%02d.log", folder.c_str(), now.wYear, now.wMonth, now.wDay);
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), WithCrLf(line));
  return true;
}

void CS7UDPCtrl::PrintLog(const std::wstring& text, bool toFile) {
  platform::console::Write(text);
  if (toFile) OutPutLogString(text);
}

std::string CS7UDPCtrl::GetExecuteOrderLog() {
  if (m_orderText.empty()) return std::string();
  std::string line = platform::text::Format("%04d-%02d-%02d %02d:%02d:%02d", m_orderTime.wYear, m_orderTime.wMonth,
                                            m_orderTime.wDay, m_orderTime.wHour, m_orderTime.wMinute,
                                            m_orderTime.wSecond);
  line += "(S7UDPCtrl-" + platform::text::WideToUtf8(m_plcAddress) + ")::" + m_orderText;
  m_orderText.clear();
  return line;
}

bool CS7UDPCtrl::UpdateSimensTime() { return true; }
void CS7UDPCtrl::EnableLog(int) {}
void CS7UDPCtrl::InitDataEntryValue(const std::wstring&, double) {}
DataPointEntry* CS7UDPCtrl::FindEntry(int, int) { return nullptr; }

VARENUM CS7UDPCtrl::GetPointDBPos(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                                  VARENUM defaultType) {
  return s7address::GetPointDBPos(std::move(address), dbNumber, byteOffset, bitNumber, area, defaultType);
}

VARENUM CS7UDPCtrl::GetPointDBPos_200(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber,
                                      int& area, VARENUM defaultType) {
  return s7address::GetPointDBPos_200(std::move(address), dbNumber, byteOffset, bitNumber, area, defaultType);
}

VARENUM CS7UDPCtrl::GetPointPos_200(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType) {
  return s7address::GetPointPos_200(std::move(address), byteOffset, bitNumber, defaultType);
}

VARENUM CS7UDPCtrl::GetPointPos_200_(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType) {
  return s7address::GetPointPos_200_(std::move(address), byteOffset, bitNumber, defaultType);
}
