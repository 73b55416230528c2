// The warning scan of the data engine: every 10 s the current value of each point with a
// definition in warning_config is checked against its limits (HH, H, LL, L) or its flag, warnings
// are raised (and so refreshed) while the condition holds and closed once it has been gone for a
// minute. Gating expressions are evaluated by the local web service.
#include <json/json.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "common/tools/http_json_client.h"
#include "platform/console/console.h"
#include "platform/json/guarded_json.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using platform::text::FormatW;

constexpr wchar_t kScanDisabledKey[] = L"core_warning_scan_disabled";
constexpr wchar_t kEvalPath[] = L"tool/evalStringExpression";
constexpr wchar_t kJsonHeader[] = L"Content-Type: application/json";

// Pause after a pass that found the scan switched off.
constexpr int64_t kDisabledPauseMs = 60000;
// A warning is closed only when its condition has been gone this long since its latest raise.
constexpr int64_t kCloseAfterSeconds = 60;

// Kinds of definition, by its boolwarning value.
constexpr int kKindLimits = 0;
constexpr int kKindBoolean = 1;
constexpr int kKindLimitsToo = 2;

constexpr int kLevelOuterLimit = 3;  // HH and LL
constexpr int kLevelInnerLimit = 2;  // H and L

SystemTime NowToTheSecond() {
  SystemTime now = platform::time::LocalNow();
  now.wMilliseconds = 0;
  return now;
}

// The definition's own text, or the default one built with the point name.
std::wstring InfoText(const std::wstring& own, const wchar_t* defaultFormat, const std::wstring& pointName) {
  return own.empty() ? FormatW(defaultFormat, pointName.c_str()) : own;
}

std::wstring LimitDetail(const wchar_t* format, const std::wstring& pointName, double value, double limit) {
  return FormatW(format, pointName.c_str(), value, limit);
}

// Whether a warning whose condition holds may be raised: its expression is empty or true.
bool Gate(const std::string& expression) {
  bool value = false;
  return DataEngineCore::EvalStringExpression(expression, value) && value;
}

}  // namespace

bool DataEngineCore::EvalStringExpression(const std::string& expression, bool& value) {
  if (expression.empty() || expression == "1") {
    value = true;
    return true;
  }
  if (expression == "0") {
    value = false;
    return true;
  }
  Json::Value request(Json::objectValue);
  request["str"] = expression;
  request["mode"] = "1";
  request["actTime"] = "";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  HttpJsonClient client(kEvalPath);
  std::wstring reply;
  if (!client.PostJson(Json::writeString(writer, request), kJsonHeader, reply)) return false;

  const std::string text = platform::text::WideToUtf8(reply);
  Json::Value answer;
  std::string refusal;
  if (!platform::json::Parse(text, answer, &refusal)) {
    platform::console::Write(L"ERROR: evalStringExpression reply refused (" + platform::text::Utf8ToWide(refusal) +
                             L").\r\n");
    return false;
  }
  if (!answer.isObject()) return false;
  const Json::Value& err = answer["err"];
  const Json::Value& data = answer["data"];
  if (!err.isInt() || err.asInt() != 0 || !data.isInt()) return false;
  value = data.asInt() == 1;
  return true;
}

void DataEngineCore::ThreadFuncScanWarning() {
  for (ActiveWarnings& table : m_activeWarnings) table.clear();
  bool running = m_warningScanThread.SleepFor(m_warningScanPeriodMs);
  while (running && !m_exit.load()) {
    if (m_warningScanEnabled.load() && GetDataAccess() != nullptr && !RunWarningScanPass()) {
      running = m_warningScanThread.SleepFor(kDisabledPauseMs);
    }
    if (running && !m_exit.load()) running = m_warningScanThread.SleepFor(m_warningScanPeriodMs);
  }
  m_threadFinished.store(true);
  // The active warnings live as long as the thread: a restart starts with empty tables.
  for (ActiveWarnings& table : m_activeWarnings) table.clear();
}

bool DataEngineCore::RunWarningScanPass() {
  CZAFTDataAccess* facade = GetDataAccess();
  if (facade == nullptr) return true;
  if (facade->ReadUnit01OrInsertZero(kScanDisabledKey) == L"1") {
    platform::console::Write(L"Scan Warning Thread Disabled, Pass Once.\r\n");
    return false;
  }

  std::vector<CWarningConfigEntry> definitions;
  facade->GetCommonDBAccess().ReadWarningConfig(definitions);
  for (const CWarningConfigEntry& definition : definitions) {
    if (m_exit.load()) break;
    std::wstring valueText;
    // A point the cache does not hold: its warnings are neither refreshed nor closed.
    if (!facade->GetStringValue(definition.pointName, valueText)) continue;
    const SystemTime now = NowToTheSecond();
    switch (definition.boolWarning) {
      case kKindLimits:
      case kKindLimitsToo:
        ScanLimits(definition, valueText, now);
        break;
      case kKindBoolean:
        ScanBoolean(definition, valueText, now);
        break;
      default:
        break;
    }
  }
  return true;
}

