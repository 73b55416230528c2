#pragma once
// S7 driver: one Siemens S7 controller over ISO-on-TCP (port 102), given by its IPv4 address, rack
// and slot. It turns each point address into area, DB number, byte, bit and value type once (in
// Init), reads the points in multi-variable groups of 19, falls back to single reads at its owner's
// choice, writes single values and hands the values to its owner as a value set.
//
// It has no thread of its own: the owner calls ReadDataOnce from its read thread and reconnects by
// Exit and InitPLCConnection; writes may come from another thread. ReadDataIndex,
// ReadOneDataByIndex, SetValue and ExitPLCConnection hold the PLC lock for their whole run; Init,
// InitPLCConnection, ReadOneByOneAndRemoveErrPoint's table rebuild, GetValueSet and GetValue take
// no lock and the owner serialises them with the reads.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "common/point/var_type.h"
#include "common/s7/s7_plc_link.h"
#include "common/s7/s7_value.h"
#include "platform/time/ole_date_time.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {
class CLogDBAccess;
class CCommonDBAccess;
}  // namespace Zaftdatalink

class CS7UDPCtrl {
 public:
  static constexpr int kPointsPerGroup = 19;
  static constexpr int kGroupPauseMs = 50;
  static constexpr int kFailuresEndingGroup = 6;
  static constexpr int kMissLimit = 5;          // a point is reported while its miss count is below
  static constexpr int kCountCeiling = 10000;   // counters rise only while not above this
  static constexpr int kConnectAttempts = 4;
  static constexpr int kDebugMask = 0x2000;
  static constexpr int64_t kInterfaceTimeoutUs = 5'000'000;

  CS7UDPCtrl(std::wstring plcAddress, int rack, int slot);
  // Frees the points and tables; does not disconnect (call Exit first).
  ~CS7UDPCtrl();
  CS7UDPCtrl(const CS7UDPCtrl&) = delete;
  CS7UDPCtrl& operator=(const CS7UDPCtrl&) = delete;

  // Set-up, in this order, before Init.
  void SetPointList(std::vector<DataPointEntry>& points);
  void SetIndex(int index);
  // Not owned. The log object takes AddLog's lines; the common object gives the unit01 key
  // dave_proto_iso_tcp243 (without one the driver logs that and uses protocol 122).
  void SetLogSession(Zaftdatalink::CLogDBAccess* session);
  void SetHistoryDbCon(Zaftdatalink::CCommonDBAccess* access);
  // Builds the point tables (each address parsed on its own), then InitPLCConnection.
  bool Init();

  bool InitPLCConnection();
  bool ExitPLCConnection();
  bool Exit();
  bool GetConnectSuccess() const;
  bool GetReadOneByOneSuccess() const;
  std::wstring GetIP() const;

  // Appends (name, value text) of every point missed fewer than 5 times, then
  // ("time_update_s7udp<n>", last update time) when there are points.
  void GetValueSet(std::vector<std::pair<std::wstring, std::wstring>>& values);
  bool GetValue(const std::wstring& name, double& value);
  // Writes one value (param6 conversion applied). True when written, or when the point's type
  // writes nothing (VT_R8). False when not connected, the name is unknown or its address refused,
  // the value equals the current one, the controller refused the write, or the converted value is
  // not one the type holds (refused with the refusal line the S7 programs share).
  bool SetValue(const std::wstring& name, double value);

  // One pass over all points in groups of 19, 50 ms apart; true only when every group succeeded.
  bool ReadDataOnce();
  // One group request for the points from..to (inclusive).
  bool ReadDataIndex(int from, int to);
  bool ReadOneDataByIndex(int index);
  // Reads every point alone and removes those that fail, then rebuilds the tables.
  bool ReadOneByOneAndRemoveErrPoint();

  void SetPLCError();
  void ClrPLCError();
  int GetErrCount() const;

  // The core error log through the log object (then a 10 ms pause); nothing without one.
  void AddLog(const std::wstring& text);
  // Appends "<local time> - <text>" to log/s7udpctrl_<y>_<mm>_<dd>.log beside the program (code
  // page 936, CR LF). False when the folder cannot be created.
  bool OutPutLogString(std::wstring text);
  // Prints the text; with toFile also OutPutLogString.
  void PrintLog(const std::wstring& text, bool toFile);
  // The queued order line ("" when none), emptied once returned.
  std::string GetExecuteOrderLog();

  // Kept for callers of the class; they do nothing.
  bool UpdateSimensTime();
  void EnableLog(int level);
  void InitDataEntryValue(const std::wstring& name, double value);
  DataPointEntry* FindEntry(int first, int second);

  // The address grammar (common/s7/s7_address.h).
  static VARENUM GetPointDBPos(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber, int& area,
                               VARENUM defaultType);
  static VARENUM GetPointDBPos_200(std::wstring address, int& dbNumber, int& byteOffset, int& bitNumber,
                                   int& area, VARENUM defaultType);
  static VARENUM GetPointPos_200(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType);
  static VARENUM GetPointPos_200_(std::wstring address, int& byteOffset, int& bitNumber, VARENUM defaultType);

 private:
  friend struct S7UDPCtrlInspector;  // tests

  void BuildPointTables();
  void RaiseCount(int32_t& count);
  void PrintAndLog(const std::wstring& text);
  // SetDoubleValue of point i, skipping the text formatting when the number is the one last stored.
  void StoreNumber(std::size_t i, double value);

  SystemTime m_orderTime{};
  std::string m_orderText;
  std::wstring m_plcAddress;
  int m_rack;
  int m_slot;
  bool m_oneByOneDone = false;
  std::vector<DataPointEntry> m_points;
  s7value::CS7AddressTable m_table;
  std::vector<double> m_storedNumbers;  // number last given to SetDoubleValue per point; NaN for none
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  // Connection objects, controller lock and PLC error count.
  s7value::CS7PlcLink m_link;
  platform::time::OleDateTime m_lastUpdate;
  int m_index = 0;
  Zaftdatalink::CCommonDBAccess* m_commonAccess = nullptr;
};
