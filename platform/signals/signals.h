#pragma once
// Console control events on Linux: SIGINT (Ctrl+C), SIGTERM (stop request of the system or an
// operator) and SIGHUP (the terminal went away, as a closed console window). They are blocked in
// every thread and received by one listening thread, which hands each to a handler. The handler
// runs on that thread; a program whose stop must run on its main thread lets the handler record
// the event in a CStopRequest, which the main loop polls or waits on.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sync/event.h"

namespace platform::signals {

enum class ConsoleEvent {
  kInterrupt,  // SIGINT
  kTerminate,  // SIGTERM
  kHangUp,     // SIGHUP
};

// "SIGINT", "SIGTERM", "SIGHUP".
const char* ConsoleEventName(ConsoleEvent event);

// Blocks the three signals in the calling thread; threads started from it afterwards inherit the
// block. Call it on the main thread before any other thread starts, so that no thread takes them
// with their default action (ending the process) and a signal sent before the listener runs stays
// pending for it. False when the mask cannot be changed.
bool BlockConsoleSignals();

class CConsoleSignalListener {
 public:
  using Handler = std::function<void(ConsoleEvent)>;

  CConsoleSignalListener() = default;
  // Stops the listening thread (destroyed from its own handler: lets it end by itself).
  ~CConsoleSignalListener();
  CConsoleSignalListener(const CConsoleSignalListener&) = delete;
  CConsoleSignalListener& operator=(const CConsoleSignalListener&) = delete;

  // Blocks the signals in the calling thread and starts the listening thread, which calls handler
  // once for every signal received, one call at a time, in order (also for signals that were
  // already pending). Threads that already run keep their own mask: start the listener (or call
  // BlockConsoleSignals) on the main thread before any other thread. An exception leaving the
  // handler is dropped. False (nothing started) when a listener of this object runs, the handler
  // is empty, or the thread cannot be set up.
  bool Start(Handler handler);
  // Ends the listening thread, waiting for a handler call in progress. Called from the handler, it
  // only tells the thread to end after the handler returns; Running() stays true until a Stop from
  // another thread (or the destructor) has joined it. The signals stay blocked: later ones stay
  // pending until a listener runs again.
  void Stop();
  bool Running() const;

 private:
  static void Listen(int signalFd, int wakeFd, Handler handler);

  mutable std::mutex m_lock;
  std::thread m_thread;
  int m_signalFd = -1;
  int m_wakeFd = -1;
};

// A stop asked by a console event, handed from the listening thread to the main loop. Thread-safe.
class CStopRequest {
 public:
  // Records the event and sets the stop event. True for the first request; later ones are only
  // counted (a program may treat a repeated Ctrl+C as "end now").
  bool Request(ConsoleEvent event);
  bool StopRequested() const;
  // The event of the first request; nullopt before one.
  std::optional<ConsoleEvent> FirstEvent() const;
  int RequestCount() const;
  // Waits at most timeoutMs for a request; true when one was made (it stays made).
  bool WaitForRequest(int64_t timeoutMs);
  // The manual-reset event set by the first request, for loops that wait on several things.
  platform::sync::Event& StopEvent() { return m_stopEvent; }

 private:
  mutable std::mutex m_lock;
  std::optional<ConsoleEvent> m_first;
  int m_count = 0;
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset};
};

}  // namespace platform::signals
