#include "logicengine/dataaccess/zaft_data_access.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "logicengine/dataaccess/helper_functions.h"
#include "logicengine/plugin/logic_time.h"
#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace qorlogic {

namespace {

using platform::text::Cp936ToWide;
using platform::text::Utf8ToWide;
using platform::text::WideToUtf8;

std::atomic<int> g_refreshPeriodMs{2000};
constexpr int kPublisherStopWaitMs = 5000;
constexpr wchar_t kEngBegin[] = L"<ENG BEGIN>";
constexpr wchar_t kEngEnd[] = L"<ENG END>";
constexpr size_t kEngBeginLength = sizeof(kEngBegin) / sizeof(wchar_t) - 1;
constexpr size_t kEngEndLength = sizeof(kEngEnd) / sizeof(wchar_t) - 1;

void Print(const std::wstring& text) { platform::console::Write(text); }

std::wstring Trim(const std::wstring& text) {
  const wchar_t* blanks = L" \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

CZAFTDataAccess::CZAFTDataAccess(IDataAccessOwner* owner)
    : m_log(std::make_unique<Zaftdatalink::CLogDBAccess>()),
      m_realTime(std::make_unique<Zaftdatalink::CRealTimeDBAccess>()),
      m_common(std::make_unique<Zaftdatalink::CCommonDBAccess>()),
      m_owner(owner) {}

CZAFTDataAccess::~CZAFTDataAccess() { StopWorkers(); }

void CZAFTDataAccess::StopWorkers() {
  StartCommandQueue(false);
  m_worker.RequestStop();
  m_worker.Join();
}

void CZAFTDataAccess::SetRefreshPeriodMsForTesting(int ms) { g_refreshPeriodMs = ms; }

// ---- reads

bool CZAFTDataAccess::GetStringValue(const std::wstring& name, std::wstring& value) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  auto it = m_inputCache.find(name);
  if (it == m_inputCache.end()) return false;
  value = it->second.second;
  return true;
}

bool CZAFTDataAccess::GetDoubleValue(const std::wstring& name, double& value) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  auto it = m_inputCache.find(name);
  if (it == m_inputCache.end()) return false;
  value = platform::text::WideToDouble(it->second.second);
  return true;
}

bool CZAFTDataAccess::GetIntValue(const std::wstring& name, int& value) {
  double d = 0;
  if (!GetDoubleValue(name, d)) return false;
  if (std::isnan(d)) d = 0;
  value = static_cast<int>(std::clamp(std::trunc(d), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  return true;
}

bool CZAFTDataAccess::GetBoolValue(const std::wstring& name, bool& value) {
  double d = 0;
  if (!GetDoubleValue(name, d)) return false;
  value = d != 0.0;
  return true;
}

bool CZAFTDataAccess::IsPointExist(const std::wstring& name) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  return m_inputCache.count(name) != 0;
}

// ---- writes

Zaftdatalink::CRealTimeDataEntry CZAFTDataAccess::MakeEntry(const std::wstring& name,
                                                            const std::wstring& value) const {
  Zaftdatalink::CRealTimeDataEntry entry;
  entry.m_time = platform::time::LocalNow();
  entry.m_name = WideToUtf8(name);
  entry.m_value = value;
  return entry;
}

bool CZAFTDataAccess::WriteValue(const std::wstring& name, const std::wstring& value, WriteKind kind) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  if (m_inputCache.count(name) == 0) return false;
  Zaftdatalink::CRealTimeDataEntry entry = MakeEntry(name, value);
  // The parser's edition writes the output table without a word.
  if (m_parserEdition) return m_realTime->WriteRealTimeData_Output(entry);
  if (!m_publisher) {
    switch (kind) {
      case WriteKind::kString: Print(L"DEBUG: SetValue STRING by outpu table.\r\n"); break;
      case WriteKind::kDouble: Print(L"DEBUG: SetValue DOUBLE by output table.\r\n"); break;
      case WriteKind::kBool: Print(L"DEBUG: SetValue BOOL by output table.\r\n"); break;
      case WriteKind::kInt: Print(L"DEBUG: SetValue INT by output table.\r\n"); break;
    }
    return m_realTime->WriteRealTimeData_Output(entry);
  }
  std::wstring queue = GetCommandQueueName(name);
  switch (kind) {
    case WriteKind::kString: Print(L"DEBUG: SetValue STRING by message queue:\r\n" + queue + L"\r\n"); break;
    case WriteKind::kDouble:
      Print(queue.empty() ? std::wstring(L"DEBUG: SetValue DOUBLE by rabbitmq, queuename none, so use output:.\r\n")
                          : L"DEBUG: SetValue DOUBLE by rabbitmq, queuename:" + queue + L"\r\n");
      break;
    case WriteKind::kBool: Print(L"DEBUG: SetValue BOOL by message queue.\r\n"); break;
    case WriteKind::kInt: Print(L"DEBUG: SetValue INT by message queue.\r\n"); break;
  }
  if (queue.empty()) return m_realTime->WriteRealTimeData_Output(entry);
  return m_publisher->AddPackage(queue, name, value);
}

