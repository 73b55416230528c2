/*
 * Reads the points of one Siemens S7 controller over ISO TCP in groups and writes single points
 * back. Init builds the address table from the point list and connects; after that ReadDataOnce
 * fills the points, GetValueSet hands out their texts and SetValue writes one by name. m_points,
 * m_table and m_storedNumbers share one index, so a change to the point list must be followed by
 * BuildPointTables. Group reads, single reads and writes hold the lock of m_link for the whole
 * exchange, and failed requests are reported to the link through SetPLCError.
 */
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
constexpr int kOperatorPanel = 2;
constexpr double kSmallestChange = 1e-10;
constexpr int kLogPauseMs = 10;

std::wstring Widen(const std::string& text) { return platform::text::Utf8ToWide(text); }

// value starts as the device value, so that is what comes back when ScaleFromDevice assigns
// nothing for param6.
double ReadConversion(const DataPointEntry& point, double deviceValue) {
  double value = deviceValue;
  ScaleFromDevice(point.param6, value, deviceValue);
  return value;
}

}  // namespace

// The update time starts at construction, so GetValueSet has a valid time to show before the first
// read.
CS7UDPCtrl::CS7UDPCtrl(std::wstring plcAddress, int rack, int slot)
    : m_plcAddress(std::move(plcAddress)), m_rack(rack), m_slot(slot),
      m_lastUpdate(platform::time::OleDateTime::GetCurrentTime()) {}

CS7UDPCtrl::~CS7UDPCtrl() = default;

// Copies the list but leaves m_table and the stored numbers as they were; Init has to follow
// before points are read, found or written by index.
void CS7UDPCtrl::SetPointList(std::vector<DataPointEntry>& points) { m_points = points; }
void CS7UDPCtrl::SetIndex(int index) { m_index = index; }
// The session is kept as a plain pointer and not deleted here, so it must outlive its use by this
// object. With null, AddLog does nothing.
void CS7UDPCtrl::SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
void CS7UDPCtrl::SetHistoryDbCon(Zaftdatalink::CCommonDBAccess* access) { m_commonAccess = access; }

void CS7UDPCtrl::BuildPointTables() {
  // NaN equals no number, not even itself, so the first StoreNumber for each point cannot take the
  // shortcut for unchanged values.
  m_storedNumbers.assign(m_points.size(), std::numeric_limits<double>::quiet_NaN());
  // Build returns the names of the points it refused; they are only logged here. SetValue later
  // turns such a point away by the refused flag of its address.
  for (const std::wstring& name : m_table.Build(m_points)) {
    PrintAndLog(FormatW(L"ERROR: S7 PLC(%ls) point %ls: address outside the controller's address field, point "
                        L"refused\r\n",
                        m_plcAddress.c_str(), name.c_str()));
  }
}

// The tables come first, so they exist even when the connection fails. The result speaks for the
// connection alone; refused points do not make it false.
bool CS7UDPCtrl::Init() {
  BuildPointTables();
  return InitPLCConnection();
}

// Chooses the protocol, then lets m_link connect by a plan. A missing settings database is no
// failure: the standard protocol is used and the connection is still tried.
bool CS7UDPCtrl::InitPLCConnection() {
  s7::SetDebug(kDebugMask);
  int protocol = s7::kProtoIsoTcp;
  if (m_commonAccess == nullptr) {
    PrintAndLog(FormatW(L"ERROR: S7 PLC(%ls) has no settings database; using daveProtoISOTCP Standard\r\n",
                        m_plcAddress.c_str()));
  } else if (m_commonAccess->ReadUnit01OrInsertZero(kProtocolKey) == L"1") {
    // Only the exact text "1" selects this variant; any other setting keeps the standard protocol.
    protocol = s7::kProtoIsoTcp243;
  }
  platform::console::WriteNarrow(protocol == s7::kProtoIsoTcp243 ? "PLC DaveProto Type: daveProtoISOTCP243"
                                                                 : "PLC DaveProto Type: daveProtoISOTCP Standard");
  platform::console::Write(
      FormatW(L"INFO : Try connect to PLC(%ls, slack=%d, slot=%d)...\n", m_plcAddress.c_str(), m_rack, m_slot));

  s7value::CS7PlcLink::ConnectPlan plan;
  plan.address = platform::text::WideToUtf8(m_plcAddress);
  plan.rack = m_rack;
  plan.slot = m_slot;
  plan.protocol = protocol;
  plan.communicationType = kOperatorPanel;
  plan.attempts = kConnectAttempts;
  plan.timeoutUs = kInterfaceTimeoutUs;
  // The same limit in milliseconds, by whole division: 2,500,000 microseconds would give 2500, and
  // anything below 1000 would give 0.
  plan.openTimeoutMs = static_cast<int>(kInterfaceTimeoutUs / 1000);
  const auto result = m_link.Connect(plan, nullptr);
  if (result == s7value::CS7PlcLink::ConnectResult::kNoSocket) {
    PrintLog(FormatW(L"ERROR: Couldn't connect to PLC addressing %ls \r\n", m_plcAddress.c_str()), true);
    return false;
  }
  // Covers every result other than kConnected that is left after kNoSocket. Both kinds of failure
  // return false and differ only in the message.
  if (result != s7value::CS7PlcLink::ConnectResult::kConnected) {
    platform::console::Write(L"Couldn't connect to PLC\n");
    OutPutLogString(L"Couldn't connect to PLC");
    return false;
  }
  platform::console::Write(L"Success!\r\n");
  OutPutLogString(L"Connect to PLC Success");
  return true;
}

