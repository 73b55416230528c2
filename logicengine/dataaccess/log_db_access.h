#pragma once
// The logic engine's log object: strategy log texts collected in memory and written in batches to
// daily files, one per strategy: <program folder>/log/logic-Y-MM-DD/<strategy>.txt (code page 936).
// Its connection is opened like the others but no statement uses it.
#include <string>
#include <vector>

#include "logicengine/dataaccess/access_object.h"
#include "platform/time/system_time.h"

namespace qorlogic::Zaftdatalink {

class CLogDBAccess : public CAccessObject {
 public:
  static constexpr int kDefaultBatchSize = 100;
  static constexpr int kMaxBatchSize = 3000;

  // Pending lists empty, batch size 100, last flush time now, program folder noted.
  CLogDBAccess();
  // Writes the entries still pending, so that the last texts before a stop are kept.
  ~CLogDBAccess();

  // Keeps the text under its strategy name (see FindStrategyName) with the current time; false,
  // and nothing kept, when the text has none. Writes the pending batch when it holds the batch size
  // of entries or when the minute or the hour differs from the last write. Thread-safe.
  bool AddLogText(const std::wstring& text);
  // Appends each text, as "time text\r\n", to the file of its name in the folder of the first
  // entry's date; one open per distinct name. The lists are parallel. A file that cannot be
  // written is reported on the console and skipped. Always true. Touches no member but the
  // program folder, so it may run beside AddLogText.
  bool InsertLogToDiskFile(const std::vector<std::wstring>& names, const std::vector<std::wstring>& texts,
                           const std::vector<SystemTime>& times);

  // Values above 3000 or below 0 count as 3000 from the next text on; 0 writes every text at once.
  void SetBatchSize(int size);
  int GetBatchSize() const;
  size_t PendingCount() const;

  // The text between the first '[' and the first ']' when that ']' comes at least two characters
  // after the '['; false otherwise.
  static bool FindStrategyName(const std::wstring& text, std::wstring& name);

 private:
  void FlushLocked(const SystemTime& now);

  std::vector<std::wstring> m_pendingNames;
  std::vector<SystemTime> m_pendingTimes;
  std::vector<std::wstring> m_pendingTexts;
  SystemTime m_lastFlush;
  std::wstring m_programFolder;
  int m_batchSize = kDefaultBatchSize;
};

}  // namespace qorlogic::Zaftdatalink
