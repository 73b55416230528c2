#pragma once
// The points of one OPC DA server: keeps their item values fresh (point by point in the main
// cycle, in chunks on a read thread, or by data-change callbacks), reports them as the value set,
// writes output values to the items, and watches and reconnects the server connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "dataengine/sources/opc/opc_connection.h"
#include "platform/sync/mutex.h"
#include "platform/time/ole_date_time.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}

using OPCValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

// The settings the manager reads from unit01 and passes at construction.
struct OPCEngineSettings {
  std::wstring host = L"localhost";
  int clientThread = 0;         // opcclientthread
  int mutilCount = 1;           // opcmutilcount
  int cmdSleepMs = 500;         // opccmdsleep
  int pollSleepS = 60;          // opcpollsleep
  int mainPollSleep = 10;       // opcmainpollsleep (live)
  int enableSecurity = 0;       // enableSecurity (live)
  int async20Mode = 0;          // opcasync20mode
  int async20Interval = 60;     // opcasync20interval, minutes
  int reconnectMin = 30;        // opcreconnect (live)
  int checkReconnectMin = 5;    // opccheckreconnect (live)
  int reconnectIgnoreMin = 0;   // opcreconnectignore (live)
  int disableCheckQuality = 0;  // disableCheckQuality
  int updateRate = 500;         // opcupdaterate
  int languageId = 0;           // opclanguageid
  int multiAdd = 1000;          // opcmultiadd
  int debug = 0;                // debugopc (live, kept by the connection)
  int precision = 2;            // precision
};

// Periods of the engine's threads; tests shorten them.
struct OPCEngineTiming {
  int stepMs = 1000;         // the one-second steps of both threads
  int initPauseMs = 5000;    // pause after a failed connect attempt
  int stepsPerMinute = 60;   // steps of one keeper minute
};

// Bit n (1 … 16) of the low 16 bits of the value; 0 for other n; -1 (refused) for a value that is
// NaN or beyond the range of int64_t.
int GetBitOfValue(double value, int n);
// The word with bit n (1 … 16) replaced by bit; the word unchanged for other n; NaN (refused) when
// word or bit is NaN or beyond the range of int64_t.
double SetBitOfValue(int n, double word, double bit);

class COPCEngine {
 public:
  COPCEngine(void* owner, Zaftdatalink::CCommonDBAccess* settingsAccess, const OPCEngineSettings& settings);
  ~COPCEngine();
  COPCEngine(const COPCEngine&) = delete;
  COPCEngine& operator=(const COPCEngine&) = delete;

  void SetTiming(const OPCEngineTiming& timing) { m_timing = timing; }
  void SetPointList(const std::vector<DataPointEntry>& points);
  // The points with their read times and miss counters as they stand.
  std::vector<DataPointEntry> GetPointList() const;
  // The points themselves, for the manager's enable marks.
  std::vector<DataPointEntry>& PointList() { return m_points; }
  void* Owner() const { return m_owner; }

  // Connects (at most two attempts) and starts the threads; blocks until the attempts are done or
  // the stop is asked for.
  bool Init(int index);
  // The same start without waiting for the server: the connect attempts run on the keeper thread,
  // which then goes on as the keeper. False (nothing started) when there is nothing to connect: no
  // points or no ProgID.
  bool Start(int index);
  // Waits until the attempts of Start are done, the time is up or stopRequested() returns true;
  // true when the engine is connected by then.
  bool WaitStarted(std::chrono::steady_clock::time_point until, const std::function<bool()>& stopRequested);
  // Asks the threads to end: pauses end and bridge work under way gives up. Exit does it first.
  void RequestStop();
  void GetValueSet(OPCValueSet& values);
  bool SetValue(const std::wstring& pointName, double value);
  bool SetValue(const std::wstring& pointName, const std::wstring& value);
  bool Exit();

  // Live settings.
  void SetReconnectMinutes(int minutes) { m_reconnectMin = minutes; }
  void SetCheckReconnectMinutes(int minutes) { m_checkReconnectMin = minutes; }
  void SetReconnectIgnoreMinutes(int minutes) { m_reconnectIgnoreMin = minutes; }
  void SetEnableSecurity(int on) { m_enableSecurity = on; }
  void SetMainPollSleep(int value) { m_mainPollSleep = value; }
  void SetDebug(int debug);
  // The construction settings with the live ones as they stand now.
  OPCEngineSettings CurrentSettings() const;

