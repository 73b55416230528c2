#pragma once
// The process-wide debug and error log: debug lines filtered by the unit01 switches, queued debug
// records filed once a minute, the time of each error code, and which point had which error.
#include <map>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"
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
  int sourceKind = 0;
};

class CDebugLog {
 public:
  static CDebugLog* GetInstance();
  // Stops the writer thread (after its last report and flush), deletes the instance.
  static void ReleaseInstance();

  virtual ~CDebugLog();

  bool ReadDebugSettings();
  // Shows the message when the filter lets it pass (level 2 always passes).
  bool DebugLog(int type, const std::wstring& message, int level);
  // Prints the message verbatim; with debug output on also appends it to the day's debug file.
  void WriteDebugFile(const std::wstring& message);
  void AddDebugRecord(const std::wstring& text);
  bool SetErrCode(int errCode, bool writeNow);
  bool SetPointError(int errCode, const DataPointEntry& point);
  bool SetPointsError(int errCode, const std::vector<DataPointEntry>& points);
  bool SetNamedPointError(const std::wstring& pointName, int sourceKind, int errCode);
  void SetCommonDBAccess(Zaftdatalink::CCommonDBAccess* access);

 private:
  CDebugLog();
  void WriterThread();
  void ReportErrors();
  void ReportErrorCodes(int minutes);
  void ReportPointErrors(int minutes);
  void FlushDebugRecords();
  void WriteErrCodeLog(const platform::time::OleDateTime& time, int errCode);

  int m_debugType = 0;
  int m_debugLevel = 0;
  int m_debugOut = 0;
  std::map<int, platform::time::OleDateTime> m_errCodes;
  std::map<std::wstring, PointErrorInfo> m_pointErrors;
  std::vector<std::pair<platform::time::OleDateTime, std::wstring>> m_debugQueue;
  Zaftdatalink::CCommonDBAccess* m_commonAccess = nullptr;
  platform::sync::StoppableThread m_writer;
};