bool CS7UDPCtrl::ExitPLCConnection() { return m_link.ExitPLCConnection(); }

// True whatever the link answers to the disconnect.
bool CS7UDPCtrl::Exit() {
  ExitPLCConnection();
  return true;
}

bool CS7UDPCtrl::GetConnectSuccess() const { return m_link.Connected(); }
// Set once ReadOneByOneAndRemoveErrPoint has gone through the list, also when it removed points on
// the way.
bool CS7UDPCtrl::GetReadOneByOneSuccess() const { return m_oneByOneDone; }
std::wstring CS7UDPCtrl::GetIP() const { return m_plcAddress; }

// A point is left out once its failCount reaches kMissLimit, and returns with its next good read,
// which sets the count to 0. The status point is appended after the others, unless the list is
// empty.
void CS7UDPCtrl::GetValueSet(std::vector<std::pair<std::wstring, std::wstring>>& values) {
  for (const DataPointEntry& point : m_points) {
    if (point.failCount < kMissLimit) values.emplace_back(point.name, point.valueText);
  }
  if (m_points.empty()) return;
  const platform::time::OleDateTime& t = m_lastUpdate;
  // The index keeps the status points of several controllers apart: index 3 gives
  // "time_update_s7udp3". Its time moves only with good reads, so a standing time shows that no
  // values arrive.
  values.emplace_back(FormatW(L"%ls%d", kStatusPointPrefix, m_index),
                      FormatW(L"%4d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(),
                              t.GetMinute(), t.GetSecond()));
}

bool CS7UDPCtrl::GetValue(const std::wstring& name, double& value) {
  const int at = m_table.Find(name);
  if (at < 0 || static_cast<std::size_t>(at) >= m_points.size()) return false;
  value = m_points[static_cast<std::size_t>(at)].value;
  return true;
}

// Stops the count from overflowing during a long outage. The last step is taken at kCountCeiling
// itself, so the count comes to rest at kCountCeiling + 1.
void CS7UDPCtrl::RaiseCount(int32_t& count) {
  if (count <= kCountCeiling) ++count;
}

void CS7UDPCtrl::PrintAndLog(const std::wstring& text) {
  platform::console::Write(text);
  OutPutLogString(text);
}

// Skips the update only when both the number last stored here and the point's present value equal
// the new one; a value changed elsewhere is therefore written again. A NaN from the controller
// never matches and is stored each time.
void CS7UDPCtrl::StoreNumber(std::size_t i, double value) {
  // Most values do not change between reads; their text stays as it is.
  if (i < m_storedNumbers.size() && m_storedNumbers[i] == value && m_points[i].value == value) return;
  m_points[i].SetDoubleValue(value);
  if (i < m_storedNumbers.size()) m_storedNumbers[i] = value;
}

// Reads the list in groups with inclusive bounds. Were kPointsPerGroup 20, 45 points would be read
// as 0 to 19, 20 to 39 and 40 to 44. An empty list gives true when connected.
bool CS7UDPCtrl::ReadDataOnce() {
  if (!m_link.Connected()) return false;
  const int count = static_cast<int>(m_points.size());
  bool all = true;
  for (int start = 0; start < count; start += kPointsPerGroup) {
    // The pause lies outside ReadDataIndex, which holds the link lock, so a waiting SetValue can
    // get in between two groups.
    if (start > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPauseMs));
    const int end = std::min(start + kPointsPerGroup - 1, count - 1);
    // A failed group makes the result false but does not stop the groups after it.
    if (!ReadDataIndex(start, end)) all = false;
  }
  return all;
}

