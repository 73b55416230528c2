/*
 * Makes warning records and turns them into JSON. A record gets its times when it is constructed,
 * MakeWarningRecord then copies the caller's fields over the defaults, and ToJson writes the
 * record out as wide text. The info and point name texts stay wide inside the record while the
 * classification texts are held as UTF-8, so the two groups are converted at different moments.
 */
#include "common/db/db_records.h"

#include <json/json.h>

#include "common/tools/text_functions.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"

CWarningConfigEntry::CWarningConfigEntry() : lastRaiseTime(2010, 1, 1, 0, 0, 0) {}

// The class declares time before endtime, so time is initialised first and endtime can copy it.
// With the declarations swapped, endtime would read a value not yet set.
CWarningRecordEntry::CWarningRecordEntry() : time(platform::time::LocalNow()), endtime(time) {}

CWarningRecordEntry MakeWarningRecord(int32_t level, const std::wstring& info, const std::wstring& bindPointName,
                                      int32_t ruleId, const std::wstring& ofPosition, const std::wstring& ofSystem,
                                      const std::wstring& ofDepartment, const std::wstring& ofGroup,
                                      const std::wstring& tag, const std::wstring& infoDetail,
                                      const std::wstring& unitproperty01, const std::wstring& unitproperty02,
                                      const std::wstring& unitproperty03, const std::wstring& unitproperty04,
                                      const std::wstring& unitproperty05) {
  using platform::text::WideToUtf8;
  CWarningRecordEntry entry;
  entry.level = level;
  entry.info = info;
  entry.infoDetail = infoDetail;
  entry.bindPointName = bindPointName;
  entry.ruleId = ruleId;
  entry.ofPosition = WideToUtf8(ofPosition);
  entry.ofSystem = WideToUtf8(ofSystem);
  entry.ofDepartment = WideToUtf8(ofDepartment);
  entry.ofGroup = WideToUtf8(ofGroup);
  entry.tag = WideToUtf8(tag);
  entry.unitproperty01 = WideToUtf8(unitproperty01);
  entry.unitproperty02 = WideToUtf8(unitproperty02);
  entry.unitproperty03 = WideToUtf8(unitproperty03);
  entry.unitproperty04 = WideToUtf8(unitproperty04);
  entry.unitproperty05 = WideToUtf8(unitproperty05);
  return entry;
}

std::wstring CWarningRecordEntry::ToJson(bool withTime) const {
  Json::Value root(Json::objectValue);
  root["id"] = id;
  // JsonCpp strings hold bytes, so the wide fields are converted here; ofGroup and ofSystem go in
  // as they are because they are already UTF-8.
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
  // The writer ends the document with a line break, which stays in the returned text.
  const std::string text = writer.write(root);
#pragma GCC diagnostic pop
  return platform::text::Utf8ToWide(text);
}
