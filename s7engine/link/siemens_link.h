#pragma once
// The S7 link of one qorSiemenseTCPCore copy: one driver per controller address (ascending
// address order in every loop), the points handed out by parameter 3, a read thread that polls
// every controller in turn and writes the copy's core_status heart-beat every 30 s, and a
// reconnect thread that, every 15 s, reconnects a controller whose error count reached the
// unit01 threshold "errrconnectcount" (or that is not connected) once its port 102 answers.
//
// Locks: the link lock serialises one controller's read round, a whole collection and a whole
// write; it is always taken before a controller's own lock. A connect (at Init and in the reconnect
// thread) holds neither: the controller is not connected meanwhile, so reads pass over it and
// writes to it fail at once. One silent controller thus costs the others one request deadline at
// most. A failed exchange hands the controller's reconnect to the reconnect thread, which wakes
// for it at once.
//
// Stop: Exit, or the owner's stop check, ends the start-up between controllers and connect
// attempts, a read pass between controllers and every pause; Exit waits for both threads.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "common/s7/s7_address.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/system_time.h"

namespace s7engine {

class CCommonDBAccess;
class CLogDBAccess;
class CS7UDPCtrl;
class CZAFTDataLinkManager;

// The executable's file name with ".exe" added, as the system names its programs
// ("qorSiemenseTCPCore3.exe"); every "last four characters" rule then holds.
std::wstring GetExeFileName();

class SiemensLink {
 public:
  static constexpr int kReadPauseMs = 1000;
  static constexpr int kReconnectPauseMs = 15000;
  static constexpr int kReadHeartBeatSeconds = 30;
  static constexpr int kInitHeartBeatSeconds = 60;
  static constexpr int kDefaultReconnectErrorCount = 30;
  static constexpr int kPingMemoryMinutes = 5;
  static constexpr int kPlcPort = 102;

  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

  // One driver per entry, in the entries' order, each given the common access object (may be
  // null: no heart-beat, threshold 30). Nothing connects and no thread runs yet.
  SiemensLink(CZAFTDataLinkManager* owner, CCommonDBAccess* common, const std::vector<s7address::S7PlcEntry>& plcs);
  // Stops the threads when Exit did not; does not disconnect.
  ~SiemensLink();
  SiemensLink(const SiemensLink&) = delete;
  SiemensLink& operator=(const SiemensLink&) = delete;

  // All S7 points of the process; set before Init.
  std::vector<DataPointEntry> m_pointList;

  // Reboot condition "name,value|name,value": hands every controller its points and its conditions,
  // connects what answers, writes the heart-beat every 60 s meanwhile, and starts both threads.
  void Init(const std::wstring& rebootCondition);
  void GetValueSet(ValueSet& values);
  // The first controller in address order that writes the point ends the walk with true.
  bool SetValue(const std::wstring& name, double value);
  // Stops and waits for both threads, then disconnects every controller and empties the address
  // map (the controllers stay until the destructor). Always true.
  bool Exit();
  // unit01 "errrconnectcount": a missing, empty or "0" value becomes "30"; a text that is no
  // number gives 0. 30 without a connected common access object.
  int GetReconnectErrorCount();

  // One round of the read thread / one pass of the reconnect thread, on the calling thread.
  void ReadPass();
  void ReconnectPass();

  // The owner's stop (a console signal): seen by Init and both threads as Exit's flag is.
  void SetStopCheck(std::function<bool()> stopRequested) { m_stopRequested = std::move(stopRequested); }
  // Exit was called or the owner's stop came.
  bool Stopping() const { return m_exit || (m_stopRequested && m_stopRequested()); }
  // Waits ms unless the stop comes first; false when it came.
  bool WaitUnlessStopping(int ms);

  // Tests: whether Init starts the threads (default true), the reconnect thread's pause.
  void SetStartThreadsForTesting(bool start) { m_startThreads = start; }
  void SetReconnectPauseMs(int ms) { m_reconnectPauseMs = ms; }
  const std::map<std::wstring, CS7UDPCtrl*>& Controllers() const { return m_controllers; }
  // The reboot conditions Init parsed (tests).
  const std::map<std::wstring, double>& RebootConditions() const { return m_rebootConditions; }

  static void ThreadUpdateValueFunc(SiemensLink* link);
  static void ThreadCheckAndRetryConnection(SiemensLink* link);

 private:
  void HeartBeat(SystemTime& last, int seconds);
  void StopThreads();

  std::map<std::wstring, CS7UDPCtrl*> m_controllers;
  std::vector<std::unique_ptr<CS7UDPCtrl>> m_owned;
  CLogDBAccess* m_logSession = nullptr;
  CZAFTDataLinkManager* m_owner;
  Project::Tools::Mutex m_lock;
  std::atomic<bool> m_exit{false};
  std::function<bool()> m_stopRequested;
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset};
  // Set by a controller whose exchange failed: the reconnect thread's pass starts at once.
  platform::sync::Event m_reconnectNow{platform::sync::Event::Mode::kAutoReset};
  platform::sync::StoppableThread m_readThread;
  platform::sync::StoppableThread m_reconnectThread;
  CCommonDBAccess* m_common;
  std::map<std::wstring, double> m_rebootConditions;
  std::wstring m_processName;
  SystemTime m_readHeartBeat{};
  bool m_startThreads = true;
  int m_reconnectPauseMs = kReconnectPauseMs;
};

}  // namespace s7engine
