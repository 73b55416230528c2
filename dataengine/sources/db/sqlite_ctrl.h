#pragma once
// The engine of "DB-SQLITE" points: reads a key/value table of a SQLite file (path param1, key
// param2, table param3, key column param4, value column param5 of the first point; each point's
// row is named by its param6) and writes changed values back into that row. The file is opened for
// every read cycle and every write and never created. The key is never printed.
//
// Threads: a value thread (a read cycle every param7 seconds, 60 when empty, at least 1) and a
// point thread (the copy step every 2 s).
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/point/data_point_entry.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace Zaftdatalink {
class CLogDBAccess;
}

class CSqliteCtrl {
 public:
  using ValueSet = std::vector<std::pair<std::wstring, std::wstring>>;

  CSqliteCtrl();
  virtual ~CSqliteCtrl();
  CSqliteCtrl(const CSqliteCtrl&) = delete;
  CSqliteCtrl& operator=(const CSqliteCtrl&) = delete;

  void SetPointList(const std::vector<DataPointEntry>& points);
  void SetIndex(int index) { m_index = index; }
  void SetLogSession(Zaftdatalink::CLogDBAccess* session) { m_logSession = session; }
  bool Init();
  bool Exit();

  void UpdateValue();
  void UpdatePoint();
  void GetValueSet(ValueSet& values);
  bool SetValue(const std::wstring& name, const std::wstring& value);
  void TerminateUpdateValueThread();
  void TerminateUpdatePointThread();
  static void PrintLog(const std::wstring& text, bool flag);

  static int ThreadUpdateValueFunc(CSqliteCtrl* engine);
  static int ThreadUpdatePointFunc(CSqliteCtrl* engine);

  int GetReadIntervalSeconds() const { return m_interval; }
  std::vector<DataPointEntry> GetPointList();
  // Length of the read interval's one-second pauses and of the point period (1000, 2000).
  static constexpr int kSecondMs = 1000;
  static constexpr int kPointMs = 2000;
  void SetPeriodsForTesting(int secondMs, int pointMs) {
    m_secondMs = secondMs;
    m_pointMs = pointMs;
  }
  int SecondMs() const { return m_secondMs; }
  int PointMs() const { return m_pointMs; }

 private:
  bool ValidNames() const;

  std::string m_path, m_key, m_table, m_keyColumn, m_valueColumn;
  std::string m_quotedTable, m_quotedKey, m_quotedValue;
  int m_interval = 60;
  std::atomic<bool> m_exit{false};
  platform::sync::StoppableThread m_valueThread, m_pointThread;
  std::vector<DataPointEntry> m_points;
  Project::Tools::Mutex m_pointLock;
  Project::Tools::Mutex m_valueLock;
  Zaftdatalink::CLogDBAccess* m_logSession = nullptr;
  mutable std::mutex m_readTimeLock;
  SystemTime m_lastRead;
  int m_index = 0;
  std::map<std::wstring, std::wstring> m_cache;
  int m_secondMs = kSecondMs;
  int m_pointMs = kPointMs;
};
