#pragma once
// The last guard of an orderly stop of qorlogic: once a stop is requested, the main thread has a
// grace period to finish its unload. A main thread still held after it is reported: when it is
// inside a strategy call (an entry point or another call that never returns) as "strategy <...> did
// not stop" on the console, in the run log and the fault file, else as "qorlogic did not stop" on
// the console and in the run log. Calls of other threads (one given up earlier goes on forever) are
// not what holds the stop and are not named. The process then ends with the given status without
// running destructors (the call may still run).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/signals/signals.h"

namespace qorlogic {

class CStopWatchdog {
 public:
  // Paths UTF-8: the run log of the day the stop came is given by runLogFolder/baseName. The thread
  // that constructs the watch is the main thread it watches. exitProcess ends the process (tests
  // give their own); std::_Exit when empty.
  CStopWatchdog(platform::signals::CStopRequest& request, int graceMs, int exitStatus, std::string runLogFolder,
                std::string baseName, std::wstring faultFile, std::function<void(int)> exitProcess = {});
  // The main thread is done: the watch ends.
  ~CStopWatchdog();
  CStopWatchdog(const CStopWatchdog&) = delete;
  CStopWatchdog& operator=(const CStopWatchdog&) = delete;

 private:
  void Watch();
  // Waits ms for the end of the watch; true when it ended.
  bool WaitForDone(int64_t ms);

  platform::signals::CStopRequest& m_request;
  const int m_graceMs;
  const int m_exitStatus;
  const std::string m_runLogFolder;
  const std::string m_baseName;
  const std::wstring m_faultFile;
  const std::thread::id m_mainThread;
  const std::function<void(int)> m_exitProcess;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace qorlogic
