#pragma once
// The BACnet/IP client of the data engine. It binds the devices of its points by Who-Is / I-Am,
// reads the present value of analog, binary and multi-state objects in ReadPropertyMultiple
// requests, hands the values to the manager (GetValueSet) and writes values with WriteProperty
// followed by a ReadProperty read-back (SetValue).
//
// One object per process: the BACnet stack and the datalink it talks through are process-wide.
//
// Threads: the receive thread (discovery, then every stack handler), the read thread (one read
// cycle, then the read interval), an idle thread, and the callers' threads (GetValueSet,
// SetValue, UpdatePointValue). Locks: the value lock (UpdatePointValue) before the request lock;
// the request lock guards point values, update-age counters, the pending-request store, the
// device maps, the counters, the status flags, the read limit and the group lists. No lock is
// held while a thread sleeps or waits for an answer.
//
// Untrusted traffic: an I-Am from an address already bound changes nothing (unless it names a new
// instance that a point waits for: a device given a new instance), an I-Am does not move a device
// whose binding still answers (a binding whose requests time out is dropped and searched for by
// the stack), the texts learned from I-Ams and the address cache are bounded (the oldest learned entry goes first, never one that a
// point names), and the lines that a flood of datagrams would repeat are written at most once a
// minute per kind, with a count of the rest.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/fieldbus/bacnet/repeated_lines.h"
#include "platform/bacnet/apdu.h"
#include "platform/bacnet/services.h"
#include "platform/bacnet/types.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/system_time.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

// True when some network adapter has an IPv4 address other than "0.0.0.0".
bool HasLocalIPAddress();

class CBacnetCtrl {
 public:
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;
  using NetworkStatus = std::map<std::wstring, std::wstring>;

  // The nine object types in list order.
  enum TypeIndex { kAI, kAO, kBI, kBO, kAV, kBV, kMI, kMO, kMV, kTypeCount };

  static constexpr int kAnswerWaitMs = 2000;
  static constexpr std::size_t kPendingLimit = 10;
  static constexpr int kWhoIsPerHour = 600;
  static constexpr int kReportAgeLimit = 10;     // points with a smaller update-age counter are reported
  static constexpr int kAgeCeiling = 10000;      // the counter is raised no further than one above
  static constexpr int kFailedSendsRelease = 5;  // invoke-id failures before all transactions go
  static constexpr uint16_t kBacnetPort = 47808;
  static constexpr std::size_t kLearnedTextLimit = 1000;  // device texts learned from I-Ams
  static constexpr int kReadTurnFloorMs = 100;            // shortest turn of the read thread
  // Codes recorded for points in the debug log.
  static constexpr int kErrWriteUnbound = 35102;
  static constexpr int kErrUnknownType = 35103;
  static constexpr int kErrReadUnbound = 35113;
  static constexpr int kErrNoInvokeId = 35114;

  CBacnetCtrl(int readInterval, int typeInterval, int cmdInterval, int readMode, int precision, int readLimit,
              int writePriority);
  // Ends what Exit has not.
  virtual ~CBacnetCtrl();
  CBacnetCtrl(const CBacnetCtrl&) = delete;
  CBacnetCtrl& operator=(const CBacnetCtrl&) = delete;