void DataEngineCore::ScanLimits(const CWarningConfigEntry& d, const std::wstring& valueText, const SystemTime& now) {
  const double v = platform::text::WideToDouble(valueText);
  const std::wstring& name = d.pointName;

  // H is held back whenever v reached an enabled HH limit, even when HH's expression kept HH from
  // being raised; L only when LL was raised.
  const std::wstring hhInfo = InfoText(d.hhWarningInfo, L"High Warning %ls", name);
  const bool hhInRange = d.hhEnable && v >= d.hhLimit;
  if (hhInRange) {
    if (Gate(d.hhExpression)) {
      RaiseWarning(kWarningHH, d, kLevelOuterLimit, hhInfo,
                   LimitDetail(L"检测到对象点名%ls的值(该时刻值为%.2f), 高于最高限(%.2f)，触发本报警", name, v,
                               d.hhLimit),
                   FormatW(L"<%.2f", d.hhLimit), valueText, now);
    }
  } else {
    CloseWarningWhenDue(kWarningHH, d, hhInfo, now);
  }

  const std::wstring hInfo = InfoText(d.hWarningInfo, L"High Warning %ls", name);
  if (v >= d.hLimit && d.hEnable && !hhInRange) {
    if (Gate(d.hExpression)) {
      RaiseWarning(kWarningH, d, kLevelInnerLimit, hInfo,
                   LimitDetail(L"检测到对象点名%ls的值(该时刻值为%.2f), 高于高限(%.2f)，触发本报警", name, v, d.hLimit),
                   FormatW(L"<%.2f", d.hLimit), valueText, now);
    }
  } else {
    CloseWarningWhenDue(kWarningH, d, hInfo, now);
  }

  const std::wstring llInfo = InfoText(d.llWarningInfo, L"Lower Warning %ls", name);
  bool llRaised = false;
  if (v <= d.llLimit && d.llEnable) {
    if (Gate(d.llExpression)) {
      llRaised = true;
      RaiseWarning(kWarningLL, d, kLevelOuterLimit, llInfo,
                   LimitDetail(L"检测到对象点名%ls的值(该时刻值为%.2f), 低于最低限(%.2f)，触发本报警", name, v,
                               d.llLimit),
                   FormatW(L">%.2f", d.llLimit), valueText, now);
    }
  } else {
    CloseWarningWhenDue(kWarningLL, d, llInfo, now);
  }

  const std::wstring lInfo = InfoText(d.lWarningInfo, L"Low Warning %ls", name);
  if (v <= d.lLimit && d.lEnable && !llRaised) {
    if (Gate(d.lExpression)) {
      RaiseWarning(kWarningL, d, kLevelInnerLimit, lInfo,
                   LimitDetail(L"检测到对象点名%ls的值(该时刻值为%.2f), 低于低限(%.2f)，触发本报警", name, v, d.lLimit),
                   FormatW(L">%.2f", d.lLimit), valueText, now);
    }
  } else {
    CloseWarningWhenDue(kWarningL, d, lInfo, now);
  }
}

void DataEngineCore::ScanBoolean(const CWarningConfigEntry& d, const std::wstring& valueText, const SystemTime& now) {
  const std::wstring info = InfoText(d.boolWarningInfo, L"%ls Warning", d.pointName);
  if (platform::text::WideToInt(valueText) == 1) {
    if (Gate(d.boolExpression)) {
      RaiseWarning(kWarningBool, d, d.boolWarningLevel, info,
                   FormatW(L"检测到对象点名%ls的值为1，触发本报警", d.pointName.c_str()), L"0", valueText, now);
    }
  } else {
    CloseWarningWhenDue(kWarningBool, d, info, now);
  }
}

void DataEngineCore::RaiseWarning(WarningKind kind, const CWarningConfigEntry& d, int level, const std::wstring& info,
                                  const std::wstring& infoDetail, const std::wstring& unitproperty01,
                                  const std::wstring& valueText, const SystemTime& now) {
  CZAFTDataAccess* facade = GetDataAccess();
  if (facade == nullptr) return;
  // Only a warning that reached warningrecord may be closed later: a close of one that never got
  // its row would close an older row of the rule and publish a close nobody saw raised.
  if (!facade->AddWarning(level, info, d.pointName, d.id, d.ofPosition, d.ofSystem, d.ofDepartment, d.ofGroup, d.tag,
                          infoDetail, unitproperty01, valueText, d.unitproperty03, d.unitproperty04,
                          d.unitproperty05)) {
    return;
  }
  m_activeWarnings[kind][d.pointName] = now;
}

void DataEngineCore::CloseWarningWhenDue(WarningKind kind, const CWarningConfigEntry& d, const std::wstring& info,
                                         const SystemTime& now) {
  ActiveWarnings& table = m_activeWarnings[kind];
  const auto found = table.find(d.pointName);
  if (found == table.end()) return;
  const int64_t elapsed = std::llround(
      static_cast<double>(platform::time::ToEpochMs(now) - platform::time::ToEpochMs(found->second)) / 1000.0);
  // A clock set back (now before the raise) does not keep a gone warning open until it catches up.
  if (elapsed < kCloseAfterSeconds && elapsed >= 0) return;
  CZAFTDataAccess* facade = GetDataAccess();
  if (facade == nullptr) return;
  // A close that did not reach the database is tried again next pass: dropping the warning here
  // would leave its row open for good.
  if (!facade->GetCommonDBAccess().CloseWarningRecord(d.id, info)) return;
  table.erase(found);
}