bool CZAFTDataAccess::SetStringValue(const std::wstring& name, std::wstring value) {
  return WriteValue(name, value, WriteKind::kString);
}

bool CZAFTDataAccess::SetDoubleValue(const std::wstring& name, double value) {
  return WriteValue(name, platform::text::FormatW(L"%lf", value), WriteKind::kDouble);
}

bool CZAFTDataAccess::SetIntValue(const std::wstring& name, int value) {
  return WriteValue(name, std::to_wstring(value), WriteKind::kInt);
}

bool CZAFTDataAccess::SetBoolValue(const std::wstring& name, bool value) {
  return WriteValue(name, value ? L"1" : L"0", WriteKind::kBool);
}

bool CZAFTDataAccess::SetValueBatch(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  std::vector<Zaftdatalink::CRealTimeDataEntry> entries;
  std::vector<std::wstring> entryNames;
  const size_t count = std::min(names.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    if (m_inputCache.count(names[i]) == 0) continue;
    entries.push_back(MakeEntry(names[i], values[i]));
    entryNames.push_back(names[i]);
  }
  if (entries.empty()) return true;
  if (!m_publisher) return m_realTime->WriteRealTimeDatas_Output(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::wstring queue = GetCommandQueueName(entryNames[i]);
    Print(L"DEBUG: SetValue STRING by message queue:\r\n" + queue + L"\r\n");
    if (queue.empty()) {
      m_realTime->WriteRealTimeData_Output(entries[i]);
    } else {
      m_publisher->AddPackage(queue, entryNames[i], entries[i].m_value);
    }
  }
  return true;
}

std::wstring CZAFTDataAccess::GetCommandQueueName(const std::wstring& point) {
  auto it = m_pointTable.find(point);
  if (it == m_pointTable.end()) return {};
  const DataPointEntry& entry = it->second;
  const std::wstring& type = entry.sourceType;
  if (type == L"logix") {
    return L"logix_point_command" + std::to_wstring(platform::text::WideToInt(entry.GetParam(10)));
  }
  if (type == L"simense1200TCP" || type == L"simense1300TCP") {
    return L"siemense_tcp_core_command" + std::to_wstring(platform::text::WideToInt(entry.GetParam(7)));
  }
  if (type == L"vpoint") return L"vpoint_point_command";
  if (type == L"modbus") return L"modbus_point_command";
  if (type == L"ModbusEquipment") return L"modbus_client_core_output";
  return {};
}

// ---- cache

void CZAFTDataAccess::UpdateInputCache() {
  Project::Tools::ScopedLock lock(m_cacheLock);
  m_scratch.clear();
  if (m_realTime->ReadRealTimeData_Input(m_scratch)) LoadInputCache(m_scratch);
}

void CZAFTDataAccess::LoadInputCache(const std::vector<Zaftdatalink::CRealTimeDataEntry>& rows) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  for (const auto& row : rows) {
    m_inputCache[Utf8ToWide(row.m_name)] = {row.m_time, row.m_value};
  }
}

unsigned CZAFTDataAccess::WorkerThread(CZAFTDataAccess* access) {
  while (!access->m_worker.StopRequested()) {
    if (access->m_refreshEnabled) access->UpdateInputCache();
    access->m_worker.SleepFor(g_refreshPeriodMs.load());
  }
  return 0;
}

bool CZAFTDataAccess::ConnectDatabases(bool connectRealTime, bool connectLog) {
  const std::wstring host = Cp936ToWide(m_settings.host);
  const std::wstring user = Cp936ToWide(m_settings.user);
  const std::wstring password = Cp936ToWide(m_settings.password);
  const std::wstring database = Cp936ToWide(m_settings.database);
  const int port = m_settings.port;
  if (connectRealTime && !m_realTime->Connect(host, user, password, database, port)) return false;
  if (!m_common->Connect(host, user, password, database, port)) return false;
  if (connectLog && !m_log->Connect(host, user, password, database, port)) return false;
  m_worker.Start([this] { WorkerThread(this); });
  return true;
}