// Reads the points from to to, both included, with one request. False means that the request
// failed or the group was broken off; values stored before the break stay. Single bad items below
// the limit still give true.
bool CS7UDPCtrl::ReadDataIndex(int from, int to) {
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr || from > to) return false;
  if (from < 0 || static_cast<std::size_t>(to) >= m_points.size()) return false;

  s7::S7ReadRequest request;
  // Maps result numbers back to point indexes, because AddItem may leave points out. If point 1 of
  // 0 to 3 is left out, added is {0, 2, 3} and result 1 belongs to point 2.
  std::vector<std::size_t> added;
  for (int i = from; i <= to; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // Counted as missed before anything is asked and set to 0 by a good value. A failed request or
    // a broken-off group thus leaves the points it did not reach one miss higher.
    RaiseCount(m_points[at].failCount);
    if (m_table.AddItem(request, at)) added.push_back(at);
  }
  // A group without a readable point has nothing to ask.
  if (added.empty()) return true;

  const std::wstring& firstName = m_points[static_cast<std::size_t>(from)].name;
  const std::wstring& lastName = m_points[static_cast<std::size_t>(to)].name;
  s7::S7ResultSet results;
  const int code = connection->ExecReadRequest(request, results);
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
    // The link can be marked lost while the answer is being unpacked; the rest of the group is
    // then given up. The results are freed on this path as on the others below.
    if (!m_link.Connected()) {
      results.Free();
      return false;
    }
    DataPointEntry& point = m_points[added[k]];
    const int type = m_table.At(added[k]).type;
    // Must come before ReadValue, which gets no item number and reads the item selected here on
    // the connection.
    const int itemCode = connection->UseResult(results, static_cast<int>(k));
    if (itemCode != s7::kOk) {
      PrintAndLog(FormatW(L"ERROR: SiemensTCP query %ls\r\n", point.name.c_str()));
      PrintAndLog(FormatW(L"ERROR: SiemensTCP(%ls) query: %d=%ls\r\n", m_plcAddress.c_str(), itemCode,
                          Widen(s7::ErrorText(itemCode)).c_str()));
      // Only failures in direct succession count, as a good item sets the counter back. With a
      // limit of 6, five bad items, a good one and five more bad ones would not end the group.
      if (++failuresInRow >= kFailuresEndingGroup) {
        PrintAndLog(FormatW(L"ERROR: SiemensTCP reading From %ls To %ls(daveUseResult faile six time in a row)\r\n",
                            firstName.c_str(), lastName.c_str()));
        SetPLCError();
        results.Free();
        return false;
      }
      // The point keeps its old value and time, and its raised failCount.
      continue;
    }
    failuresInRow = 0;
    const double value = ReadConversion(point, s7value::ReadValue(*connection, type));
    // Floats are stored as text with four decimals, 3.14159 as "3.1416", and do not pass through
    // StoreNumber. ReadOneDataByIndex uses two decimals, "3.14".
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

// Reads one point with a request of its own, so its only item has result number 0. Unlike the
// group read it does not raise failCount; success sets it to 0.
bool CS7UDPCtrl::ReadOneDataByIndex(int index) {
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr || index < 0 || static_cast<std::size_t>(index) >= m_points.size()) return false;
  const auto at = static_cast<std::size_t>(index);
  DataPointEntry& point = m_points[at];
  const int type = m_table.At(at).type;
  s7::S7ReadRequest request;
  // A point of a type that is not read would make an empty request: refused at once.
  if (!m_table.AddItem(request, at)) return false;

  s7::S7ResultSet results;
  const int code = connection->ExecReadRequest(request, results);
  if (code != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP reading %ls\r\n", point.name.c_str()), true);
    PrintLog(FormatW(L"ERROR: SiemensTCP(%ls) read: %d=%ls\r\n", m_plcAddress.c_str(), code,
                     Widen(s7::ErrorText(code)).c_str()),
             true);
    SetPLCError();
    return false;
  }
  const int itemCode = connection->UseResult(results, 0);
  // The request itself went through, so only this point is at fault: the link gets no error,
  // unlike after a failed request.
  if (itemCode != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP query %ls\r\n", point.name.c_str()), true);
    PrintLog(FormatW(L"ERROR: SiemensTCP(%ls) query: %d=%ls\r\n", m_plcAddress.c_str(), itemCode,
                     Widen(s7::ErrorText(itemCode)).c_str()),
             true);
    results.Free();
    return false;
  }
  const double device = s7value::ReadValue(*connection, type);
  if (type == VT_R4) {
    point.SetValueText(FormatW(L"%.2f", ReadConversion(point, device)));
  } else {
    // A bit is stored as read; the other types through the point's conversion.
    StoreNumber(at, type == VT_BOOL ? device : ReadConversion(point, device));
  }
  point.updateTime = platform::time::LocalNow();
  point.failCount = 0;
  m_lastUpdate = platform::time::OleDateTime::GetCurrentTime();
  results.Free();
  return true;
}

