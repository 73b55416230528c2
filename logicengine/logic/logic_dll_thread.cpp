/*
 * Runs strategies on named background threads and stamps their timing into Redis. A started body
 * waits one tick, then makes a pass that counts a tick on its pipelines and acts those whose
 * counter has reached the limit; an act calls ActOnce on its unblocked strategies and puts their
 * keys on the thread's Redis link. The order of use is AddDll, AddPipeline, SetRunFlag and
 * StartThread, then StopThread, which calls Exit on the strategies and deletes the pipelines. The
 * close event cuts the tick and nap waits short, and the finished event tells StopThread that the
 * body can be joined. In single-thread mode one process-wide lock makes the acts of different
 * threads take turns.
 */
#include "logicengine/logic/logic_dll_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/mq/redis_manager.h"
#include "common/settings/install_settings.h"
#include "common/tools/path_functions.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::FormatW;

// The floor AddPipeline puts under a pipeline's period, and the period Pass falls back on when the
// shortest one is zero or negative. One second gives a limit of 10 ticks.
constexpr double kMinBuiltPeriod = 1.0;
constexpr double kSetThreadNameVersion = 3.2;
constexpr int kMsPerSecond = 1000;
// Milliseconds per counted tick. It equals the default of g_tickMs but does not follow it: a
// changed tick length changes how long a limit lasts, not how many ticks it has.
constexpr int kTickDivisor = 100;

std::atomic<int> g_tickMs{100};
// Slept in addition to the normal tick while the run flag is clear, so with the defaults an idle
// thread looks at the flag about every 5.1 s.
std::atomic<int> g_napMs{5000};
std::mutex g_seedLock;
std::optional<unsigned> g_seed;
std::atomic<bool> g_singleThreadMode{false};
// Serialises every act of every thread in single-thread mode. A thread given up inside an act keeps
// the lock it holds; the threads started after that use a new one (see StopThread).
std::mutex g_singleThreadLockGuard;
// Shared so that an act still holding the old mutex keeps it alive after RenewSingleThreadLock has
// put another one here.
std::shared_ptr<std::timed_mutex> g_singleThreadLock = std::make_shared<std::timed_mutex>();

// Returns a copy of the pointer. The caller must keep that copy for as long as it holds the mutex,
// because the global one may be replaced meanwhile.
std::shared_ptr<std::timed_mutex> SingleThreadLock() {
  std::lock_guard<std::mutex> guard(g_singleThreadLockGuard);
  return g_singleThreadLock;
}

// Swaps the pointer without touching the old mutex, which is destroyed when the last copy of its
// pointer goes.
void RenewSingleThreadLock() {
  std::lock_guard<std::mutex> guard(g_singleThreadLockGuard);
  g_singleThreadLock = std::make_shared<std::timed_mutex>();
}

void Print(const std::wstring& text) { platform::console::Write(text); }

