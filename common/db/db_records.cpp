#include "common/db/db_records.h"

#include <json/json.h>

#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

CWarningConfigEntry::CWarningConfigEntry() : lastRaiseTime(2010, 1, 1, 0, 0, 0) {}

CWarningRecordEntry::CWarningRecordEntry() : time(platform::time::LocalNow()), endtime(time) {}

std::wstring CWarningRecordEntry::ToJson(bool withTime) const {
  Json::Value root(Json::objectValue);
  root["id"] = id;
  root["info"] = platform::text::WideToUtf8(info);
  root["infoDetail"] = platform::text::WideToUtf8(infoDetail);
  root["level"] = level;
  root["nConfirmStatus"] = confirmed;
  root["endtime"] = SystemTimeToText(endtime);
  if (withTime) root["time"] = SystemTimeToText(time);
  root["strBindPointName"] = platform::text::WideToUtf8(bindPointName);
  root["ofGroup"] = ofGroup;
  root["ofSystem"] = ofSystem;
  root["ruleId"] = ruleId;
  // The styled layout is what the receivers of the warning packages have always been sent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  const std::string text = writer.write(root);
#pragma GCC diagnostic pop
  return platform::text::Utf8ToWide(text);
}
