#include "logicengine/dataaccess/zaft_data_access.h"

#include <gtest/gtest.h>

#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

DataPointEntry Point(const wchar_t* name, const wchar_t* sourceType, int paramIndex = 0, const wchar_t* param = L"") {
  DataPointEntry entry;
  entry.name = name;
  entry.sourceType = sourceType;
  if (paramIndex > 0) entry.SetParam(param, paramIndex - 1);
  return entry;
}

class ZaftDataAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    platform::files::SetProgramFolderForTesting(testenv::ScratchDir("zaft_data_access").string());
  }
  void TearDown() override {
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }
};

TEST_F(ZaftDataAccessTest, LogTextsSplitIntoTheirLanguages) {
  struct Case {
    const wchar_t* text;
    const wchar_t* chinese;
    const wchar_t* english;
  } cases[] = {
      {L"[T]温度高<ENG BEGIN>High temperature<ENG END>", L"[T]温度高", L"[T]High temperature"},
      {L"[T] 甲 <ENG BEGIN> A <ENG END>[U]乙<ENG BEGIN>B<ENG END> tail", L"[T]甲[U]乙 tail", L"[T]A[U]B tail"},
      {L"[T]只有中文<ENG BEGIN>  <ENG END>", L"[T]只有中文", L"[T]只有中文"},
      {L"[T]no markers", L"[T]no markers", L"[T]no markers"},
      {L"[T]x<ENG BEGIN>open", L"[T]x<ENG BEGIN>open", L"[T]x<ENG BEGIN>open"},
      {L"[T]x<ENG BEGIN>a<ENG BEGIN>b<ENG END>", L"[T]x<ENG BEGIN>a<ENG BEGIN>b<ENG END>",
       L"[T]x<ENG BEGIN>a<ENG BEGIN>b<ENG END>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::WideToUtf8(c.text));
    std::wstring chinese, english;
    CZAFTDataAccess::SplitLanguages(c.text, chinese, english);
    EXPECT_EQ(chinese, c.chinese);
    EXPECT_EQ(english, c.english);
  }
}

TEST_F(ZaftDataAccessTest, WriteLogNeedsABracketedNameAndTheLogLevel) {
  CZAFTDataAccess access(nullptr);
  EXPECT_FALSE(access.WriteLog(L""));
  EXPECT_FALSE(access.WriteLog(L"no brackets"));
  EXPECT_FALSE(access.WriteLog(L"[]"));
  EXPECT_FALSE(access.WriteLog(L"x]a["));
  EXPECT_TRUE(access.WriteLog(L"[a]"));
  access.SetLogLevel(-1);
  EXPECT_TRUE(access.WriteLog(L"no brackets"));
  EXPECT_TRUE(access.InsertLogicRecord(L"src", L"t", L"P", L"1"));
  EXPECT_TRUE(access.InsertLogicLog({qorlogic::LogicTime{}}, {L"x"}));
  EXPECT_FALSE(std::filesystem::exists(platform::files::ProgramFolder() + "/log"));
}

TEST_F(ZaftDataAccessTest, NothingIsReadOrWrittenBeforeTheFirstRefresh) {
  CZAFTDataAccess access(nullptr);
  std::wstring text = L"kept";
  double d = 7;
  bool b = true;
  int i = 7;
  EXPECT_FALSE(access.GetStringValue(L"A", text));
  EXPECT_FALSE(access.GetDoubleValue(L"A", d));
  EXPECT_FALSE(access.GetBoolValue(L"A", b));
  EXPECT_FALSE(access.GetIntValue(L"A", i));
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(access.IsPointExist(L"A"));
  EXPECT_FALSE(access.SetStringValue(L"A", L"1"));
  EXPECT_FALSE(access.SetDoubleValue(L"A", 1));
  EXPECT_TRUE(access.SetValueBatch({L"A"}, {L"1"}));  // no known name: nothing to do
  EXPECT_FALSE(access.AddPoint(L"new", L"d"));
  EXPECT_EQ(access.GetLocalConfig(L"x"), L"");
  EXPECT_TRUE(access.IgnoreRequest(1, 2, 3, 4, 5));
}

TEST_F(ZaftDataAccessTest, CommandQueueFollowsTheSourceType) {
  CZAFTDataAccess access(nullptr);
  std::map<std::wstring, DataPointEntry> table;
  for (auto entry : {Point(L"lx", L"logix", 10, L"3"), Point(L"lx0", L"logix"), Point(L"s12", L"simense1200TCP", 7, L"2"),
                     Point(L"s13", L"simense1300TCP", 7, L"x"), Point(L"s3", L"simense300TCP", 7, L"1"),
                     Point(L"v", L"vpoint"), Point(L"m", L"modbus"), Point(L"me", L"ModbusEquipment"),
                     Point(L"vcase", L"VPoint"), Point(L"o", L"opc")}) {
    table[entry.name] = entry;
  }
  access.SetPointTable(table);
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"lx", L"logix_point_command3"},
      {L"lx0", L"logix_point_command0"},
      {L"s12", L"siemense_tcp_core_command2"},
      {L"s13", L"siemense_tcp_core_command0"},
      {L"s3", L""},
      {L"v", L"vpoint_point_command"},
      {L"m", L"modbus_point_command"},
      {L"me", L"modbus_client_core_output"},
      {L"vcase", L""},
      {L"o", L""},
      {L"unknown", L""},
  };
  for (const auto& [point, queue] : cases) EXPECT_EQ(access.GetCommandQueueName(point), queue) << point;
}

TEST(CommandPublisherTest, OneStyledMessagePerQueueInNameOrder) {
  auto messages = CRabbitMQPublisher::BuildMessages({{L"vpoint_point_command", L"b", L"1"},
                                                     {L"modbus_point_command", L"m", L"2"},
                                                     {L"vpoint_point_command", L"a", L"x"},
                                                     {L"vpoint_point_command", L"b", L"21.500000"}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, "modbus_point_command");
  EXPECT_EQ(messages[0].second, "{\n   \"m\" : \"2\"\n}\n");
  EXPECT_EQ(messages[1].first, "vpoint_point_command");
  EXPECT_EQ(messages[1].second, "{\n   \"a\" : \"x\",\n   \"b\" : \"21.500000\"\n}\n");
  EXPECT_TRUE(CRabbitMQPublisher::BuildMessages({}).empty());
}

}  // namespace
}  // namespace qorlogic
