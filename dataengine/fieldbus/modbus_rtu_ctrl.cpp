/*
 * Runs a Modbus RTU master on one serial port: one thread polls the configured points, a second
 * reopens the port after minutes without a good frame. A request is noted in m_pending, sent, and
 * awaited in WaitForReply; received bytes enter through OnCommunication, which cuts out frames,
 * checks the CRC, stores the words in m_entries and signals the waiter. GetValueSet decodes those
 * words into point values, and SetValue fits writes between the reads. Locks nest as
 * m_exchangeLock, m_sendLock, m_pointLock, the first held for a whole request and reply.
 * SetPointList has to come before Init, which refuses an empty list.
 */
#include "dataengine/fieldbus/modbus_rtu_ctrl.h"

#include <algorithm>
#include <clocale>
#include <mutex>

#include "common/db/log_db_access.h"
#include "common/log/debug_log.h"
#include "common/tools/text_functions.h"
#include "dataengine/fieldbus/modbus_data_types.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

// Codes handed to CDebugLog: the group and write codes go out with the point concerned, the
// timeout and unanswered codes stand for the line as a whole.
constexpr int kErrGroupInvalid = 35411;
constexpr int kErrTimeout = 35413;
constexpr int kErrUnanswered = 35414;
constexpr int kErrWriteFailed = 35418;
// Longest single wait inside WaitForReply, so a stop is noticed within about this time even when
// no reply comes.
constexpr int64_t kSliceMs = 100;
constexpr int64_t kMinuteMs = 60000;

// Functions 1 to 6 map to 35401 to 35406, and 16 takes the next number, 35407, instead of 35416.
int ExceptionErrorCode(int function) { return function == 16 ? 35407 : 35400 + function; }

// Length of the frame that starts with station and function, once the byte count (third byte)
// is known; 0 for a function whose replies this master cannot frame.
std::size_t ReplyLength(const std::vector<unsigned char>& bytes) {
  // Needs at least two bytes, which the loop in OnCommunication checks before the call.
  const int function = bytes[1];
  // An exception reply has a fixed size: station, function with the top bit set, exception code
  // and two CRC bytes.
  if (function & 0x80) return 5;
  switch (function) {
    case 1: case 2: case 3: case 4: case 23:
      // Without the third byte the length is unknown; SIZE_MAX makes the caller wait for more
      // bytes. Otherwise 5 covers station, function, byte count and CRC: ten registers give a byte
      // count of 20 and a frame of 25.
      return bytes.size() < 3 ? SIZE_MAX : 5u + bytes[2];
    case 5: case 6: case 15: case 16:
      return 8;
    default:
      return 0;
  }
}

int64_t EpochMs(const SystemTime& time) { return platform::time::ToEpochMs(time); }

}  // namespace

// m_lastFlush copies m_heartBeat, and members are initialised in order of declaration, so
// m_heartBeat has to stay declared first. The reconnect time also starts here: a port that fails
// to open in Init is tried again once the silent minutes since construction have passed.
CModbusRTUCtrl::CModbusRTUCtrl() : m_heartBeat(platform::time::LocalNow()), m_lastFlush(m_heartBeat) {
  m_reconnectBaseMs = EpochMs(m_heartBeat);
}

// The threads use the members of this object, so they are stopped and joined before anything is
// torn down. After an earlier Exit the joins find nothing to do.
CModbusRTUCtrl::~CModbusRTUCtrl() {
  m_stop.store(true);
  m_stopEvent.Set();
  JoinThreads();
  platform::console::Write(platform::text::FormatW(L"DEBUG: Modbus Closing Port(Com:%d,Code:%d)...\r\n", m_comPort, 2));
  ClosePort();
}

// Zero or less restores the normal behaviour: a reconnect check every 30000 ms, and the poll
// interval taken from m_pollIntervalS.
void CModbusRTUCtrl::SetPeriodsForTesting(int reconnectCheckMs, int pollIntervalMs) {
  m_reconnectCheckMs = reconnectCheckMs > 0 ? reconnectCheckMs : 30000;
  m_pollIntervalMsForTesting = pollIntervalMs > 0 ? pollIntervalMs : 0;
}

// Replaces the points alone; the entries, groups and index still describe the old list until
// BuildReadGroups runs.
void CModbusRTUCtrl::SetPointList(const std::vector<DataPointEntry>& points) {
  Project::Tools::ScopedLock guard(m_pointLock);
  m_points = points;
  // The last decodes belong to the old list; the next BuildReadGroups makes new ones.
  m_lastDecodes.clear();
}