  // Sorts copies of the points into the nine type lists, collects the device keys and sets the
  // read mode from the first point. Once, before Init.
  void SetPointList(const std::vector<DataPointEntry>& points);
  // Loads the static bindings ("address_cache"), installs the handlers, starts the datalink from
  // the environment and the threads. Blocks about 6 s (the read thread starts then). True.
  virtual bool Init();
  // Cuts each type's points into request groups per device of at most the read limit.
  void BuildReadGroups();
  // Points answered within their last ten requests, then "time_update_bacnet" and
  // "log_engine_bacnet"; nothing before the first ReadPropertyMultiple answer.
  void GetValueSet(ValueSet& values);
  // WriteProperty of the present value at the write priority, then a ReadProperty read-back.
  // False for an unknown name, an unbound device or a write that could not be sent.
  bool SetValue(const std::wstring& name, double value);
  // Sets the cached value of the point; sends nothing.
  void UpdatePointValue(const std::wstring& name, double value);
  // Stops the threads (waiting out the discovery phase), closes the datalink, empties the lists.
  // Safe to call twice.
  void Exit();
  // BacnetMask, BacnetIP, BacnetBroadIP, BacnetFind, BacnetSend, BacnetResponse, BacnetDevice,
  // EthIP; existing entries are overwritten.
  void GetNetworkStatus(NetworkStatus& status);
  // The process holding UDP port 47808 on this machine: the names of the owning processes
  // appended. False with owner emptied when there is none; sockets of processes that cannot be
  // inspected are skipped.
  static bool FindPortOwner(std::string& owner);
  // The same for UDP port (network byte order) counting only sockets that clash with ours: those
  // bound to address (network byte order) or to the wildcard address. A socket of another process
  // on another local address (a device on 127.0.0.3 beside us on 127.0.0.2) is no clash.
  static bool FindPortOwner(std::string& owner, uint32_t address, uint16_t port);
  // The manager's start-up checks as console lines. The port the datalink will bind: its owner in
  // owner (empty when none) and the error line, or an empty line when the port is free. BACNET_IFACE
  // (iface, null when not set): any address this machine can bind is local, the loopback range too.
  static std::wstring PortCheckLine(std::string& owner);
  static std::wstring InterfaceCheckLine(const char* iface);
  // Appends "<time>::<message>" to log/bacnet_debug_Y_MM_DD.log beside the program (code page
  // 936); messages of a level above 0 are not written. Failures lose the message silently.
  static void WriteDebugLog(const std::wstring& message, int level);
  // Console, then the debug file at level 0.
  static void PrintAndLog(const std::wstring& message);
  // The log access object of the process's BACnet driver (borrowed).
  static void SetLogSession(Zaftdatalink::CLogDBAccess* session);
  static Zaftdatalink::CLogDBAccess* GetLogSession();

  // ---- reading
  int GetDeviceKey(const std::wstring& param1);
  void ReadAllPoints();
  // True when a request was handed to the stack (also when it got no invoke id).
  bool SendReadPropertyMultiple(bool& unbound, const std::vector<DataPointEntry>& group);
  void SignalAnswer();
  void SendWhoIsLimited();
  void ReportCycle();
  void OnIAm(std::span<const uint8_t> serviceData, const platform::bacnet::Address& source);
  void MyIAMHandler(std::span<const uint8_t> serviceData, const platform::bacnet::Address& source);
  // The stack dropped the binding of a device that did not answer: one line (at most one a minute).
  void OnBindingDropped(uint32_t key, uint32_t instance, const platform::bacnet::Address& address);
  void OnReadPropertyMultipleAck(std::span<const uint8_t> serviceData, const platform::bacnet::Address& source,
                                 const platform::bacnet::ApduHeader& header);
  // Caller holds the request lock.
  bool OnReceiveReadMultiple(const std::vector<platform::bacnet::ReadAccessResult>& list,
                             const platform::bacnet::Address* source, uint8_t invokeId);
  void OnReadPropertyAck(std::span<const uint8_t> serviceData, const platform::bacnet::Address& source,
                         const platform::bacnet::ApduHeader& header);
  void OnReceiveRead(const platform::bacnet::ReadPropertyAck& ack, const platform::bacnet::Address& source,
                     uint8_t invokeId);
  // The point of a pending request naming (type, instance); caller holds the request lock.
  DataPointEntry* FindPendingPoint(uint8_t invokeId, int type, uint32_t instance);
  static void StorePointValue(const platform::bacnet::ApplicationValue& value, DataPointEntry& point);
  void OnError(uint32_t errorClass, uint32_t errorCode);
  void OnAbort(uint8_t reason);

  // ---- writing
  bool WritePresentValue(int type, int pointId, int key, uint32_t instance, int tag, const std::wstring& name,
                         double deviceValue);
  static platform::bacnet::ApplicationValue MakeAppValue(double number, int tag);
  // The present-value tag of an object type (REAL, ENUMERATED or UNSIGNED); 0 for other types.
  static int PresentValueTag(int objectType);
  bool ReadBackPoint(DataPointEntry& point);
  DataPointEntry* FindPointInTypeList(int pointId, const std::wstring& name, int objectType);

