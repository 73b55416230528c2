/*
 * Runs a thread beside the main one that ends the process when an orderly stop takes too long.
 * Watch polls for the stop request and then waits out the grace period on the condition variable;
 * the destructor sets m_done under the lock, which makes the thread leave quietly. If the time
 * runs out, the thread logs what holds the main thread, records the strategy if there is one, and
 * exits.
 */
#include "logicengine/engine/stop_watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logicengine/engine/strategy_fault.h"
#include "logicengine/plugin/dll_object.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::FormatW;
using platform::text::Utf8ToWide;

// How often the watch looks for the stop request.
constexpr int64_t kRequestPollMs = 500;

}  // namespace

// m_thread has to stay the last member, because Watch starts at once and uses the others.
CStopWatchdog::CStopWatchdog(platform::signals::CStopRequest& request, int graceMs, int exitStatus,
                             std::string runLogFolder, std::string baseName, std::wstring faultFile,
                             std::function<void(int)> exitProcess)
    : m_request(request),
      m_graceMs(graceMs),
      m_exitStatus(exitStatus),
      m_runLogFolder(std::move(runLogFolder)),
      m_baseName(std::move(baseName)),
      m_faultFile(std::move(faultFile)),
      m_mainThread(std::this_thread::get_id()),
      m_exitProcess(std::move(exitProcess)),
      m_thread([this] { Watch(); }) {}

CStopWatchdog::~CStopWatchdog() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
  }
  m_wake.notify_all();
  // Before a stop request the thread may be inside its poll, which m_wake does not interrupt, so
  // the join can take about 500 ms.
  m_thread.join();
}

bool CStopWatchdog::WaitForDone(int64_t ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; });
}

void CStopWatchdog::Watch() {
  while (!m_request.WaitForRequest(kRequestPollMs)) {
    if (WaitForDone(0)) return;
  }
  if (WaitForDone(m_graceMs)) return;

  // What holds the main thread, not the oldest call of the process: that may be a call given up
  // long before (and recorded then).
  const std::optional<StrategyCallInfo> call = StrategyCallOfThread(m_mainThread);
  const std::wstring what = call ? Utf8ToWide(call->description) : std::wstring(L"qorlogic");
  const SystemTime now = platform::time::LocalNow();
  const std::wstring line = FormatW(L"%04d-%02d-%02d %02d:%02d:%02d    %ls did not stop\r\n", now.wYear, now.wMonth,
                                    now.wDay, now.wHour, now.wMinute, now.wSecond, what.c_str());
  platform::console::Write(what + L" did not stop\r\n");
  platform::files::AppendLineCp936(
      m_runLogFolder + platform::text::Format("/%s_err_%d_%02d_%02d.log", m_baseName.c_str(), now.wYear, now.wMonth,
                                              now.wDay),
      line);
  if (call) RecordStrategyFault(m_faultFile, Utf8ToWide(call->name), Utf8ToWide(call->library), L"did not stop");
  // std::_Exit need not flush open streams, so buffered output is written out first.
  std::fflush(nullptr);
  if (m_exitProcess) {
    m_exitProcess(m_exitStatus);
    return;
  }
  std::_Exit(m_exitStatus);
}

}  // namespace qorlogic