// Derives all lookup data from m_points in one go under the lock. Pointers from FindPoint and
// references into m_groups do not outlive a rebuild.
void CModbusRTUCtrl::BuildReadGroups() {
  Project::Tools::ScopedLock guard(m_pointLock);
  ::BuildModbusReadGroups(m_points, m_spanLimit, m_entries, m_groups);
  m_entryIndex.clear();
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const DataPointEntry& entry = m_entries[i];
    // The key uses the read form of the function, as FindPoint does. emplace keeps the first entry
    // if two share station, address and function.
    m_entryIndex.emplace(
        std::make_tuple(ModbusStation(entry), ModbusAddress(entry), ModbusReadFunction(ModbusConfiguredFunction(entry))),
        i);
  }
  // One decode memory per point; GetValueByDataTypeAndRange takes equal sizes of m_lastDecodes and
  // m_points as the sign that this memory fits the list.
  m_lastDecodes.assign(m_points.size(), ModbusLastDecode());
  m_lastWordOffsets.resize(m_points.size());
  std::size_t words = 0;
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    // Each point gets its own stretch of m_lastWords: register counts of 1, 2 and 1 give the
    // offsets 0, 1 and 3 and four words in total.
    m_lastWordOffsets[i] = words;
    words += static_cast<std::size_t>(ModbusRegisterCount(m_points[i]));
  }
  m_lastWords.assign(words, 0);
  m_groupsBuilt = true;
}

// Returns a copy made under the lock, so the caller can walk it while replies and rounds change
// the marks of the groups.
std::vector<ModbusReadGroup> CModbusRTUCtrl::GetReadGroups() {
  Project::Tools::ScopedLock guard(m_pointLock);
  return m_groups;
}

std::vector<DataPointEntry> CModbusRTUCtrl::GetRegisterEntries() {
  Project::Tools::ScopedLock guard(m_pointLock);
  return m_entries;
}

SystemTime CModbusRTUCtrl::GetHeartBeatTime() {
  Project::Tools::ScopedLock guard(m_pointLock);
  return m_heartBeat;
}

std::size_t CModbusRTUCtrl::GetMessageCount() {
  Project::Tools::ScopedLock guard(m_messageLock);
  return m_messages.size();
}

// The caller holds m_pointLock for as long as it uses the pointer, which leads into m_entries. The
// function is reduced to its read form, so a write function can find the entry filled by reads.
// Returns null for an address that no point uses.
DataPointEntry* CModbusRTUCtrl::FindPoint(int station, int address, int function) {
  const auto found = m_entryIndex.find(std::make_tuple(station, address, ModbusReadFunction(function)));
  return found == m_entryIndex.end() ? nullptr : &m_entries[found->second];
}

// ---- life cycle

bool CModbusRTUCtrl::Init() {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    if (m_points.empty()) return false;
  }
  // The groups exist before any thread reads them; they are not rebuilt while the master runs.
  BuildReadGroups();
  // Clears what Exit left behind, so the master can be started again. Exit has to run before a
  // second Init: assigning to a std::thread that is still joinable terminates the program.
  m_stop.store(false);
  m_stopEvent.Reset();
  bool connected = false;
  // OpenPort reports success as 1. A negative port number is passed on as 0 because the parameter
  // is unsigned.
  if (OpenPort(static_cast<unsigned int>(std::max(0, m_comPort)), m_comBaudRate, m_comParity) == 1) {
    connected = StartMonitorThread();
  }
  // Both threads start even when the port did not open: read rounds return at once while
  // m_connected is false, and the reconnect thread keeps trying. A false result therefore still
  // leaves threads running that Exit has to end.
  m_connected.store(connected);
  m_readThread = std::thread([this] { ReadThread(); });
  m_reconnectThread = std::thread([this] { ReconnectThread(); });
  return connected;
}

bool CModbusRTUCtrl::Exit() {
  // The flag is set before the event, so a thread woken by the event already sees the stop.
  m_stop.store(true);
  m_stopEvent.Set();
  JoinThreads();
  platform::console::Write(platform::text::FormatW(L"DEBUG: Modbus Closing Port(Com:%d,Code:%d)...\r\n", m_comPort, 3));
  // The monitor thread ends before the port is closed.
  ClosePort();
  m_connected.store(false);
  return true;
}

void CModbusRTUCtrl::JoinThreads() {
  if (m_readThread.joinable()) m_readThread.join();
  if (m_reconnectThread.joinable()) m_reconnectThread.join();
}

// Sleeps for ms and tells whether the caller may go on; false means the master is stopping. A time
// of zero or less does not sleep but still reports a stop.
bool CModbusRTUCtrl::Pause(int64_t ms) {
  if (ms <= 0) return !m_stop.load();
  return !m_stopEvent.Wait(ms) && !m_stop.load();
}

// Call it with m_exchangeLock held but not m_pointLock, which OnCommunication needs in order to
// store the reply and signal it. True means the request was answered, be it by data, an
// acknowledgement or an exception; false means timeout or stop.
bool CModbusRTUCtrl::WaitForReply(int ms) {
  const int64_t deadline = platform::time::SystemClock().MonotonicMs() + ms;
  for (;;) {
    // The monotonic clock keeps the deadline right when the system time is changed. A timeout of
    // 250 ms is waited in steps of about 100, 100 and 50 ms.
    const int64_t left = deadline - platform::time::SystemClock().MonotonicMs();
    if (m_stop.load() || left <= 0) break;
    if (m_replyEvent.Wait(std::min(left, kSliceMs))) return !m_stop.load();
  }
  // The request is given up: an answer that comes later is no answer to the next one.
  Project::Tools::ScopedLock guard(m_pointLock);
  m_pending.active = false;
  return false;
}