  // ---- state (tests, status)
  int GetReadMode() const { return m_readMode; }
  int GetReadLimit();
  std::vector<int> GetDeviceKeys() const { return m_deviceKeys; }
  std::vector<DataPointEntry> GetPointList(int typeIndex);
  std::vector<std::vector<DataPointEntry>> GetGroupList(int typeIndex);
  std::string GetEngineLogText();
  std::size_t GetPendingCount();
  // Stores a pending request as SendReadPropertyMultiple does (tests drive the handlers alone).
  void AddPendingForTesting(uint8_t invokeId, const std::vector<std::wstring>& names);
  // Counters of the current cycle: requested, responses, updated.
  void GetCycleCounters(int& requested, int& responses, int& updated);
  void SetCycleCountersForTesting(int requested, int responses, int updated);
  int GetWhoIsCount() const { return m_whoIsCount; }
  // Shortens the answer wait (tests).
  void SetAnswerWaitForTesting(int ms) { m_answerWaitMs = ms; }
  // Starts the read thread alone, without the datalink and the discovery (tests).
  void StartReadThreadForTesting();
  std::size_t GetDeviceTextCount();
  // Object type code of a type list; -1 for an index outside the nine.
  static int TypeCodeOf(int typeIndex);
  // The type list index of a code; -1 for other codes.
  static int TypeIndexOf(int objectType);

 private:
  void InstallHandlers();
  void InstallDiscoveryHandlers();
  void InstallCommonHandlers();
  void StartThreads();
  void ReceiveThread();
  void DiscoverDevices();
  void ReadThread();
  void IdleThread();
  // Device-text map. fromPoint: a text that a point names, never dropped; the others are learned
  // from I-Ams and the oldest goes once there are more than kLearnedTextLimit.
  int KeyOfText(const std::wstring& text, bool fromPoint);
  void RememberText(const std::wstring& text, int key, bool fromPoint);  // caller holds the request lock
  // Whether a line of kind may be written now (at most one a minute); writes the count of the
  // held-back ones first when their minute has ended.
  bool AdmitLine(const std::string& kind);
  void FlushRepeatedLines();
  int KeyFromIAm(uint32_t deviceInstance, const platform::bacnet::Address& source);
  // The key KeyFromIAm would give, without learning a text; false in mode 2 for a text not known.
  bool KnownKeyFromIAm(uint32_t deviceInstance, const platform::bacnet::Address& source, int& key);
  // Whether an I-Am may bind anything: its address is not bound yet, or its key waits for a binding.
  bool IAmIsNews(const platform::bacnet::IAm& iam, const platform::bacnet::Address& source);
  // Whether the claim of source for key is not taken (key bound elsewhere, or source a false
  // claimant of key); if so, the line (one a minute).
  bool ReportKeptBinding(int key, uint32_t instance, const platform::bacnet::Address& source);
  void LowerReadLimit(uint32_t maxApdu);
  void RaiseAge(DataPointEntry& point);
  DataPointEntry* FindByName(const std::wstring& name);

  // Settings.
  int m_readInterval;
  int m_typeInterval;
  int m_cmdInterval;
  int m_precision;
  int m_answerWaitMs = kAnswerWaitMs;
  int m_writePriority;
  std::vector<int> m_deviceKeys;

  Project::Tools::Mutex m_valueLock;
  Project::Tools::Mutex m_requestLock;

  // Guarded by the request lock.
  int m_readMode;
  int m_readLimit;
  std::vector<DataPointEntry> m_lists[kTypeCount];
  std::vector<std::vector<DataPointEntry>> m_groups[kTypeCount];
  std::map<std::wstring, int> m_deviceAnswers;  // param1 -> 1 no answer since the last report, 0 answered
  struct DeviceText {
    int key = 0;
    bool fromPoint = false;
  };
  std::map<std::wstring, DeviceText> m_deviceTexts;  // text -> device key
  std::deque<std::wstring> m_learnedTexts;           // learned texts, oldest first
  int m_nextTextKey = 1;
  std::unordered_map<uint8_t, std::map<std::wstring, DataPointEntry*>> m_pending;
  int m_requested = 0;
  int m_responses = 0;
  int m_updated = 0;
  bool m_found = false;
  bool m_sent = false;
  bool m_answered = false;
  int m_failedSends = 0;
  bool m_anyAnswer = false;  // a ReadPropertyMultiple answer was stored
  SystemTime m_lastValueTime;
  std::string m_engineLog;

  // Read thread only.
  std::atomic<int> m_whoIsCount{0};
  SystemTime m_lastWhoIsTime;

  CRepeatedLines m_repeatedLines;

  platform::sync::Event m_answer{platform::sync::Event::Mode::kAutoReset, false};
  std::atomic<bool> m_receiveStop{false};
  std::atomic<bool> m_readStop{false};
  platform::sync::StoppableThread m_receiveThread;
  platform::sync::StoppableThread m_readThread;
  platform::sync::StoppableThread m_idleThread;
  bool m_started = false;
};
