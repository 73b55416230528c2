/*
 * Checks the plain record types of the database layer without a server: their default values,
 * copying, and the JSON text of a warning record. The JSON tests run on a fake clock because a new
 * CWarningRecordEntry takes its times from the current clock.
 */
#include "common/db/db_records.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "platform/text/text.h"
#include "platform/time/clock.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

TEST(DbRecords, ConnectionSettingsDefaultsAndCopy) {
  DBConnectionSettings settings;
  EXPECT_EQ(settings.host, "localhost");
  EXPECT_EQ(settings.host2, "");
  EXPECT_EQ(settings.realTimeDbName, "zaftdata");
  EXPECT_EQ(settings.commonDbName, "zaftdata");
  EXPECT_EQ(settings.user, "qorcore");
  EXPECT_EQ(settings.password, "");
  EXPECT_EQ(settings.port, 3306);
  EXPECT_EQ(settings.projectValue1 + settings.projectValue2 + settings.projectValue3, 0);

  // The changed fields all differ from their defaults, so a copy or an assignment that skipped one
  // of them would show up in the loop.
  settings.host = "10.0.0.5";
  settings.password = "pw";
  settings.projectValue3 = 12;
  DBConnectionSettings copy(settings);
  DBConnectionSettings assigned;
  assigned = settings;
  for (const DBConnectionSettings* s : {&copy, &assigned}) {
    EXPECT_EQ(s->host, "10.0.0.5");
    EXPECT_EQ(s->password, "pw");
    EXPECT_EQ(s->projectValue3, 12);
  }
}

TEST(DbRecords, WarningConfigStartsEmpty) {
  CWarningConfigEntry entry;
  EXPECT_EQ(entry.hhLimit, 0.0);
  EXPECT_FALSE(entry.hhEnable || entry.hEnable || entry.lEnable || entry.llEnable);
  EXPECT_EQ(entry.pointName, L"");
  EXPECT_EQ(entry.boolExpression, "");
  EXPECT_EQ(entry.id, 0);
  // The last raise time starts at a fixed past date, not at zero or at the current time.
  EXPECT_EQ(entry.lastRaiseTime, platform::time::OleDateTime(2010, 1, 1, 0, 0, 0));
}

class WarningRecordJson : public ::testing::Test {
 protected:
  void SetUp() override { platform::time::SetClock(&m_clock); }
  void TearDown() override { platform::time::SetClock(nullptr); }
  // A member rather than a local, so it exists before SetUp installs it and outlives TearDown,
  // which removes it.
  FakeClock m_clock{MakeSystemTime(2024, 3, 5, 8, 0, 0)};
};

TEST_F(WarningRecordJson, FreshEntryIsRaisedAndSeenNow) {
  CWarningRecordEntry entry;
  EXPECT_EQ(entry.time, MakeSystemTime(2024, 3, 5, 8, 0, 0));
  // Both times are equal at first; a caller moves endtime on its own, as the next test does.
  EXPECT_EQ(entry.endtime, entry.time);
  EXPECT_EQ(entry.id, 0);
  EXPECT_EQ(entry.ruleId, 0);
  EXPECT_EQ(entry.code, 0);
  entry.bindPointName = L"AHU1_T";
  EXPECT_EQ(entry.GetBindPointName(), L"AHU1_T");
}

TEST_F(WarningRecordJson, StyledObjectInKeyOrder) {
  CWarningRecordEntry entry;
  entry.endtime = MakeSystemTime(2024, 3, 5, 8, 10, 0);
  entry.id = 15;
  entry.ruleId = 7;
  entry.level = 3;
  entry.info = L"High temperature";
  entry.infoDetail = L"T > 30";
  entry.bindPointName = L"AHU1_T";
  // Filled on purpose: an empty text could be missing by chance, whereas this value must not
  // appear in the output.
  entry.ofPosition = "not sent";
  // The comparison is exact, including the three-space indent and the final newline. The keys come
  // out sorted, not in the order they were set, so a new field lands at its alphabetical place.
  // The time stays at the fixture's 08:00 while endtime was moved ten minutes on.
  EXPECT_EQ(entry.ToJson(true),
            L"{\n"
            L"   \"endtime\" : \"2024-03-05 08:10:00\",\n"
            L"   \"id\" : 15,\n"
            L"   \"info\" : \"High temperature\",\n"
            L"   \"infoDetail\" : \"T > 30\",\n"
            L"   \"level\" : 3,\n"
            L"   \"nConfirmStatus\" : 0,\n"
            L"   \"ofGroup\" : \"\",\n"
            L"   \"ofSystem\" : \"\",\n"
            L"   \"ruleId\" : 7,\n"
            L"   \"strBindPointName\" : \"AHU1_T\",\n"
            L"   \"time\" : \"2024-03-05 08:00:00\"\n"
            L"}\n");
}

TEST_F(WarningRecordJson, TextsSurviveAndTimeIsOptional) {
  CWarningRecordEntry entry;
  // Quotes, a backslash and non-ASCII characters all depend on correct escaping. The output is
  // parsed back instead of compared as text, so any valid form of escape passes.
  entry.info = L"\u6E29\u5EA6 \"high\" \\ now";
  entry.bindPointName = L"\u70B9'1";
  // This field holds UTF-8 in a narrow string, unlike the wide info and bindPointName, so it is
  // compared without conversion.
  entry.ofGroup = platform::text::WideToUtf8(L"\u7EC4");
  entry.confirmed = 1;
  for (bool withTime : {true, false}) {
    SCOPED_TRACE(withTime);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string text = platform::text::WideToUtf8(entry.ToJson(withTime));
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    EXPECT_EQ(root.isMember("time"), withTime);
    // Leaving out the time must drop that one key and nothing else, hence 11 members against 10.
    EXPECT_EQ(root.size(), withTime ? 11u : 10u);
    EXPECT_EQ(platform::text::Utf8ToWide(root["info"].asString()), entry.info);
    EXPECT_EQ(platform::text::Utf8ToWide(root["strBindPointName"].asString()), entry.bindPointName);
    EXPECT_EQ(root["ofGroup"].asString(), entry.ofGroup);
    // The status has to be sent as a JSON number; asInt alone wouldn't prove that, since it also
    // converts some other types.
    EXPECT_TRUE(root["nConfirmStatus"].isInt());
    EXPECT_EQ(root["nConfirmStatus"].asInt(), 1);
  }
}

}  // namespace