// ---- requests

void CModbusRTUCtrl::DebugFrame(const char* direction, int startAddress, const unsigned char* data,
                                std::size_t count) {
  if (m_debugLevel.load() <= 0) return;
  // Selected by the modbus debug switch: printed at any console level but error.
  platform::console::WriteNarrow(platform::console::Level::kWarning,
                                 platform::text::Format("DEBUG: Modbus(COM:%d Start:%d) %s[%s]\r\n", m_comPort,
                                                        startAddress, direction,
                                                        FormatModbusFrameText(data, count).c_str()));
}

// Nothing is reported when the port is closed; the caller then finds out by its timeout in
// WaitForReply.
void CModbusRTUCtrl::SendPackage(const unsigned char* frame, std::size_t length, const PendingRequest& request) {
  if (!IsOpen()) return;
  DebugFrame("Send", request.first, frame, length);
  // Held until the bytes are handed over, so Reconnect cannot close and reopen the port in the
  // middle of a request.
  Project::Tools::ScopedLock send(m_sendLock);
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // Kept for the debug output of received bytes; a write leaves the address of the last read in
    // place.
    if (!request.write) m_startAddress = request.first;
    // The request is noted before its bytes go out, as a fast reply would otherwise find nothing
    // to match and be dropped.
    m_pending = request;
    m_pending.active = true;
    m_replyException = false;
    // What is left of an earlier reply must not be completed by the bytes of the next one.
    m_reply.clear();
  }
  // Removes a signal left by an earlier reply. It has to happen before the bytes are placed: a
  // reset afterwards could wipe out the signal of a quick answer and turn it into a timeout.
  m_replyEvent.Reset();
  PlaceRequest(frame, length);
}

// Returns true once the request was handed to SendPackage, which says nothing about an answer. The
// caller holds m_exchangeLock, which also guards the shared buffer in m_frames.
bool CModbusRTUCtrl::SendReadCmd(int station, int firstAddress, int lastAddress, int function) {
  int length = 0;
  const unsigned char* frame =
      m_frames.BuildReadFrame(station, firstAddress, lastAddress, ModbusReadFunction(function), length);
  // Copied: the frame buffer is rebuilt by the next request.
  const std::vector<unsigned char> copy(frame, frame + length);
  PendingRequest request;
  request.station = station;
  request.function = ModbusReadFunction(function);
  request.first = firstAddress;
  // Both ends count: addresses 10 to 19 are 10 items. A reversed range is noted as 1.
  request.quantity = std::max(1, lastAddress - firstAddress + 1);
  SendPackage(copy.data(), copy.size(), request);
  return true;
}

// The frame must not be empty. Station and function are taken from the frame itself, so the
// expected reply agrees with what was really sent; words holds the values to store once the device
// acknowledges.
void CModbusRTUCtrl::SendWriteFrame(const std::vector<unsigned char>& frame, int address,
                                    const std::vector<uint16_t>& words) {
  PendingRequest request;
  request.write = true;
  request.station = frame[0];
  request.function = frame[1];
  request.first = address;
  request.quantity = static_cast<int>(words.size());
  request.words = words;
  // The start of the frame is kept because the acknowledgement repeats it; MatchesPending compares
  // the two byte by byte.
  std::copy(frame.begin(), frame.begin() + sizeof request.head, request.head);
  SendPackage(frame.data(), frame.size(), request);
}

// Returns false without sending for a function it cannot write with, such as 15. A value outside
// 16 bits loses its upper part: -1 goes out as 0xFFFF, 70000 as 4464.
bool CModbusRTUCtrl::SendWriteCmd(int station, int address, int value, int function) {
  const uint16_t word = static_cast<uint16_t>(value & 0xFFFF);
  if (function == 16) {
    SendWriteFrame(BuildRtuSingleRegisterFrame(station, address, word), address, {word});
    return true;
  }
  // Only the single writes of the coil and holding-register tables carry one value.
  const bool coil = function == 1 || function == 5;
  if (!coil && function != 6) return false;
  int length = 0;
  const unsigned char* frame = m_frames.BuildWriteFrame(station, address, value, function, length);
  // A coil is remembered as 1 or 0, the form a read reply would store, not as the FF 00 or 00 00
  // sent on the wire.
  SendWriteFrame(std::vector<unsigned char>(frame, frame + length), address,
                 {coil ? static_cast<uint16_t>(word != 0 ? 1 : 0) : word});
  return true;
}

// ---- reply parser

