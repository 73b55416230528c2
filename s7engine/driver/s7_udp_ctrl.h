#pragma once
// The S7 driver of qorSiemenseTCPCore: one S7 controller over ISO-on-TCP. Before it connects it
// asks the web service to ping the controller and tests port 102; it tries nine times to connect,
// reads its points in batches of 19 (10 ms apart, a one-time point-by-point clean-up in its first
// round), reports a status point per controller, ends the process when a reboot condition is met,
// re-reads a point after writing it and logs to log/qorSiemenseCore_Y_MM_DD.log.
//
// Callers hold the S7 link's lock around every call; the controller's own (re-entrant) lock guards
// the connection in the reads and writes. The reconnect thread may use the ping memory without it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "platform/sync/mutex.h"
#include "platform/time/system_time.h"

namespace platform::s7 {
class S7Interface;
class S7Connection;
class S7ReadRequest;
}  // namespace platform::s7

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
  bool GetConnectSuccess() const { return m_connected; }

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
  bool SetValue(const std::wstring& name, double value);

  void SetPLCError();
  int GetErrCount() const { return m_plcErrorCount.load(); }
  // The PLC error count back to 0 (after the S7 link's reconnect).
  void ClearPLCError() { m_plcErrorCount = 0; }
  bool OutPutLogString(const std::wstring& text);
  void PrintLog(const std::wstring& text, bool toLog);

  // Test hooks: the pauses (batch, reconnect, connect attempts) and the process end of the reboot
  // condition (default _exit(255)).
  using PauseHook = std::function<void(int ms)>;
  void SetPauseHookForTesting(PauseHook hook) { m_pause = std::move(hook); }
  const std::vector<DataPointEntry>& Points() const { return m_points; }
  const std::vector<int>& Types() const { return m_types; }
  const std::vector<int>& DbNumbers() const { return m_dbNumbers; }
  const std::vector<int>& StartBytes() const { return m_starts; }

 private:
  void BuildTables();
  void Pause(int ms);
  void Report(const std::wstring& text) { PrintLog(text, true); }
  void RaiseCount(int32_t& count);
  void RaiseErrorCount();
  bool AddItem(platform::s7::S7ReadRequest& request, std::size_t p) const;
  void ReconnectAfterFailure();
  void CheckReboot(const DataPointEntry& point, double value);
  double Scaled(const DataPointEntry& point, double raw) const;
  void DropConnectionObjects();

  std::wstring m_address;
  Project::Tools::Mutex m_lock;
  int m_rack;
  int m_slot;
  std::vector<DataPointEntry> m_points;
  std::map<std::wstring, int> m_nameIndex;
  std::vector<int> m_types;
  std::vector<int> m_dbNumbers;
  std::vector<int> m_starts;
  std::vector<int> m_bits;
  std::vector<int> m_areas;
  CLogDBAccess* m_logSession = nullptr;
  std::unique_ptr<platform::s7::S7Interface> m_interface;
  std::unique_ptr<platform::s7::S7Connection> m_connection;
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_plcErrorCount{0};
  int m_socket = -1;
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
};

}  // namespace s7engine