  // The connection; during Start's attempts it may be replaced: use it once IsConnected() is true.
  COPCConnection* GetConnection() const { return m_connection.get(); }
  bool IsConnected() const { return m_connected; }
  int Index() const { return m_index; }

  // Collection steps, also run by GetValueSet.
  bool UpdatePointsFromItems();
  void FillValueSet(OPCValueSet& values);
  void UpdateSingleOPCDataV1();
  bool UpdateMutilOPCData();
  bool GetMutilOPCDataV1(int first, int end, std::vector<std::wstring>& badPoints);
  void UpdateOPCDataFromCallback();
  bool ReadBackWrittenItems();
  bool Refresh();
  void ReConnect();
  bool CheckConnection();
  void PrintStatus();
  void PrintLog(const std::wstring& text, bool log);
  void OutPutLogString(const std::wstring& text);

 private:
  void ThreadUpdateValueFunc();
  void ThreadCheckAndRetryConnection();
  // Sleeps count steps; false as soon as the stop flag is seen.
  bool SleepSteps(int count);
  // Waits ms, or less when the stop is asked for; false once it is.
  bool PauseUnlessStopped(int ms);
  // The connect attempts of Init and Start; threadsDue runs once, at the first attempt that gets
  // to its connect.
  bool ConnectAttempts(int index, const std::function<void()>& threadsDue);
  void StartReadThread(int index);
  // Puts the connection of an attempt in place (under the engine's lock; the one it replaces is
  // freed outside it). After the stop the attempt's connection is dropped instead.
  void InstallConnection(std::unique_ptr<COPCConnection_AutoBrowse> connection, bool connected);
  // Sets the connected flag with the link state of the connection's server (under the engine's lock).
  void SetConnected(bool connected);
  // A link to the bridge lost since the last cycle: the engine counts as not connected and its
  // points are stale at once, until the keeper connects again.
  void CheckLink();
  void MarkGoodRead(std::size_t i);
  void CountMiss(std::size_t i);
  bool WriteConverted(const std::wstring& pointName, double value);
  static int MinutesSince(double oleDate);
  static double Now();

  void* m_owner;
  Zaftdatalink::CCommonDBAccess* m_settingsAccess;
  OPCEngineSettings m_settings;
  OPCEngineTiming m_timing;

  std::vector<DataPointEntry> m_points;
  // Per point, fixed with the list: its OPC value type (param2) and bit number (param7).
  std::vector<VARTYPE> m_valueTypes;
  std::vector<int> m_bits;
  // Written by the read thread, read by the main loop: one atomic each.
  std::unique_ptr<std::atomic<int32_t>[]> m_missCounts;
  std::unique_ptr<std::atomic<double>[]> m_readTimes;  // OLE date of the last good read; 0 none
  // The value set's lookups of the points' items (param1), good while the connection's items
  // version stays m_pointItemsVersion (0: none yet). Only the GetValueSet caller uses them.
  std::vector<CKItem*> m_pointItems;
  uint64_t m_pointItemsVersion = 0;

  std::unique_ptr<COPCConnection_AutoBrowse> m_connection;
  std::atomic<bool> m_connected{false};
  // Held only while m_connection is replaced or read without the engine's lock (never across a
  // bridge call), and while the connected flag and the link state change together.
  mutable std::mutex m_connectionLock;
  // The lost flag of the connected server's bridge link; null while not connected.
  std::shared_ptr<const std::atomic<bool>> m_linkLost;
  std::thread m_readThread;
  std::thread m_keeperThread;
  std::atomic<bool> m_stop{false};
  std::mutex m_stopLock;
  std::condition_variable m_stopWake;
  // Start's attempts are done (connected or given up).
  bool m_startDone = false;
  std::atomic<int> m_index{-1};

  std::atomic<int> m_mainPollSleep;
  std::atomic<int> m_enableSecurity;
  std::atomic<int> m_reconnectMin;
  std::atomic<int> m_checkReconnectMin;
  std::atomic<int> m_reconnectIgnoreMin;
  std::atomic<int> m_debug;

  std::atomic<int> m_readCount{0};
  std::atomic<int> m_responseCount{0};
  int m_pollCalls = 0;
  std::atomic<int> m_passCount{0};
  int m_checkCount = 0;

  std::atomic<double> m_lastData;
  std::atomic<double> m_lastReconnect;
  double m_lastRefresh;

  Project::Tools::Mutex m_lock;
  std::map<std::wstring, double> m_wordCache;
};