bool CModbusRTUCtrl::OnCommunication(const unsigned char* data, unsigned long count) {
  // Held for the whole block, so ParseFrame and the methods below it use the entries and m_pending
  // without locking.
  Project::Tools::ScopedLock guard(m_pointLock);
  DebugFrame("Recv", m_startAddress, data, count);
  WriteDebugLog(m_startAddress, data, count);
  // The port delivers bytes in arbitrary blocks: one may end in the middle of a frame or carry
  // several, so they are gathered in m_reply and cut up here.
  m_reply.insert(m_reply.end(), data, data + count);
  bool answered = false;
  while (m_reply.size() >= 2) {
    const std::size_t length = ReplyLength(m_reply);
    // With an unknown function the end of the frame cannot be found, so the gathered bytes are
    // given up as a whole.
    if (length == 0) {
      m_reply.clear();
      break;
    }
    if (m_reply.size() < length) break;  // the rest comes with a later block
    const uint16_t crc = CModbusRTU::CalcCRC(m_reply.data(), static_cast<uint16_t>(length - 2));
    // CalcCRC has the first wire byte in its high half: for 0x1234 the frame must end in 12 34.
    const bool good = m_reply[length - 2] == (crc >> 8) && m_reply[length - 1] == (crc & 0xFF);
    if (!good) {
      // Nothing after a damaged frame can be framed reliably.
      m_reply.clear();
      break;
    }
    if (ParseFrame(m_reply.data(), length)) answered = true;
    // A good frame is removed even if it matched no request, which puts the start of the next one
    // at the front.
    m_reply.erase(m_reply.begin(), m_reply.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // Signalled after the frames of the block are stored, so the woken thread finds the new values
  // and m_replyException in place.
  if (answered) m_replyEvent.Set();
  return answered;
}

// Setting failCount to 0 makes the entry fresh again; the rounds count it up before they ask.
void CModbusRTUCtrl::StoreWord(DataPointEntry& entry, uint16_t word, const SystemTime& now) {
  entry.rawWord = word;
  entry.updateTime = now;
  entry.failCount = 0;
}

// sentMark is true for a read of the whole group and false during single reads, so an exception to
// a single read does not mark the group. A position past the end means that no group fits the
// address.
void CModbusRTUCtrl::MarkGroupException(int address, int station, int function) {
  const std::size_t group = FindModbusExceptionGroup(m_groups, station, function, address);
  if (group < m_groups.size()) m_groups[group].exceptionMark = m_groups[group].sentMark;
}

// Decides whether a frame answers the open request. Station and function must agree, with the
// exception form allowed: a request with function 3 may be answered by 0x83.
bool CModbusRTUCtrl::MatchesPending(const unsigned char* frame, std::size_t length) const {
  const PendingRequest& request = m_pending;
  if (!request.active || frame[0] != request.station) return false;
  const int function = frame[1];
  if (function == (request.function | 0x80)) return true;
  if (function != request.function) return false;
  if (request.write) {
    // Every acknowledgement of 5, 6, 15 and 16 repeats station, function, address and value or
    // quantity of the request.
    return length == 8 && std::equal(request.head, request.head + sizeof request.head, frame);
  }
  // The size must fit the quantity asked for: 10 coils need (10 + 7) / 8 = 2 data bytes and a
  // frame of 7, 10 registers need 20 data bytes and a frame of 25.
  const std::size_t expected = function == 1 || function == 2 ? (static_cast<std::size_t>(request.quantity) + 7) / 8
                                                              : 2 * static_cast<std::size_t>(request.quantity);
  return frame[2] == expected && length == 5 + expected;
}

// Puts the written values into the entries, so GetValueSet can show them before the next read.
void CModbusRTUCtrl::StoreAcknowledgedWrite(const SystemTime& now) {
  const PendingRequest& request = m_pending;
  const bool coils = request.function == 5 || request.function == 15;
  for (std::size_t i = 0; i < request.words.size(); ++i) {
    const int address = request.first + static_cast<int>(i);
    // Coils are looked up in the table read with function 1, registers in the one read with 3;
    // written addresses that no point reads are passed over.
    DataPointEntry* entry = FindPoint(request.station, address, coils ? 1 : 3);
    if (entry == nullptr) continue;
    if (coils) {
      StoreWord(*entry, request.words[i], now);
    } else {
      // For a register just the word changes; its update time and miss count move with the read
      // replies.
      entry->rawWord = request.words[i];
    }
  }
}

// Takes one complete frame with a good CRC and returns true if it answered the open request.
bool CModbusRTUCtrl::ParseFrame(const unsigned char* frame, std::size_t length) {
  const SystemTime now = platform::time::LocalNow();
  // Set before the matching, because a good frame of any kind shows that the line is alive and
  // puts off the reconnect.
  m_heartBeat = now;
  m_reconnectBaseMs = EpochMs(now);
  if (!MatchesPending(frame, length)) {
    if (m_debugLevel.load() > 0) {
      platform::console::Write(
          platform::console::Level::kWarning,
          platform::text::FormatW(L"DEBUG: Modbus(COM:%d) reply of no pending request dropped\r\n", m_comPort));
    }
    return false;
  }
  // Closes the request so that a repeated reply is dropped. The other fields of m_pending stay
  // readable and are used below.
  m_pending.active = false;
  const int station = frame[0];
  const int function = frame[1];
  const int start = m_pending.first;
  if (function & 0x80) {
    // SetValue reads this after its wait, since an exception also ends the wait as answered.
    m_replyException = true;
    const int plain = function & 0x7F;
    const int code = frame[2];
    if ((plain >= 1 && plain <= 6) || plain == 16) {
      platform::console::Write(platform::text::FormatW(
          L"ERROR: modbus fun %02d Error:id-%d,addr-%d, errcode-%d(COM:%d)\r\n", plain, station, start, code, m_comPort));
    }
    if (m_pending.write) return true;  // the write path reports its failure
    // A marked group is read address by address in the next round, so one refused address does not
    // cost the values of the others.
    MarkGroupException(start, station, plain);
    if (DataPointEntry* entry = FindPoint(station, start, plain)) {
      CDebugLog::GetInstance()->SetPointError(ExceptionErrorCode(plain), *entry);
    }
    return true;
  }
  if (m_pending.write) {
    StoreAcknowledgedWrite(now);
    return true;
  }
  switch (function) {
    case 3:
    case 4:
      for (int k = 0; k < m_pending.quantity; ++k) {
        // A group may span addresses that no point uses; their words are skipped. Register k
        // starts at byte 3 + 2k, high byte first: for k = 1, bytes 5 and 6 holding 12 34 give
        // 0x1234.
        if (DataPointEntry* entry = FindPoint(station, start + k, function)) {
          StoreWord(*entry, static_cast<uint16_t>((frame[3 + 2 * k] << 8) | frame[4 + 2 * k]), now);
        }
      }
      break;
    case 1:
    case 2:
      // The bits of the request, least significant first; the padding of the last byte is not data.
      for (int bit = 0; bit < m_pending.quantity; ++bit) {
        if (DataPointEntry* entry = FindPoint(station, start + bit, function)) {
          // Bit 9 of the request, for example, is bit 1 of frame[4].
          StoreWord(*entry, (frame[3 + bit / 8] >> (bit % 8)) & 1, now);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

// ---- value set

void CModbusRTUCtrl::GetValueByDataTypeAndRange(std::size_t index, DriverValueSet& values) {
  // Gathers the registers of one point and decodes them. The caller holds m_pointLock, and index
  // counts in m_points, not in m_entries.
  const DataPointEntry& point = m_points[index];
  const int code = ModbusDataType(point);
  const int count = ModbusRegisterCount(point);
  const int station = ModbusStation(point);
  const int address = ModbusAddress(point);
  const int function = ModbusConfiguredFunction(point);
  uint16_t words[kModbusMaxTextRegisters];
  std::size_t collected = 0;
  for (int i = 0; i < count && collected < kModbusMaxTextRegisters; ++i) {
    const DataPointEntry* entry = FindPoint(station, address + i, function);
    if (entry == nullptr) {
      // A register without an entry is left out, so collected can end up smaller than count and
      // the decoder is told the real number.
      if (code != 2 && code != 11) PrintMessage(L"GetValueByDataTypeAndRange NO entry found\r\n", true);
      continue;
    }
    // One register that has missed too many rounds withholds the whole point: no value is better
    // than one mixed from old and new words.
    if (entry->failCount >= kModbusStaleRounds) {
      if (code == 2) {
        PrintMessage(L"GetValueByDataTypeAndRange Start to GetValueByDataTypeAndRange has fault\r\n", true);
      }
      return;
    }
    words[collected++] = entry->rawWord;
  }
  // True between SetPointList and the next BuildReadGroups, when the offsets belong to the old
  // list; the value is then decoded without the memory of the last decode.
  if (m_lastDecodes.size() != m_points.size()) {
    DecodeModbusValue(code, words, collected, point, m_precision, ModbusMaster::kRtu, values);
    return;
  }
  AppendModbusValue(code, words, collected, point, m_precision, ModbusMaster::kRtu,
                    m_lastWords.data() + m_lastWordOffsets[index], m_lastDecodes[index], values);
}

// The lock covers all points, so a reply arriving meanwhile cannot change registers halfway
// through a value. The heartbeat is added whenever there are points, even before groups exist.
void CModbusRTUCtrl::GetValueSet(DriverValueSet& values) {
  Project::Tools::ScopedLock guard(m_pointLock);
  if (m_groupsBuilt) {
    for (std::size_t i = 0; i < m_points.size(); ++i) GetValueByDataTypeAndRange(i, values);
  }
  if (m_points.empty()) return;
  values.emplace_back(platform::text::FormatW(L"modbusRTU_COM%d_heart_beat_time", m_comPort),
                      SystemTimeToWideText(m_heartBeat));
}

// Changes the value held in the first point of that name and sends nothing to the device; SetValue
// is the way to write.
bool CModbusRTUCtrl::UpdatePointValue(const std::wstring& pointName, double value) {
  Project::Tools::ScopedLock guard(m_pointLock);
  for (DataPointEntry& point : m_points) {
    if (point.name != pointName) continue;
    point.SetDoubleValue(value);
    return true;
  }
  return false;
}

// ---- writes

bool CModbusRTUCtrl::SetValue(const std::wstring& pointName, double value) {
  // Waits until the running read has its reply or timeout, then keeps the line until the write is
  // answered too.
  Project::Tools::ScopedLock exchange(m_exchangeLock);
  DataPointEntry point;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    const auto found = std::find_if(m_points.begin(), m_points.end(),
                                    [&](const DataPointEntry& p) { return p.name == pointName; });
    if (found == m_points.end()) return false;
    // A copy, since m_pointLock must be free during the wait and the list may be replaced in that
    // time.
    point = *found;
  }
  if (!WritePointValue(point, point.ConvertValue(false, value))) {
    platform::console::Write(
        platform::text::FormatW(L"ERROR: modbus write point send package failed(COM:%d).\r\n", m_comPort));
    CDebugLog::GetInstance()->SetPointError(kErrWriteFailed, point);
    return false;
  }
  // A timeout or a stop ends the write as failed, without an entry in the error log.
  if (!WaitForReply(m_replyTimeoutMs)) return false;
  bool refused;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    refused = m_replyException;
  }
  if (refused) {
    platform::console::Write(platform::text::FormatW(L"ERROR: modbus write point %ls refused by the device(COM:%d).\r\n",
                                                     pointName.c_str(), m_comPort));
    CDebugLog::GetInstance()->SetPointError(kErrWriteFailed, point);
    return false;
  }
  return true;
}

bool CModbusRTUCtrl::WritePointValue(const DataPointEntry& point, double value) {
  switch (ChooseModbusWrite(point)) {
    case ModbusWriteKind::kBit: return WriteBit(point, value);
    case ModbusWriteKind::kSingle: return WriteSingle(point, value);
    case ModbusWriteKind::kRegisters: return WriteRegisters(point, value);
    default: return false;
  }
}

// Station 0 is the Modbus broadcast, which gets no reply to wait for, and address 0 has no wire
// form because frames carry the address minus 1.
bool CModbusRTUCtrl::CheckWriteParams(const DataPointEntry& point) {
  if (ModbusStation(point) != 0 && ModbusAddress(point) != 0 && ModbusConfiguredFunction(point) != 0) return true;
  platform::console::Write(platform::text::FormatW(L"ERROR: modbus write point params invalid(COM:%d)!\r\n", m_comPort));
  CDebugLog::GetInstance()->SetPointError(kErrWriteFailed, point);
  return false;
}

bool CModbusRTUCtrl::WriteBit(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int station = ModbusStation(point);
  const int address = ModbusAddress(point);
  uint16_t word = 0;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // The register is written as a whole, so the new word is composed with the entry of that
    // register at hand. The lock ends before SendWriteCmd, which takes it again on its way.
    if (!ComposeModbusBitWord(point, FindPoint(station, address, 6), value, word)) return false;
  }
  return SendWriteCmd(station, address, word, ModbusSingleWriteFunction(ModbusConfiguredFunction(point)));
}

bool CModbusRTUCtrl::WriteSingle(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int function = ModbusSingleWriteFunction(ModbusConfiguredFunction(point));
  // 0 means that the configured function has no single write, so nothing is sent.
  if (function == 0) return false;
  return SendWriteCmd(ModbusStation(point), ModbusAddress(point), ModbusSingleWord(value), function);
}

bool CModbusRTUCtrl::WriteRegisters(const DataPointEntry& point, double value) {
  if (!CheckWriteParams(point)) return false;
  const int function = ModbusRegistersWriteFunction(ModbusConfiguredFunction(point));
  if (function == 0) return false;
  const std::vector<uint16_t> words = EncodeModbusValue(point, value);
  if (words.empty()) {
    platform::console::Write(platform::text::FormatW(L"ERROR: modbus write point value invalid(COM:%d)!\r\n", m_comPort));
    return false;
  }
  const int address = ModbusAddress(point);
  const std::vector<unsigned char> frame = BuildRtuRegistersFrame(ModbusStation(point), address, function, words);
  // No frame is built when the value needs more registers or coils than one request may carry.
  if (frame.empty()) return false;
  std::vector<uint16_t> stored = words;
  if (function == 15) {
    // The frame already holds the coils; the copy for the entries is reduced to what a read would
    // return, so 5, 0, 1 becomes 1, 0, 1.
    for (uint16_t& word : stored) word = word != 0 ? 1 : 0;
  }
  SendWriteFrame(frame, address, stored);
  return true;
}

// ---- rounds

bool CModbusRTUCtrl::RequestGroup(ModbusReadGroup& group) {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // The old mark is cleared and the group noted as sent before the request leaves, so an
    // exception in the reply can mark it afresh.
    group.exceptionMark = false;
    group.sentMark = true;
  }
  if (!IsModbusGroupValid(group)) {
    platform::console::Write(platform::text::FormatW(L"ERROR: modbus entry %ls params not valid, skip(COM:%d)!\r\n",
                                                     group.name.c_str(), m_comPort));
    Project::Tools::ScopedLock guard(m_pointLock);
    // The error is logged for the first point that carries the name of the group.
    for (const DataPointEntry& point : m_points) {
      if (point.name != group.name) continue;
      CDebugLog::GetInstance()->SetPointError(kErrGroupInvalid, point);
      break;
    }
    return false;
  }
  return SendReadCmd(group.station, group.first, group.last, group.function);
}

// True also for an exception reply, as the device did answer. The copy in m_current tells
// ReadByGroups which station was asked last.
bool CModbusRTUCtrl::ReadGroup(ModbusReadGroup& group) {
  Project::Tools::ScopedLock exchange(m_exchangeLock);
  m_current = group;
  if (!RequestGroup(group)) return false;
  if (WaitForReply(m_replyTimeoutMs)) return true;
  // A wait cut short by a stop is no timeout and is not logged as one.
  if (m_stop.load()) return false;
  platform::console::Write(platform::text::FormatW(L"ERROR: Modbus RTU(COM:%d) TimeOut(ID:%d Fun:%02d From:%d To:%d)!\r\n",
                                                   m_comPort, group.station, group.function, group.first, group.last));
  CDebugLog::GetInstance()->SetErrCode(kErrTimeout, false);
  return false;
}

bool CModbusRTUCtrl::ReadGroupSingly(ModbusReadGroup& group) {
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    // With both marks cleared, exceptions during the single reads leave the group unmarked, and
    // the next round tries it as a whole again.
    group.exceptionMark = false;
    group.sentMark = false;
  }
  bool answered = false;
  for (int address = group.first; address <= group.last; ++address) {
    if (m_stop.load()) break;
    // Taken anew for each address, so a waiting SetValue can get in between two reads. The pause
    // at the end of the turn still falls under it, which keeps the gap before such a write.
    Project::Tools::ScopedLock exchange(m_exchangeLock);
    m_current = group;
    SendReadCmd(group.station, address, address, group.function);
    if (WaitForReply(m_replyTimeoutMs)) {
      answered = true;
    } else if (!m_stop.load()) {
      platform::console::Write(platform::text::FormatW(L"ERROR: Modbus TimeOut(COM:%d ID:%d Fun:%02d From:%d To:%d)!\r\n",
                                                       m_comPort, group.station, group.function, group.first,
                                                       group.last));
      CDebugLog::GetInstance()->SetErrCode(kErrTimeout, false);
    }
    if (!Pause(m_requestGapMs)) break;
  }
  return answered;
}

void CModbusRTUCtrl::ReadByGroups() {
  std::size_t groupCount;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    if (!m_connected.load() || m_entries.empty()) return;
    for (DataPointEntry& entry : m_entries) {
      // Counted up before the requests and set back to 0 by a reply, so the count tells how many
      // rounds an entry has missed. The cap keeps it from growing without end.
      if (entry.failCount <= kModbusMissedRoundsCap) ++entry.failCount;
    }
    groupCount = m_groups.size();
  }
  bool answered = false;
  for (std::size_t i = 0; i < groupCount; ++i) {
    if (m_stop.load()) return;
    // The reference is taken without the lock because the groups are not rebuilt while the threads
    // run; the marks inside are still guarded.
    ModbusReadGroup& group = m_groups[i];
    // A change of station gets an extra pause, and the wait ends early on a stop.
    if (group.station != m_current.station && !Pause(m_stationPauseMs)) return;
    bool marked;
    {
      Project::Tools::ScopedLock guard(m_pointLock);
      marked = group.exceptionMark;
    }
    const bool result = marked && !m_singleReadsDisabled ? ReadGroupSingly(group) : ReadGroup(group);
    if (result) answered = true;
    if (!Pause(m_requestGapMs)) return;
  }
  // Logged once per round when no group got any answer; an exception reply counts as an answer.
  if (!answered) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Read modbus data Un-Recved(COM:%d).\r\n", m_comPort));
    CDebugLog::GetInstance()->SetErrCode(kErrUnanswered, false);
  }
}

