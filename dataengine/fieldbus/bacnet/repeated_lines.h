#pragma once
// Holds back log lines that come in floods. Each kind of line gets one line per window (a minute by
// default): the first of a window is written, the others are only counted, and the count is
// written as one line when the window has ended, before the next line of the kind or at the next
// Flush. Thread-safe.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CRepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CRepeatedLines(Clock::duration window = std::chrono::minutes(1)) : m_window(window) {}

  // Whether a line of kind may be written at now. When a window of the kind with held-back lines
  // has ended, summary is set to the line that counts them (write it first); else it is emptied.
  bool Admit(const std::string& kind, Clock::time_point now, std::wstring& summary);
  // The count lines of every kind whose window has ended; those kinds start afresh.
  std::vector<std::wstring> Flush(Clock::time_point now);
  // Lines held back so far in the open windows.
  int HeldBack();

  static std::wstring SummaryLine(const std::string& kind, int count);

 private:
  struct Window {
    Clock::time_point start;
    int heldBack = 0;
  };
  const Clock::duration m_window;
  std::mutex m_lock;
  std::map<std::string, Window> m_windows;
};
