#pragma once
// The S7 driver of qorSiemenseTCPCore: one S7 controller over ISO-on-TCP. Before it connects it
// asks the web service to ping the controller and tests port 102; it tries nine times to connect,
// reads its points in batches of 19 (10 ms apart, a one-time point-by-point clean-up in its first
// round), reports a status point per controller, ends the process when a reboot condition is met,
// re-reads a point after writing it and logs to log/qorSiemenseCore_Y_MM_DD.log.
//
// Callers hold the S7 link's lock around the reads, value sets and writes; the controller's own
// (re-entrant) lock guards the connection in the reads and writes, for one request at most. A
// connect runs without either lock: meanwhile the controller is not connected, and its reads and
// writes return at once. The reconnect thread may use the ping memory without a lock.
//
// Stop: every pause (between batches, before a reconnect, between connect attempts) and the port
// test ends on the owner's stop, and no further connect attempt starts after it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "common/s7/s7_plc_link.h"
#include "common/s7/s7_value.h"
#include "platform/time/system_time.h"

namespace s7engine {

class CLogDBAccess;
class CCommonDBAccess;

class CS7UDPCtrl {
 public:
  static constexpr int kBatchSize = 19;
  static constexpr int kBatchPauseMs = 10;
  static constexpr int kReconnectPauseMs = 500;
  static constexpr int kConnectAttempts = 9;
  static constexpr int kConnectPauseMs = 1000;
  static constexpr int kMissLimit = 5;
  static constexpr int kCountCeiling = 10000;
  static constexpr int kExchangeFailedCount = 888;
  static constexpr int kStatusAfterSeconds = 60;
  static constexpr int kPlcPort = 102;

  CS7UDPCtrl(std::wstring address, int rack, int slot);
  // Does not disconnect (ExitPLCConnection does).
  ~CS7UDPCtrl();
  CS7UDPCtrl(const CS7UDPCtrl&) = delete;
  CS7UDPCtrl& operator=(const CS7UDPCtrl&) = delete;

  void SetPointList(std::vector<DataPointEntry>& points);
  void SetLogSession(CLogDBAccess* session) { m_logSession = session; }
  void SetIndex(int index) { m_index = index; }
  void SetHistoryDbCon(CCommonDBAccess* access) { m_common = access; }
  std::wstring GetIP() const { return m_address; }

  // Builds the address tables, pings (twice when the first answer is not 1), tests port 102 and
  // connects. True only when connected.
  bool Init();
  bool InitPLCConnection();
  // Always true: not connected, socket closed, connection and interface released.
  bool ExitPLCConnection();
  bool GetConnectSuccess() const { return m_link.Connected(); }

  // Appends (name, value text) of every point with a fresh value, then the status point
  // "<address with _>_<rack>_<slot>": "1" when no good read came for 60 s, else "0".
  void GetValueSet(std::vector<std::pair<std::wstring, std::wstring>>& values);
  void SetRebootPointNameValueCondition(std::vector<std::wstring> names, std::vector<double> values);
  bool PingIsSuccessInLastMinutes(int minutes);
  void PingSetResult(int result);

  bool ReadDataOnce();
  bool ReadDataIndex(int first, int last);
  bool ReadOneByOneAndRemoveErrPoint(int first, int last);
  int ReadOneDataByIndex(int position);
  // Writes a changed value and reads the point back: true when written, or when the point's type
  // writes nothing (VT_R8: only the read-back). A value its type cannot hold is refused with the
  // refusal line the S7 programs share.
  bool SetValue(const std::wstring& name, double value);

  void SetPLCError();
  int GetErrCount() const { return m_link.GetErrCount(); }
  // The PLC error count back to 0 (after the S7 link's reconnect).
  void ClearPLCError() { m_link.SetErrCount(0); }
  bool OutPutLogString(const std::wstring& text);
  void PrintLog(const std::wstring& text, bool toLog);

  // The owner's stop: wait(ms) pauses and returns false when the stop came (then no further
  // attempt or batch starts); stopped() tells whether it came. Without them pauses sleep.
  using StopWait = std::function<bool(int ms)>;
  using StopCheck = std::function<bool()>;
  void SetStop(StopWait wait, StopCheck stopped) {
    m_stopWait = std::move(wait);
    m_stopped = std::move(stopped);
  }
  // With a hand-off, every failed exchange or item drops the connection and calls it (the owner's
  // reconnect thread connects again at once) instead of reconnecting on the reading thread, so
  // that one silent or badly answering controller does not hold up the reads of the others.
  void SetReconnectHandOff(std::function<void()> handOff) { m_reconnectHandOff = std::move(handOff); }

  // Test hooks: the pauses (batch, reconnect, connect attempts) and the process end of the reboot
  // condition (default _exit(255)).
  using PauseHook = std::function<void(int ms)>;
  void SetPauseHookForTesting(PauseHook hook) { m_pause = std::move(hook); }
  const std::vector<DataPointEntry>& Points() const { return m_points; }
  std::vector<int> Types() const { return m_table.Types(); }
  std::vector<int> DbNumbers() const { return m_table.DbNumbers(); }
  std::vector<int> StartBytes() const { return m_table.ByteOffsets(); }

 private:
  void BuildTables();
  // False when the owner's stop came.
  bool Pause(int ms);
  bool Stopped() const { return m_stopped && m_stopped(); }
  void Report(const std::wstring& text) { PrintLog(text, true); }
  void RaiseCount(int32_t& count);
  void RaiseErrorCount();
  // After a failed exchange (the client's code) or item.
  void ReconnectAfterFailure(int code);
  void CheckReboot(const DataPointEntry& point, double value);
  double Scaled(const DataPointEntry& point, double raw) const;

  std::wstring m_address;
  int m_rack;
  int m_slot;
  std::vector<DataPointEntry> m_points;
  s7value::CS7AddressTable m_table;
  CLogDBAccess* m_logSession = nullptr;
  // Connection objects, controller lock and PLC error count.
  s7value::CS7PlcLink m_link;
  SystemTime m_lastUpdate{};
  int m_index = 0;
  CCommonDBAccess* m_common = nullptr;
  bool m_firstRound = true;
  std::vector<std::wstring> m_rebootNames;
  std::vector<double> m_rebootValues;
  std::mutex m_pingLock;
  int m_lastPingResult = -1;
  SystemTime m_lastPingTime{};
  PauseHook m_pause;
  StopWait m_stopWait;
  StopCheck m_stopped;
  std::function<void()> m_reconnectHandOff;
};

}  // namespace s7engine