void CModbusRTUCtrl::ReadOneByOne() {
  std::size_t count;
  {
    Project::Tools::ScopedLock guard(m_pointLock);
    if (!m_connected.load() || m_entries.empty()) return;
    count = m_entries.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (m_stop.load()) return;
    // One request on the line at a time, writes included: a reply is matched to the one request.
    Project::Tools::ScopedLock exchange(m_exchangeLock);
    int station, address, function;
    {
      Project::Tools::ScopedLock guard(m_pointLock);
      DataPointEntry& entry = m_entries[i];
      // Here each entry is counted just before its own request, not all of them at the start of
      // the round.
      if (entry.failCount <= kModbusMissedRoundsCap) ++entry.failCount;
      station = ModbusStation(entry);
      address = ModbusAddress(entry);
      function = ModbusConfiguredFunction(entry);
    }
    SendReadCmd(station, address, address, function);
    if (!WaitForReply(m_replyTimeoutMs) && !m_stop.load()) {
      platform::console::Write(platform::text::FormatW(L"ERROR: Modbus TimeOut(COM:%d ID:%d Fun:%02d From:%d To:%d)!\r\n",
                                                       m_comPort, station, function, address, address));
      CDebugLog::GetInstance()->SetErrCode(kErrTimeout, false);
    }
    if (!Pause(m_requestGapMs)) return;
  }
}

