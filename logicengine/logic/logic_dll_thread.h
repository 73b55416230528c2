#pragma once
// Logic threads and their pipelines. A logic thread wakes every 100 ms, counts ticks per pipeline and
// acts a pipeline (its strategies one after the other) when the count reaches the thread's tick
// limit, the shortest pipeline period. Around each act the pipeline stores a heartbeat and an
// act-time key in Redis (sent at the end of the act); after each (re)start of the run it records
// the start time in unit01.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logicengine/logic/redis_link.h"
#include "platform/sync/event.h"

namespace qorlogic {

class CDLLObject;

// One group of strategies acted as a unit.
class LogicPipeline {
 public:
  static constexpr double kInitialPeriod = 10000000000.0;

  explicit LogicPipeline(std::wstring threadName);
  LogicPipeline(const LogicPipeline&) = delete;
  LogicPipeline& operator=(const LogicPipeline&) = delete;

  // Appends a strategy; the period drops to the strategy's when that is smaller.
  void AddDll(CDLLObject* host);
  // Acts every strategy in order with the heartbeat and act-time keys around it; false when any act
  // failed (the later strategies still act). The keys go over one Redis connection kept from act to
  // act (the thread's, or the pipeline's own): the values are taken before and after each strategy's
  // act, and the keys sent in their order at the act's end, where their replies are read.
  bool Act(int count);
  // The connection the keys use (borrowed; it outlives the pipeline); without one the pipeline
  // keeps its own.
  void SetRedisLink(CRedisLink* link) { m_link = link; }

  double GetPeriod();
  void SetPeriod(double period);
  const std::vector<CDLLObject*>& GetDlls() const { return m_dlls; }
  const std::wstring& GetThreadName() const { return m_threadName; }
  void SetStartupKeyFlag(bool flag) { m_startupKey = flag; }
  bool GetStartupKeyFlag() const { return m_startupKey; }
  void SetRedisValid(bool valid) { m_redisValid = valid; }
  bool IsRedisValid() const { return m_redisValid; }

  // Tick counter of the owning thread (-1 before its first draw).
  int m_counter = -1;

 private:
  // The two keys of a strategy in code page 936, made when its name is first seen.
  struct Keys {
    bool made = false;
    std::wstring name;
    std::string heartbeat;
    std::string actTime;
  };
  CRedisLink* Link();
  const Keys& KeysOf(size_t index, const std::wstring& name);

  std::vector<CDLLObject*> m_dlls;  // not owned
  std::vector<Keys> m_keys;         // by strategy index
  CRedisLink* m_link = nullptr;     // borrowed
  std::unique_ptr<CRedisLink> m_ownLink;
  std::mutex m_periodLock;
  double m_period = kInitialPeriod;
  std::wstring m_threadName;
  std::atomic<bool> m_startupKey{true};
  std::atomic<bool> m_redisValid{false};
};

// One SET over a short connection to the installation's Redis server (AUTH when a password is set);
// key and value go out in code page 936. False when no connection could be made.
bool SetRedisValue(std::wstring key, std::wstring value);
// Several SETs over one such connection, in order. False when no connection could be made.
bool SetRedisValues(const std::vector<std::pair<std::wstring, std::wstring>>& pairs);
// Whether the installation's Redis server accepts a connection now (connect time-out 1.5 s).
bool CheckRedisServer();

class CLogicDllThread {
 public:
  static constexpr int kActCountWrap = 100000000;
  static constexpr double kMaxTickPeriod = 14400.0;
  // How long a stop waits for the body before abandoning it.
  static constexpr int kStopWaitMs = 10000;

  explicit CLogicDllThread(std::wstring name);
  virtual ~CLogicDllThread();
  CLogicDllThread(const CLogicDllThread&) = delete;
  CLogicDllThread& operator=(const CLogicDllThread&) = delete;

  // The host must be loaded: from interface version 3.2 on it learns the thread's name.
  void AddDll(CDLLObject* host);
  // One pipeline per strategy (old pipelines deleted), period at least 1 s. True.
  bool AddPipeline();
  std::wstring PrintInfo();
  void StartThread();
  // Signals the close event and waits up to waitMs for the body. A body that ends in time is joined,
  // Exit is called on every loaded strategy and the pipelines are deleted (the strategies stay
  // loaded): true. A body that does not end in time (a strategy call that never returns) is
  // abandoned: detached, its strategies neither exited nor touched, false. An abandoned thread may
  // still run, so it, its pipelines and its strategies must never be freed (IsAbandoned).
  bool StopThread(int waitMs = kStopWaitMs);
  // Signals the close event only, so that several threads can wind down side by side.
  void RequestStop() { m_close.Set(); }
  bool IsAbandoned() const { return m_abandoned; }
  // The strategy the abandoned body was calling when it was given up (null when none was in a call).
  CDLLObject* GetStuckDll() const { return m_stuck; }
  // Resets the pipeline's strategies, checks Redis and sets the pipeline's start-up key flag. True.
  bool CheckRedis(LogicPipeline* pipeline);

  // The thread body.
  virtual void Run();

  const std::wstring& GetName() const { return m_name; }
  const std::vector<CDLLObject*>& GetDlls() const { return m_dlls; }
  const std::vector<LogicPipeline*>& GetPipelines() const { return m_pipelines; }
  bool IsStarted() const { return m_thread.joinable(); }

  void SetRunFlag(bool run) { m_run = run; }
  void SetRestartFlag(bool restart) { m_restart = restart; }
  bool GetRunFlag() const { return m_run; }
  bool GetRestartFlag() const { return m_restart; }
  int GetActCount() const { return m_actCount; }

  int m_threadNumber = 0;
  int m_threadCount = 0;

  // Appends "time    text" (no line end of its own) to log/qorlogic_thread_exception_Y_MM_DD.log
  // or log/qorlogic_thread_process_Y_MM_DD.log in code page 936.
  static void WriteExceptionLog(const std::wstring& text);
  static void WriteProcessLog(const std::wstring& text);

  // Process-wide single-thread mode: every pipeline of every thread acts on every tick, one act at a
  // time across the process.
  static void SetSingleThreadMode(bool on);
  static bool IsSingleThreadMode();

  // Test hooks: tick and idle nap lengths, a fixed seed for the start offsets, the act count.
  static void SetTimingForTesting(int tickMs, int napMs);
  static void SetSeedForTesting(std::optional<unsigned> seed);
  void SetActCountForTesting(int count) { m_actCount = count; }
  // One pass of the loop after the wait (the run flag, restart and acting steps).
  void RunOnePassForTesting() { Pass(); }
  // Draws the start offsets as the body does.
  void DrawOffsetsForTesting() { DrawOffsets(); }

 private:
  void DrawOffsets();
  // False when the run flag was clear (the caller naps).
  bool Pass();
  static int TickLimit(double period);

  std::thread m_thread;
  std::thread::id m_threadId;
  platform::sync::Event m_close{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::Event m_finished{platform::sync::Event::Mode::kManualReset, false};
  std::atomic<bool> m_abandoned{false};
  CDLLObject* m_stuck = nullptr;
  std::vector<CDLLObject*> m_dlls;  // not owned
  std::wstring m_name;
  std::atomic<bool> m_run{false};
  std::atomic<bool> m_restart{true};
  std::vector<LogicPipeline*> m_pipelines;  // owned
  CRedisLink m_redisLink;                   // the keys of every pipeline's acts
  std::mt19937 m_random;
  std::atomic<int> m_actCount{0};  // read by the engine for its reports
};

}  // namespace qorlogic