// Tries each point alone and removes those for which ReadOneDataByIndex returns false, whatever
// the reason. False only when there is no link at the start.
bool CS7UDPCtrl::ReadOneByOneAndRemoveErrPoint() {
  if (!m_link.Connected()) return false;
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    if (!ReadOneDataByIndex(static_cast<int>(i))) failed.push_back(i);
  }
  // Erased from the back so that the remaining indexes stay right. With {1, 3}, removing 1 first
  // would move the old point 4 to place 3, and the wrong one would go.
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    m_points.erase(m_points.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  // The points behind a removed one have moved up, so the table and the stored numbers must be
  // built anew.
  BuildPointTables();
  m_oneByOneDone = true;
  return true;
}

// Writes one point by name. The point itself is not changed here: its value follows with the next
// read, and until then the same request is written again.
bool CS7UDPCtrl::SetValue(const std::wstring& name, double value) {
  // A controller that is connecting or lost its connection refuses at once, without its lock.
  if (!m_link.Connected()) return false;
  Project::Tools::ScopedLock guard(m_link.Lock());
  s7::S7Connection* connection = m_link.Connection();
  if (connection == nullptr) return false;
  const int found = m_table.Find(name);
  if (found < 0 || static_cast<std::size_t>(found) >= m_points.size()) return false;
  const auto at = static_cast<std::size_t>(found);
  const DataPointEntry& point = m_points[at];
  // Compared before scaling, in the unit of the stored value. A request that changes nothing
  // returns false, so false does not always mean a failed write.
  if (std::fabs(point.value - value) <= kSmallestChange) return false;

  const s7value::S7PointAddress& address = m_table.At(at);
  double device = value;
  // Bits go out as given; other types are converted by param6, the counterpart of ReadConversion.
  if (address.type != VT_BOOL) ScaleToDevice(point.param6, device, value);
  // A refused address writes nothing; a type that writes nothing (VT_R8 and the others without a
  // write) counts as written, and the next read brings the controller's value.
  if (address.refused) return false;
  if (!s7value::IsServedType(address.type)) return true;
  // Only values the point's type can hold are written: never wrapped, cut or sent as infinity.
  std::vector<uint8_t> data;
  if (!s7value::EncodeValue(address.type, device, data)) {
    PrintLog(s7value::WriteRefusalLine(name, address.type, value, device), true);
    return false;
  }
  const int code = s7value::WriteEncoded(*connection, address.type, address.area, address.dbNumber,
                                         address.byteOffset, address.bitNumber, data);
  if (code != s7::kOk) {
    PrintLog(FormatW(L"ERROR: SiemensTCP write operation: %d=%ls\r\n", code, Widen(s7::ErrorText(code)).c_str()),
             true);
    SetPLCError();
    return false;
  }
  return true;
}

// The reads and SetValue call this while they hold the link lock, so m_link has to accept the call
// from the thread that holds it.
void CS7UDPCtrl::SetPLCError() { m_link.SetPLCError(); }
void CS7UDPCtrl::ClrPLCError() { m_link.SetErrCount(0); }
int CS7UDPCtrl::GetErrCount() const { return m_link.GetErrCount(); }

// Writes to the log database, not to the log file, and holds up the caller for kLogPauseMs after
// each line.
void CS7UDPCtrl::AddLog(const std::wstring& text) {
  if (m_logSession == nullptr) return;
  m_logSession->WriteCoreErrLog(text);
  std::this_thread::sleep_for(std::chrono::milliseconds(kLogPauseMs));
}

// Appends to one file per local day in the log folder beside the module. The file name carries no
// controller address, so all instances of the program share it. False when the folder cannot be
// created, and the line is then dropped; the outcome of the append is not looked at.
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
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), platform::text::ToCrLf(line));
  return true;
}

void CS7UDPCtrl::PrintLog(const std::wstring& text, bool toFile) {
  platform::console::Write(text);
  if (toFile) OutPutLogString(text);
}

// Hands the order text out once: it is cleared here, so the next call returns an empty string
// until a new text is set.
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

// This and the three parsers below keep no state and pass straight on to s7address, where changes
// to the address syntax belong. The type is returned; the position comes back through the
// references.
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