// ---- threads

void CModbusRTUCtrl::ReadThread() {
  // An exception that left the thread function would end the whole program; caught here, it ends
  // just this thread, with a line on the console.
  try {
    while (!m_stop.load()) {
      const int64_t started = platform::time::SystemClock().MonotonicMs();
      if (m_readOneByOne) {
        ReadOneByOne();
      } else {
        ReadByGroups();
      }
      const int64_t pollMs =
          m_pollIntervalMsForTesting > 0 ? m_pollIntervalMsForTesting : std::max(0, m_pollIntervalS) * 1000LL;
      const int64_t spentMs = platform::time::SystemClock().MonotonicMs() - started;
      // The poll interval runs from the end of a round. The second term sets a least length for
      // the turn, so with interval 0 a round that returns at once, as on a closed port, does not
      // spin.
      const bool goOn = Pause(std::max(pollMs, kMinTurnMs - spentMs));
      // Counted after the pause, so a counted turn is a finished one.
      m_readTurns.fetch_add(1);
      if (!goOn) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Modbus RTU(COM:%d) read thread ended: %ls\r\n", m_comPort,
                                                     platform::text::Utf8ToWide(e.what()).c_str()));
  }
}

void CModbusRTUCtrl::ReconnectThread() {
  try {
    while (!m_stop.load()) {
      const int64_t nowMs = EpochMs(platform::time::LocalNow());
      int64_t baseMs;
      {
        Project::Tools::ScopedLock guard(m_pointLock);
        baseMs = m_reconnectBaseMs;
      }
      // The added 500 ms let a slightly early check count: 59500 ms already make one minute. After
      // a failed attempt the base time stays, so the next check tries again; success starts the
      // count anew.
      if ((nowMs - baseMs + 500) / kMinuteMs >= kReconnectMinutes && Reconnect()) ResetHeartBeat();
      // Remembered messages go to the log at the same interval, whatever the state of the line.
      if ((nowMs - EpochMs(m_lastFlush) + 500) / kMinuteMs >= kReconnectMinutes) {
        FlushMessages();
        m_lastFlush = platform::time::LocalNow();
      }
      if (!Pause(m_reconnectCheckMs)) break;
    }
  } catch (const std::exception& e) {
    platform::console::Write(platform::text::FormatW(L"ERROR: Modbus RTU(COM:%d) reconnect thread ended: %ls\r\n",
                                                     m_comPort, platform::text::Utf8ToWide(e.what()).c_str()));
  }
}