bool CZAFTDataAccess::StartCommandQueue(bool start) {
  if (start && m_parserEdition) return true;
  if (start) {
    if (!m_publisher) {
      m_publisher = std::make_unique<CRabbitMQPublisher>();
      m_publisher->Init();
      m_publisher->Start();
    }
  } else if (m_publisher) {
    // The publisher goes only after its thread has ended.
    m_publisher->Stop(kPublisherStopWaitMs);
    m_publisher.reset();
  }
  return true;
}

void CZAFTDataAccess::SetPointTable(std::map<std::wstring, DataPointEntry> table) {
  Project::Tools::ScopedLock lock(m_cacheLock);
  m_pointTable = std::move(table);
}

std::wstring CZAFTDataAccess::GetDbHost() const { return Cp936ToWide(m_settings.host); }

// ---- logs and records

bool CZAFTDataAccess::InsertLogicLog(const std::vector<LogicTime>& logicTimes, const std::vector<std::wstring>& lines) {
  if (m_logLevel < 0) {
    Print(L"logic_log_level=-1,will not save log.(set 0 to save).\r\n");
    return true;
  }
  std::vector<std::wstring> names;
  names.reserve(lines.size());
  for (const std::wstring& line : lines) {
    size_t open = line.find(L'[');
    size_t close = line.find(L']');
    bool named = open != std::wstring::npos && close != std::wstring::npos && close > open + 1;
    names.push_back(named ? line.substr(open + 1, close - open - 1) : L"Unknown");
  }
  std::vector<SystemTime> times;
  times.reserve(logicTimes.size());
  for (const LogicTime& t : logicTimes) times.push_back(ToSystemTime(t));
  return m_log->InsertLogToDiskFile(names, lines, times);
}

void CZAFTDataAccess::SplitLanguages(const std::wstring& text, std::wstring& chinese, std::wstring& english) {
  chinese.clear();
  english.clear();
  size_t pos = 0;
  for (;;) {
    size_t begin = text.find(kEngBegin, pos);
    if (begin == std::wstring::npos) break;
    size_t end = text.find(kEngEnd, begin + kEngBeginLength);
    size_t nextBegin = text.find(kEngBegin, begin + kEngBeginLength);
    if (end == std::wstring::npos || (nextBegin != std::wstring::npos && nextBegin < end)) {
      chinese = english = text;
      return;
    }
    std::wstring part = text.substr(pos, begin - pos);
    size_t bracket = part.find_last_of(L"[]");
    std::wstring head = bracket == std::wstring::npos ? std::wstring() : part.substr(0, bracket + 1);
    std::wstring zh = Trim(part.substr(head.size()));
    std::wstring en = Trim(text.substr(begin + kEngBeginLength, end - begin - kEngBeginLength));
    if (en.empty()) en = zh;
    chinese += head + zh;
    english += head + en;
    pos = end + kEngEndLength;
  }
  chinese += text.substr(pos);
  english += text.substr(pos);
}

bool CZAFTDataAccess::WriteLog(const std::wstring& text) {
  if (m_logLevel < 0) return true;
  if (text.empty()) return false;
  if (m_parserEdition) return m_log->AddLogText(text);
  size_t open = text.find(L'[');
  size_t close = text.find(L']');
  if (open == std::wstring::npos || close == std::wstring::npos || close < open + 2) return false;
  std::wstring chinese;
  std::wstring english;
  SplitLanguages(text, chinese, english);
  const std::wstring& chosen = m_settings.english ? english : chinese;
  Print(chosen);
  return m_log->AddLogText(chosen);
}

bool CZAFTDataAccess::InsertLogicRecord(std::wstring source, std::wstring time, std::wstring point,
                                        std::wstring value) {
  if (m_logLevel < 0) {
    Print(L"logic_log_level=-1,InsertLogicRecord not save log.(set 0 to save).\r\n");
    return true;
  }
  return WriteOperationRecordFile(source, time, point, value);
}

// ---- requests of the common and real-time objects

bool CZAFTDataAccess::AddWarning(int level, const std::wstring& text, const std::wstring& point) {
  Zaftdatalink::CWarningRecordEntry record;
  record.time = platform::time::LocalNow();
  record.code = 0;
  record.info = text;
  record.level = level;
  record.endTime = record.time;
  record.bindPointName = point;
  return m_common->AddWarningRecord(record);
}