std::wstring NowText() {
  SystemTime now = platform::time::LocalNow();
  return FormatW(L"%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                 now.wSecond);
}

// {"time": "Y-m-d H:M:S"} of now, in ASCII (the same bytes in code page 936).
class TimeValueText {
 public:
  // The time is taken at construction, so where the object is created in Act decides which moment
  // a key records.
  TimeValueText() {
    const SystemTime now = platform::time::LocalNow();
    const int n = std::snprintf(m_text, sizeof(m_text), "{\"time\": \"%04d-%02d-%02d %02d:%02d:%02d\"}", now.wYear,
                                now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
    // error. The length is therefore capped at 63, and an error gives an empty text. The usual
    // text has 31 characters.
    m_length = n > 0 ? std::min(static_cast<size_t>(n), sizeof(m_text) - 1) : 0;
  }
  // The view points into this object and is valid only while the object lives.
  std::string_view Text() const { return std::string_view(m_text, m_length); }

 private:
  char m_text[64];
  size_t m_length = 0;
};

// A connection to the installation's Redis server (AUTH when a password is set); null when none.
std::unique_ptr<RedisManager> ConnectRedis() {
  const settings::InstallSettings install = settings::Install();
  auto redis = std::make_unique<RedisManager>();
  // The password has to be in place before Init, which makes the connection.
  redis->SetPassword(install.redisPassword);
  if (!redis->Init(platform::text::Utf8ToWide(install.redisHost), install.redisPort)) return nullptr;
  return redis;
}

// SET in code page 936; the reply is not looked at.
void SetOn(RedisManager& redis, const std::wstring& key, const std::wstring& value) {
  redis.set_value(platform::text::WideToCp936(key), platform::text::WideToCp936(value));
}

// The format receives year, month and day as integers in that order, so each day gets its own
// file. The line is dropped silently when the log folder cannot be made.
void AppendThreadLog(const wchar_t* format, const std::wstring& text) {
  std::wstring folder;
  GetModuleDirectory(folder);
  folder += L"/log";
  if (!CreateFolderIfMissing(folder)) return;
  SystemTime now = platform::time::LocalNow();
  std::wstring path = folder + L"/" + FormatW(format, now.wYear, now.wMonth, now.wDay);
  std::wstring line = FormatW(L"%4d-%02d-%02d %02d:%02d:%02d    ", now.wYear, now.wMonth, now.wDay, now.wHour,
                              now.wMinute, now.wSecond) +
                      text;
  platform::files::AppendLineCp936(platform::text::WideToUtf8(path), line);
}

}  // namespace

// ---------------------------------------------------------------- Redis

bool SetRedisValues(const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  std::unique_ptr<RedisManager> redis = ConnectRedis();
  if (!redis) return false;
  for (const auto& [key, value] : pairs) SetOn(*redis, key, value);
  return true;
}

bool SetRedisValue(std::wstring key, std::wstring value) { return SetRedisValues({{key, value}}); }

// The probing connection is a temporary and closes at once; only whether it could be made counts.
bool CheckRedisServer() { return ConnectRedis() != nullptr; }

// ---------------------------------------------------------------- pipeline

LogicPipeline::LogicPipeline(std::wstring threadName) : m_threadName(std::move(threadName)) {}

// The period starts at kInitialPeriod, so the first ordinary strategy sets it: adding 5.0 gives
// 5.0, and adding 8.0 after that leaves 5.0. The lock covers the period only, so strategies have
// to be added before a thread acts the pipeline.
void LogicPipeline::AddDll(CDLLObject* host) {
  m_dlls.push_back(host);
  std::lock_guard<std::mutex> lock(m_periodLock);
  if (host->m_period < m_period) m_period = host->m_period;
}

// Locked because CLogicManager::SetLogicPeriod can change the period while the thread body reads
// it in a pass.
double LogicPipeline::GetPeriod() {
  std::lock_guard<std::mutex> lock(m_periodLock);
  return m_period;
}

// Takes the value as it is. The one-second floor belongs to AddPipeline, and Pass deals with zero
// and negative periods.
void LogicPipeline::SetPeriod(double period) {
  std::lock_guard<std::mutex> lock(m_periodLock);
  m_period = period;
}

// A borrowed link wins. Otherwise the pipeline's own link is made on first need and kept for the
// following acts.
CRedisLink* LogicPipeline::Link() {
  if (m_link) return m_link;
  if (!m_ownLink) m_ownLink = std::make_unique<CRedisLink>();
  return m_ownLink.get();
}

// The index is the strategy's position in m_dlls and must be within it. The reference stays valid
// until m_keys is resized, which happens on the first call after another AddDll.
const LogicPipeline::Keys& LogicPipeline::KeysOf(size_t index, const std::wstring& name) {
  if (m_keys.size() != m_dlls.size()) m_keys.resize(m_dlls.size());
  Keys& keys = m_keys[index];
  // The made flag tells an entry that was never filled from one whose strategy has an empty name.
  // A changed name rebuilds both keys.
  if (!keys.made || keys.name != name) {
    keys.name = name;
    keys.heartbeat = platform::text::WideToCp936(
        FormatW(L"LogicThread##heartbeat##%ls##%ls", m_threadName.c_str(), name.c_str()));
    keys.actTime = platform::text::WideToCp936(
        FormatW(L"LogicThread##actoncetime##%ls##%ls", m_threadName.c_str(), name.c_str()));
    keys.made = true;
  }
  return keys;
}

bool LogicPipeline::Act(int count) {
  // Read once, so that the printed line and the choice of link agree. CheckRedis sets the flag
  // after a restart of the run, and the result stands for the acts that follow.
  const bool redis = m_redisValid;
  Print(redis ? L"Redis Valid.\r\n" : L"Redis Not Valid.\r\n");
  // One kept connection carries the keys of every act; it is checked (and made again when the
  // server dropped it) once per act.
  CRedisLink* link = redis ? Link() : nullptr;
  // Once a flush fails, linked stays false for the rest of this act: the later strategies still
  // act but queue no keys, and the next act tries Ensure again.
  bool linked = link != nullptr && link->Ensure();
  bool result = true;
  for (size_t i = 0; i < m_dlls.size(); ++i) {
    CDLLObject* host = m_dlls[i];
    // A blocked strategy does not act, and no key says it did.
    if (host->IsBlocked()) continue;
    const std::wstring& name = host->GetDllName();
    // The heartbeat holds the time before the strategy acts and is written out before it acts, so
    // that a strategy that hangs shows it; the replies of the act's keys are read once, at its end.
    if (linked) {
      TimeValueText value;
      link->AppendSet(KeysOf(i, name).heartbeat, value.Text());
      linked = link->Flush();
    }
    // The unit name carries the thread name only, so strategies sharing a pipeline write the same
    // unit.
    if (m_startupKey) {
      if (CLogicDataAccess* access = host->GetDataAccess()) {
        access->SetUnitValue(L"StartupTime" + m_threadName, NowText());
      }
    }
    if (!host->ActOnce(count)) result = false;
    // Queued even when ActOnce returned false: the key tells that the call came back, not that it
    // succeeded.
    if (linked) {
      TimeValueText value;
      link->AppendSet(KeysOf(i, name).actTime, value.Text());
    }
  }
  if (linked) link->Finish();
  // Cleared after the loop, so that the flag holds for all strategies of this first act.
  // CheckRedis raises it again after a restart.
  m_startupKey = false;
  return result;
}

// ---------------------------------------------------------------- thread

CLogicDllThread::CLogicDllThread(std::wstring name) : m_name(std::move(name)) {}

CLogicDllThread::~CLogicDllThread() {
  // An abandoned body may come back and use the pipelines; its owner keeps this object for good.
  if (m_abandoned) return;
  // Destroying a std::thread that is still joinable terminates the process, so it is joined or
  // detached first. Unlike StopThread, the join here has no time limit.
  if (m_thread.joinable()) {
    m_close.Set();
    if (std::this_thread::get_id() != m_thread.get_id()) {
      m_thread.join();
    } else {
      m_thread.detach();
    }
  }
  // Only the pipelines are owned. The strategies are left alone and get no Exit here; that is
  // StopThread's work.
  for (LogicPipeline* pipeline : m_pipelines) delete pipeline;
  m_pipelines.clear();
}

void CLogicDllThread::AddDll(CDLLObject* host) {
  std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
  if (CLogicBase* logic = host->GetLogic()) {
    CStrategyCall call(*host);
    std::wstring version;
    // The calls run strategy code, which may throw. The failure is printed and the host still
    // joins the thread, only without having learned its name.
    try {
      version = logic->GetInterfaceVersion();
      if (CDLLObject::ReadInterfaceVersion(version) >= kSetThreadNameVersion) logic->SetThreadName(m_name);
    } catch (...) {
      Print(FormatW(L"ERROR: Logic(%ls) failed to take its thread name.", host->GetDllName().c_str()) + L"\r\n");
    }
  }
  m_dlls.push_back(host);
}

// Builds the pipelines anew from m_dlls. The body walks m_pipelines without a lock, so this must
// not run while the thread does.
bool CLogicDllThread::AddPipeline() {
  for (LogicPipeline* pipeline : m_pipelines) delete pipeline;
  m_pipelines.clear();
  for (CDLLObject* host : m_dlls) {
    auto* pipeline = new LogicPipeline(m_name);
    pipeline->SetRedisLink(&m_redisLink);
    pipeline->AddDll(host);
    // A strategy with a period of 0.5 s gets a pipeline of 1.0 s, hence a limit of 10 ticks
    // instead of 5.
    if (pipeline->GetPeriod() < kMinBuiltPeriod) pipeline->SetPeriod(kMinBuiltPeriod);
    m_pipelines.push_back(pipeline);
  }
  return true;
}

std::wstring CLogicDllThread::PrintInfo() {
  std::wstring text = FormatW(L"Thread Name: %ls", m_name.c_str()) + L"\r\n";
  for (LogicPipeline* pipeline : m_pipelines) {
    std::wstring line = L"    |----";
    const auto& dlls = pipeline->GetDlls();
    for (size_t i = 0; i < dlls.size(); ++i) {
      // Shows the strategy's own period, which differs from the pipeline's after the floor in
      // AddPipeline or a later SetPeriod.
      line += dlls[i]->GetDllName() + FormatW(L"(Period: %.1f seconds)", dlls[i]->m_period);
      line += i + 1 < dlls.size() ? L"--->" : L"----|";
    }
    text += line + L"\r\n";
  }
  return text;
}

void CLogicDllThread::StartThread() {
  // Stays joinable after the body has ended by itself, so StopThread has to come before another
  // start.
  if (m_thread.joinable()) return;
  // Cleared before the body starts, so a stop asked right after the start is never lost.
  m_close.Reset();
  m_finished.Reset();
  try {
    m_thread = std::thread([this] {
      // An exception leaving the function of a std::thread terminates the process, so it is caught
      // and logged here.
      try {
        Run();
      } catch (...) {
        WriteExceptionLog(FormatW(L"[SYSTEM]LogicThread(%ls) ended by an exception\r\n", m_name.c_str()));
      }
      // Set after a normal end and after a caught exception alike; otherwise StopThread would wait
      // its full time and abandon a thread that is already done.
      m_finished.Set();
    });
    m_threadId = m_thread.get_id();
  } catch (const std::system_error& e) {
    // When the system cannot create a thread, m_thread stays empty, so IsStarted reports false and
    // StartThread can be tried again.
    Print(FormatW(L"ERROR: _beginthreadex failed( Threadname:%ls,errCode:%d)", m_name.c_str(), e.code().value()) +
          L"\r\n");
  }
}

bool CLogicDllThread::StopThread(int waitMs) {
  // A repeated stop of an abandoned thread answers at once instead of waiting again.
  if (m_abandoned) return false;
  m_close.Set();
  if (m_thread.joinable()) {
    if (std::this_thread::get_id() == m_thread.get_id()) {
      m_thread.detach();
    } else if (m_finished.Wait(waitMs < 0 ? 0 : waitMs)) {
      m_thread.join();
    } else {
      // A strategy call that never returns: the body holds its strategy's lock and may come back
      // at any time, so nothing it uses is touched again.
      m_stuck = nullptr;
      // The hosts are asked without taking their locks, since the body may never release the one
      // it holds.
      for (CDLLObject* host : m_dlls) {
        if (host->IsInCall()) m_stuck = host;
      }
      // The destructor and CLogicManager::UnloadAll read this flag and then leave the thread, its
      // pipelines and its strategies in place.
      m_abandoned = true;
      m_thread.detach();
      m_threadId = {};
      // The body may hold the single-thread lock for good: later acts serialise on a new one.
      RenewSingleThreadLock();
      return false;
    }
  }
  m_threadId = {};
  m_redisLink.Drop();
  for (LogicPipeline* pipeline : m_pipelines) {
    for (CDLLObject* host : pipeline->GetDlls()) {
      std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
      if (CLogicBase* logic = host->GetLogic()) {
        CStrategyCall call(*host);
        // An exception from one strategy's Exit is swallowed, so that the others still get theirs
        // and the pipelines are still deleted.
        try {
          logic->Exit();
        } catch (...) {
        }
      }
    }
    delete pipeline;
  }
  // m_dlls is kept, so AddPipeline can build the pipelines again; a body started without that
  // would find nothing to act.
  m_pipelines.clear();
  return true;
}

bool CLogicDllThread::CheckRedis(LogicPipeline* pipeline) {
  for (CDLLObject* host : pipeline->GetDlls()) {
    std::lock_guard<std::recursive_timed_mutex> lock(host->GetLock());
    if (CLogicBase* logic = host->GetLogic()) {
      CStrategyCall call(*host);
      try {
        logic->Reset();
      } catch (...) {
        // A failed Reset is logged and does not keep the other strategies from being reset, nor
        // the Redis check from being made.
        WriteExceptionLog(FormatW(L"[SYSTEM]Logic(%ls) Reset Failed\r\n", host->GetDllName().c_str()));
      }
    }
  }
  pipeline->SetRedisValid(CheckRedisServer());
  pipeline->SetStartupKeyFlag(true);
  return true;
}

// Whole ticks, rounded down: 1.25 s is 1250 ms and gives 12 ticks. Pass never asks for more than
// kMaxTickPeriod, whose 14400000 ms fit an int and give 144000 ticks.
int CLogicDllThread::TickLimit(double period) { return static_cast<int>(period * kMsPerSecond) / kTickDivisor; }

// Starts the counters at random points so that pipelines do not all act on the same tick. A period
// of 1 s has 10 ticks and draws 0 to 8, so with that limit the first act comes on the 10th to the
// 2nd pass.
void CLogicDllThread::DrawOffsets() {
  unsigned seed = 0;
  {
    std::lock_guard<std::mutex> lock(g_seedLock);
    seed = g_seed ? *g_seed : static_cast<unsigned>(platform::time::Clock().UnixSeconds());
  }
  // Seeded once, then drawn from in pipeline order, so a fixed seed with the same periods gives
  // the same offsets.
  m_random.seed(seed);
  for (LogicPipeline* pipeline : m_pipelines) {
    int ticks = TickLimit(pipeline->GetPeriod());
    // Built pipelines last at least 1 s, so the divisor is at least 9; a smaller one starts at 0.
    pipeline->m_counter = ticks > 1 ? static_cast<int>(m_random() % static_cast<unsigned>(ticks - 1)) : 0;
  }
}

void CLogicDllThread::Run() {
  DrawOffsets();
  for (;;) {
    // The wait on the close event is also the tick timer: a time-out means one more tick, a signal
    // means stop.
    if (m_close.Wait(g_tickMs.load())) break;
    if (!Pass()) {
      if (m_close.Wait(g_napMs.load())) break;
    }
  }
  // The closing line goes through the data access of the first strategy, so a thread without
  // pipelines or without data access ends without it.
  if (!m_pipelines.empty() && !m_pipelines.front()->GetDlls().empty()) {
    CDLLObject* first = m_pipelines.front()->GetDlls().front();
    if (CLogicDataAccess* access = first->GetDataAccess()) {
      access->WriteLog(FormatW(L"[SYSTEM]LogicThread(%02d::%d::%ls) Recv Close Event", m_threadNumber, m_threadCount,
                               m_name.c_str()));
    }
  }
}

bool CLogicDllThread::Pass() {
  if (!m_run) {
    // Makes the first pass after a pause go through CheckRedis again, as a fresh start does. The
    // tick counters keep their values meanwhile.
    m_restart = true;
    return false;
  }
  if (m_restart) {
    // All pipelines are reset before any of them acts in this pass.
    for (LogicPipeline* pipeline : m_pipelines) CheckRedis(pipeline);
    m_restart = false;
  }
  // One limit serves the whole thread. Pipelines of 2 s and 5 s both act every 20 ticks, because
  // the shorter period decides.
  double shortest = kMaxTickPeriod;
  for (LogicPipeline* pipeline : m_pipelines) {
    double period = pipeline->GetPeriod();
    if (period < shortest) shortest = period;
  }
  // Without this a period of zero would give a limit of 0, and the pipelines would act on every
  // pass.
  if (shortest <= 0) shortest = kMinBuiltPeriod;
  const int limit = TickLimit(shortest);

  for (size_t i = 0; i < m_pipelines.size(); ++i) {
    LogicPipeline* pipeline = m_pipelines[i];
    // Lifts the initial -1 of a pipeline for which no start offset was drawn.
    if (pipeline->m_counter < 0) pipeline->m_counter = 0;
    ++pipeline->m_counter;
    // The counter still grows in this mode but is neither compared nor reset, so once the mode is
    // switched off, a counter past the limit acts on the next pass.
    if (g_singleThreadMode) {
      Print(L"     \r\n");
      Print(FormatW(L"!!!!!!!! INFO: SingleThreadMode: ActLogic: pipeliine %d !!!!!!!!", static_cast<int>(i)) +
            L"\r\n");
      Print(L"     \r\n");
      // The act waits its turn, but a stop is still noticed while another thread acts.
      const std::shared_ptr<std::timed_mutex> actLock = SingleThreadLock();
      // Declared after actLock, so the mutex is released before the pointer that keeps it alive
      // goes.
      std::unique_lock<std::timed_mutex> lock(*actLock, std::defer_lock);
      // Tries for one tick at a time, but at least 10 ms, so a very short tick does not turn this
      // into a busy loop.
      while (!lock.try_lock_for(std::chrono::milliseconds(std::max(g_tickMs.load(), 10)))) {
        // Returning true skips the nap; the next tick wait in Run sees the close event and ends
        // the loop.
        if (m_close.IsSet()) return true;
      }
      std::wstring names;
      for (CDLLObject* host : pipeline->GetDlls()) names += host->GetDllName() + L";";
      WriteProcessLog(L"单线程调试模式策略流程执行开始: " + names + L"\r\n");
      pipeline->Act(m_actCount.load());
      ++m_actCount;
      WriteProcessLog(L"单线程调试模式策略流程执行结束: " + names + L"\r\n\r\n");
    } else if (pipeline->m_counter >= limit) {
      // Reset before the act. Ticks are not counted while the strategies run, so the distance
      // between two acts is the limit plus the time the pass takes.
      pipeline->m_counter = 0;
      bool acted = pipeline->Act(m_actCount.load());
      ++m_actCount;
      if (!acted) {
        WriteExceptionLog(FormatW(L"[SYSTEM]LogicThread(%02d::%d::%ls) ActLogic Failed(Maybe Some Child Logic)",
                                  m_threadNumber, m_threadCount, m_name.c_str()));
      }
    }
    // Starts over at 100000000, far below the largest int, so the count handed to the strategies
    // does not overflow.
    if (m_actCount >= kActCountWrap) m_actCount = 0;
  }
  return true;
}

void CLogicDllThread::WriteExceptionLog(const std::wstring& text) {
  AppendThreadLog(L"qorlogic_thread_exception_%d_%02d_%02d.log", text);
}

void CLogicDllThread::WriteProcessLog(const std::wstring& text) {
  AppendThreadLog(L"qorlogic_thread_process_%d_%02d_%02d.log", text);
}

void CLogicDllThread::SetSingleThreadMode(bool on) { g_singleThreadMode = on; }

bool CLogicDllThread::IsSingleThreadMode() { return g_singleThreadMode; }

// A running body uses the new lengths from its next wait on.
void CLogicDllThread::SetTimingForTesting(int tickMs, int napMs) {
  g_tickMs = tickMs;
  g_napMs = napMs;
}

// Takes effect at the next DrawOffsets; an empty value goes back to seeding from the clock.
void CLogicDllThread::SetSeedForTesting(std::optional<unsigned> seed) {
  std::lock_guard<std::mutex> lock(g_seedLock);
  g_seed = seed;
}

}  // namespace qorlogic
