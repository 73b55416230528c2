#pragma once
// The process-wide debug and error log: debug lines filtered by the unit01 switches, queued debug
// records filed once a minute, the time of each error code, and which point had which error. A
// writer thread publishes the recent error codes and point errors to unit08/unit09 and files the
// queued records every 61 s, and once more when the instance is released.
//
// Files, in the folder "log" beside the program, code page 936, "\n" written as CR LF:
// debug_Y_MM_DD.log (debug lines and records) and core_err_Y_MM_DD.log (error codes written at
// once). A file that cannot be written loses the line silently.
//
// Thread safety: every operation may be called from any thread. One lock guards the tables, the
// queue and the file writes; no database work is done while it is held. "Now" is read through
// platform::time::Clock().
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/point/data_point_entry.h"
#include "platform/console/console.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"
#include "platform/time/ole_date_time.h"

namespace Zaftdatalink {
class CCommonDBAccess;
}

struct PointErrorInfo {
  int errCode = 0;
  platform::time::OleDateTime time;
  std::wstring pointName;
  int sourceKind = 0;  // PointSourceType code
};

class CDebugLog {
 public:
  // Created on the first call, with its writer thread; ReleaseInstance runs at process exit.
  static CDebugLog* GetInstance();
  // Stops the writer thread (after its last report and flush), deletes the instance. A later
  // GetInstance starts afresh with empty tables. Blocks for that last pass.
  static void ReleaseInstance();

  virtual ~CDebugLog();

  // Reads debugtype, debuglevel, debugout (and creates debug) from unit01 through the common
  // access object; without one every filter becomes 0. Always true.
  bool ReadDebugSettings();
  // Shows the message when the filter lets it pass (level 2 always passes). False when a filter is
  // off (0) and the level is not 2.
  bool DebugLog(int type, const std::wstring& message, int level);
  // Prints the message verbatim; with debug output on also appends "<time> - <message>" to the
  // day's debug file (the message carries its own line end).
  void WriteDebugFile(const std::wstring& message);
  // The same with the console level given (the file line is written whatever the console shows).
  void WriteDebugFile(const std::wstring& message, platform::console::Level level);
  // Queues the text with the current time; filed by the next flush when unit01 "debug" is on.
  void AddDebugRecord(const std::wstring& text);
  // Records now as the code's latest time; writeNow also appends the error line to the day's
  // core_err file. Always true.
  bool SetErrCode(int errCode, bool writeNow);
  // Records {code, now, name, source kind} under the point's name and now for the code. Always true.
  bool SetPointError(int errCode, const DataPointEntry& point);
  bool SetPointsError(int errCode, const std::vector<DataPointEntry>& points);
  bool SetNamedPointError(const std::wstring& pointName, int sourceKind, int errCode);
  // Sets (or, with nullptr, withdraws) the borrowed object through which settings are read and the
  // reports written; it is also registered as the object of the unit08/unit09 writers. The caller
  // withdraws it before deleting it.
  void SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access);
  // The object set by SetCommonDBAccess (nullptr when withdrawn).
  Zaftdatalink::CCommonDBAccess* GetCommonDBAccess();

  // Tests: one report and flush pass, as the writer thread makes it.
  void RunWriterPassForTesting();
  // Tests: the writer thread's period in clock milliseconds (0 restores 61 s). A test that drives
  // the passes itself sets a period longer than the clock steps it takes.
  static void SetWriterPeriodMsForTesting(int64_t periodMs);
  // Tests: the number of passes the writer thread has completed.
  uint64_t WriterPassCountForTesting() const { return m_writerPasses.load(); }
  // How many periods the writer thread has begun to wait out (it takes the time a period starts from
  // when it begins one).
  uint64_t WriterWaitCountForTesting() const { return m_writerWaits.load(); }

 private:
  // Step of the writer thread's wait while a test clock is installed, so that the thread sees the
  // clock moved by hand within it. On the real clock the thread waits out a period in one wait; a
  // stop ends it at once.
  static constexpr int64_t kWriterStepMs = 1'000;

  CDebugLog();
  void WriterThread();
  void ReportErrors();
  void ReportErrorCodes(int minutes);
  void ReportPointErrors(int minutes);
  void FlushDebugRecords();
  void WriteErrCodeLog(const platform::time::OleDateTime& time, int errCode);
  Zaftdatalink::CCommonDBAccess* ConnectedAccess();

  // Read without the lock by DebugLog; overwritten by ReadDebugSettings.
  std::atomic<int> m_debugType{0};
  std::atomic<int> m_debugLevel{0};
  std::atomic<int> m_debugOut{0};
  std::map<int, platform::time::OleDateTime> m_errCodes;
  std::map<std::wstring, PointErrorInfo> m_pointErrors;
  std::vector<std::pair<platform::time::OleDateTime, std::wstring>> m_debugQueue;
  Zaftdatalink::CCommonDBAccess* m_commonAccess = nullptr;
  std::atomic<uint64_t> m_writerPasses{0};
  std::atomic<uint64_t> m_writerWaits{0};
  platform::sync::StoppableThread m_writer;
};