bool CZAFTDataAccess::InsertOperationRecordNow(const std::wstring& user, const std::wstring& remark) {
  return InsertOperationRecord(ToLogicTime(platform::time::LocalNow()), remark, user);
}

bool CZAFTDataAccess::InsertOperationRecord(LogicTime time, const std::wstring& remark, const std::wstring& user) {
  return m_common->InsertOperationRecord(ToSystemTime(time), user, remark);
}

bool CZAFTDataAccess::ReadHistoryData(const std::wstring& point, LogicTime start, LogicTime end, int& periodCode,
                                      std::wstring& result) {
  return m_common->ReadHistoryData(point, ToSystemTime(start), ToSystemTime(end), periodCode, result);
}

bool CZAFTDataAccess::ReadHistoryDataLastBefore(const std::wstring& point, LogicTime time, int& periodCode,
                                                std::wstring& value) {
  return m_common->ReadHistoryDataLastBefore(point, ToSystemTime(time), periodCode, value);
}

bool CZAFTDataAccess::GetUnitValue(const std::wstring& key, std::wstring& value) {
  return m_common->ReadUnit01(key, value);
}

bool CZAFTDataAccess::SetUnitValue(const std::wstring& key, const std::wstring& value) {
  return m_common->WriteUnit01(key, value);
}

bool CZAFTDataAccess::DeleteUnitValue(const std::wstring& key) { return m_common->DeleteUnit01(key); }

bool CZAFTDataAccess::GetAllRealTimeValues(std::vector<std::wstring>& names, std::vector<LogicTime>& times,
                                           std::vector<std::wstring>& values) {
  names.clear();
  times.clear();
  values.clear();
  std::vector<Zaftdatalink::CRealTimeDataEntry> rows;
  if (!m_realTime->ReadRealTimeData_Input(rows)) return false;
  for (const auto& row : rows) {
    names.push_back(Utf8ToWide(row.m_name));
    times.push_back(ToLogicTime(row.m_time));
    values.push_back(row.m_value);
  }
  return true;
}

bool CZAFTDataAccess::AddPoint(const std::wstring& name, const std::wstring& description) {
  return m_owner != nullptr && m_owner->AddPointCommand(name, description);
}

std::wstring CZAFTDataAccess::GetLocalConfig(const std::wstring& name) {
  return m_owner ? m_owner->ReadLocalConfig(name) : std::wstring();
}

bool CZAFTDataAccess::IgnoreRequest(int32_t, int32_t, int32_t, int32_t, int32_t) { return true; }

std::wstring CZAFTDataAccess::ReadUnit01OrInsertZero(std::wstring key) { return m_common->ReadUnit01OrInsertZero(key); }

void CZAFTDataAccess::ReadAllUnit01(std::vector<std::wstring> keys, std::vector<std::wstring>& values) {
  m_common->ReadAllUnit01(keys, values);
}

bool CZAFTDataAccess::ReadUnit01(std::wstring key, std::wstring& value) { return m_common->ReadUnit01(key, value); }

bool CZAFTDataAccess::ReadUnit01Property03(std::wstring key, std::wstring value, std::wstring& property) {
  return m_common->ReadUnit01Property03(key, value, property);
}

std::wstring CZAFTDataAccess::ReadOrCreateUnit01(std::wstring key, std::wstring defaultValue) {
  return m_common->ReadOrCreateUnit01(key, defaultValue);
}

bool CZAFTDataAccess::DeleteUnit02Event(std::wstring c1, std::wstring c2, std::wstring c3, std::wstring c4,
                                        std::wstring c5, std::wstring c6) {
  return m_common->DeleteUnit02Event(c1, c2, c3, c4, c5, c6);
}

bool CZAFTDataAccess::ReadFileStorage(std::wstring fileId, std::wstring target) {
  return m_common->ReadFileStorage(fileId, target);
}

bool CZAFTDataAccess::DeleteFileStorage(std::wstring fileId) { return m_common->DeleteFileStorage(fileId); }

bool CZAFTDataAccess::UpdateCoreStatus(std::string processName) { return m_common->UpdateCoreStatus(processName); }

bool CZAFTDataAccess::ReadActiveSchedules(std::string date, std::string fromTime, std::string toTime, int weekday,
                                          std::vector<Zaftdatalink::ScheduleItem>& items) {
  return m_common->ReadActiveSchedules(weekday, date, fromTime, toTime, items);
}

}  // namespace qorlogic