void CModbusRTUCtrl::ResetHeartBeat() {
  // A reopened line gets five more minutes; the status point keeps the time of the last valid reply.
  Project::Tools::ScopedLock guard(m_pointLock);
  m_reconnectBaseMs = EpochMs(platform::time::LocalNow());
}

bool CModbusRTUCtrl::Reconnect() {
  // Keeps requests off the port while it is closed and reopened; a sender waits here and then uses
  // the new port.
  Project::Tools::ScopedLock send(m_sendLock);
  PrintMessage(platform::text::FormatW(L"INFO : ReConnect Modbus RTU(Port:%d)...\r\n", m_comPort), true);
  bool connected = false;
  if (ReopenPort()) connected = StartMonitorThread();
  // While this is false the read rounds return without sending anything.
  m_connected.store(connected);
  PrintMessage(platform::text::FormatW(connected ? L"INFO : ReConnect Modbus RTU(Port:%d) Success(%d).\r\n"
                                                 : L"INFO : ReConnect Modbus RTU(Port:%d) Failed(%d).\r\n",
                                       m_comPort, 3),
               true);
  return connected;
}

void CModbusRTUCtrl::PrintMessage(const std::wstring& text, bool remember) {
  platform::console::Write(text);
  if (!remember) return;
  Project::Tools::ScopedLock guard(m_messageLock);
  // The text is the key, so a message repeated every round takes one place and just its time is
  // renewed.
  m_messages[text] = platform::time::LocalNow();
}

// Without a log session the remembered messages are dropped, which keeps the map from growing.
void CModbusRTUCtrl::FlushMessages() {
  Project::Tools::ScopedLock guard(m_messageLock);
  if (m_logSession != nullptr) {
    for (const auto& [text, time] : m_messages) m_logSession->WriteCoreErrLog(text);
  }
  m_messages.clear();
}

// Appends to one file per day, for example modbus_debug_2024_03_07.log, and creates the log folder
// if it is missing. OnCommunication calls this under m_pointLock, so slow disk access holds up the
// readers of the values too.
void CModbusRTUCtrl::WriteDebugLog(int startAddress, const unsigned char* data, std::size_t count) {
  if (m_debugLevel.load() < 1) return;
  const std::string folder = platform::files::ProgramFolder() + "/log";
  if (!platform::files::IsDirectory(folder)) platform::files::CreateOneFolder(folder);
  const SystemTime now = platform::time::LocalNow();
  const std::string path =
      folder + platform::text::Format("/modbus_debug_%d_%02d_%02d.log", now.wYear, now.wMonth, now.wDay);
  platform::files::AppendBytesToFile(
      path, platform::text::Format("%d:%d:%d(COM%d:%d) [%s]\n", now.wHour, now.wMinute, now.wSecond, m_comPort,
                                   startAddress, FormatModbusFrameText(data, count).c_str()));
}
