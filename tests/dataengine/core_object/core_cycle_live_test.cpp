// The value cycle through the whole core object, as the main loop drives it: a project file with
// virtual points and a point of an outside collector, the engine account's sessions, the local
// Redis server, the broker, and a restart that brings a virtual value back from the point value
// buffer. Time is a fake clock, so a cycle's writes are told apart by their time stamps.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/realtime_db_access.h"
#include "common/point/memory_link.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/manager/datalink_manager.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/text/text.h"
#include "platform/time/clock.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/core_object/core_live_fixture.h"
#include "tests/dataengine/core_object/core_object_support.h"
#include "tests/support/test_env.h"

namespace {

using coretest::PointRowSql;
using coretest::Rows;

constexpr char kCycle1[] = "2031-05-06 10:15:00";
constexpr char kCycle2[] = "2031-05-06 10:16:00";
constexpr char kCycle3[] = "2031-05-06 10:17:00";

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

std::wstring MemoryValue(DataEngineCore& core, const std::wstring& name) {
  std::wstring value = L"<none>";
  CMemoryLink* store = core.GetDataLinkManager()->GetMemoryLink();
  if (store) store->GetValueText(name, value);
  return value;
}

class LiveCoreCycle : public coretest::LiveCoreTest {
 protected:
  void SetUp() override {
    coretest::LiveCoreTest::SetUp();
    if (HasFatalFailure()) return;
    platform::time::SetClock(&m_clock);
    const testenv::ServerSettings& servers = testenv::Servers();
    std::string deepLogic = servers.redisHost + "," + std::to_string(servers.redisPort);
    if (!servers.redisPassword.empty()) deepLogic += "," + servers.redisPassword;
    Admin("insert into " + Table("unit01") + " (unitproperty01, unitproperty02) values ('deep_logic_redis_address', '" +
          m_admin.EscapeString(deepLogic) + "')");
    RedisDelete(kRedisKeys);
    m_project = WriteProject({
        PointRowSql(1, "V_TEMP", "vpoint", {"21.5", "VT_R4"}),
        PointRowSql(2, "V_MODE", "vpoint", {"auto", "VT_BSTR"}),
        PointRowSql(3, "V_FLAG", "vpoint", {"1", "VT_BOOL"}),
        PointRowSql(4, "K1", "ModbusEquipment"),
    });
  }
  void TearDown() override {
    StopCore(m_core);
    RedisDelete(kRedisKeys);
    coretest::LiveCoreTest::TearDown();
  }

  void Cycle(const char* time) {
    m_clock.Set(platform::time::MakeSystemTime(2031, 5, 6, 10, std::atoi(time + 14), 0));
    ASSERT_TRUE(m_core->GetDataLinkManager()->UpdateInputTable());
  }
  // name -> value and time of realtimedata_input.
  Rows Input() {
    return AdminRows("select pointname, pointvalue, date_format(time, '%Y-%m-%d %H:%i:%s') from " +
                     Table("realtimedata_input") + " order by cast(pointname as binary)");
  }

  const std::vector<std::string> kRedisKeys = {"realtime_data",          "realtime_data_update_time",
                                               "ACQDATA_R_V_TEMP",       "ACQDATA_R_V_MODE",
                                               "ACQDATA_R_V_FLAG",       "ACQDATA_R_K1"};
  platform::time::FakeClock m_clock{platform::time::MakeSystemTime(2031, 5, 6, 10, 0, 0)};
  std::wstring m_project;
  std::unique_ptr<DataEngineCore> m_core;
};

TEST_F(LiveCoreCycle, ValuesGoInOnlyWhenChangedAndRequestsGoOutToTheirPoints) {
  Admin("insert into " + Table("realtimedata_input_modbus_equipment") +
        " (pointname, pointvalue) values ('K1', '3.5'), ('NotConfigured', '9')");
  m_core = StartCore(m_project);
  ASSERT_FALSE(HasFailure());
  // The start gave every new virtual point a buffer row "0".
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V_FLAG", "0"}, {"V_MODE", "0"}, {"V_TEMP", "0"}}));

  // ... and the virtual points took their values from the rewritten input table.
  EXPECT_EQ(MemoryValue(*m_core, L"V_TEMP"), L"0");

  // First cycle: every pair is written, although the table holds the same texts already.
  Cycle(kCycle1);
  EXPECT_EQ(Input(), (Rows{{"K1", "3.5", kCycle1},
                           {"V_FLAG", "0", kCycle1},
                           {"V_MODE", "0", kCycle1},
                           {"V_TEMP", "0", kCycle1}}));
  const Json::Value redis = ParseJson(RedisGet("realtime_data"));
  EXPECT_EQ(redis["V_TEMP"].asString(), "0");
  EXPECT_EQ(redis["K1"].asString(), "3.5");
  EXPECT_FALSE(redis.isMember("NotConfigured"));
  EXPECT_EQ(ParseJson(RedisGet("realtime_data_update_time"))["time"].asString(), kCycle1);
  EXPECT_EQ(RedisGet("ACQDATA_R_V_TEMP"), std::string("V_TEMP,0,") + kCycle1 + ",0,0");
  EXPECT_EQ(RedisGet("ACQDATA_R_K1"), std::string("K1,0,") + kCycle1 + ",3.5,0");

  // Unchanged cycle: no row is written again, yet Redis gets the full list.
  Cycle(kCycle2);
  for (const auto& row : Input()) EXPECT_EQ(row[2], kCycle1) << row[0];
  EXPECT_EQ(ParseJson(RedisGet("realtime_data"))["K1"].asString(), "3.5");
  EXPECT_EQ(ParseJson(RedisGet("realtime_data_update_time"))["time"].asString(), kCycle2);

  // Write requests: a virtual point, a point of an outside collector, a name nobody knows.
  Admin("insert into " + Table("realtimedata_output") +
        " values ('V_MODE', 'manual'), ('K1', '7'), ('NoSuchPoint', '1')");
  std::wstring report;
  ASSERT_TRUE(m_core->GetDataLinkManager()->UpdateOutputTable(report));
  EXPECT_NE(report.find(L"--------Changed Memory Points--------\r\nNumbers: 1"), std::wstring::npos) << report;
  EXPECT_NE(report.find(L"--------Changed ModbusEquipment Points--------\r\n    (ModbusEquipment) K1->7;\r\n"),
            std::wstring::npos)
      << report;
  EXPECT_NE(report.find(L"--------ERROR: Unknown Points--------\r\n    (Unkown) NoSuchPoint->1;\r\n"),
            std::wstring::npos)
      << report;
  EXPECT_EQ(AdminValue("select count(*) from " + Table("realtimedata_output")), "0");
  EXPECT_EQ(NameValues("realtimedata_output_modbus_equipment"), (Rows{{"K1", "7"}}));
  EXPECT_EQ(MemoryValue(*m_core, L"V_MODE"), L"manual");

  // The next cycle carries only the changed virtual point.
  Cycle(kCycle3);
  EXPECT_EQ(Input(), (Rows{{"K1", "3.5", kCycle1},
                           {"V_FLAG", "0", kCycle1},
                           {"V_MODE", "manual", kCycle3},
                           {"V_TEMP", "0", kCycle1}}));
  EXPECT_EQ(ParseJson(RedisGet("realtime_data"))["V_MODE"].asString(), "manual");
  EXPECT_EQ(RedisGet("ACQDATA_R_V_MODE"), std::string("V_MODE,0,") + kCycle3 + ",manual,0");
  // The written value reaches the point buffer with its 45-second step. The history thread runs that
  // step on the same clock, so it may have done so already; either way the table ends the same.
  ASSERT_TRUE(m_core->GetDataLinkManager()->UpdatePointBuffer());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V_FLAG", "0"}, {"V_MODE", "manual"}, {"V_TEMP", "0"}}));
}

TEST_F(LiveCoreCycle, AVirtualValueSurvivesARestartThroughThePointValueBuffer) {
  m_core = StartCore(m_project);
  ASSERT_FALSE(HasFailure());
  Cycle(kCycle1);
  Admin("insert into " + Table("realtimedata_output") + " values ('V_TEMP', '18.25')");
  std::wstring report;
  ASSERT_TRUE(m_core->GetDataLinkManager()->UpdateOutputTable(report));
  // What the 5-second history thread does every 45 s.
  ASSERT_TRUE(m_core->GetDataLinkManager()->UpdatePointBuffer());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V_FLAG", "0"}, {"V_MODE", "0"}, {"V_TEMP", "18.25"}}));

  // Restart with a new object, as the start-up code does; the input table starts empty here.
  StopCore(m_core);
  Admin("delete from " + Table("realtimedata_input"));
  m_core = StartCore(m_project);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(MemoryValue(*m_core, L"V_TEMP"), L"18.25");
  EXPECT_EQ(MemoryValue(*m_core, L"V_MODE"), L"0");
  Cycle(kCycle2);
  EXPECT_EQ(Input(), (Rows{{"V_FLAG", "0", kCycle2}, {"V_MODE", "0", kCycle2}, {"V_TEMP", "18.25", kCycle2}}));
}

TEST_F(LiveCoreCycle, QueueCommandsChangeAVirtualPointAndChangesArePublished) {
  mqtest::CAmqpTestClient client;
  ASSERT_TRUE(client.Connected()) << "the broker of scripts/services.sh is not reachable";
  ASSERT_TRUE(client.Declare("vpoint_point_command"));
  ASSERT_TRUE(client.Purge("vpoint_point_command"));
  ASSERT_TRUE(client.Declare("rtdata_pv"));
  ASSERT_TRUE(client.Purge("rtdata_pv"));

  m_core = StartCore(m_project);
  ASSERT_FALSE(HasFailure());
  // The facade's access objects (the facade itself is the start-up code's).
  Zaftdatalink::CRealTimeDBAccess facadeRealTime;
  Zaftdatalink::CCommonDBAccess facadeCommon;
  m_core->SetFacadeAccessObjects(&facadeRealTime, &facadeCommon);
  m_core->StartMessageQueue();
  IMessagePublisher* publisher = m_core->GetDataLinkManager()->GetMessagePublisher();
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(facadeRealTime.GetPublisher(), publisher);
  EXPECT_EQ(facadeCommon.GetPublisher(), publisher);
  EXPECT_EQ(m_core->GetRealTimeDBAccess()->GetPublisher(), publisher);

  // Commands that arrive within the consumer's start window are dropped; the clock moves past it
  // before each try.
  bool changed = false;
  for (int attempt = 0; attempt < 20 && !changed; ++attempt) {
    m_clock.AdvanceMs(11000);
    ASSERT_TRUE(client.Publish("vpoint_point_command", R"({"V_MODE": "remote"})"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(changed = MemoryValue(*m_core, L"V_MODE") == L"remote") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(changed);
  // The change is kept for the point value buffer: still in the list, or already written by the
  // buffer round, which the clock moves of the loop may have made due.
  const auto buffered = m_core->GetDataLinkManager()->CopyPointBufferEntries();
  if (buffered.empty()) {
    const std::string sql = "select pointvalue from " + Table("point_value_buffer") + " where pointname = 'V_MODE'";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AdminValue(sql) != "remote" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(AdminValue(sql), "remote");
  } else {
    EXPECT_EQ(buffered.back().GetPointName(), "V_MODE");
  }

  // The cycle writes the change and the publisher puts it on rtdata_pv.
  ASSERT_TRUE(client.Consume("rtdata_pv"));
  ASSERT_TRUE(m_core->GetDataLinkManager()->UpdateInputTable());
  EXPECT_EQ(AdminValue("select pointvalue from " + Table("realtimedata_input") + " where pointname = 'V_MODE'"),
            "remote");
  mqtest::CAmqpTestClient::Received message;
  ASSERT_TRUE(client.Receive(message, 5000));
  const Json::Value values = ParseJson(ParseJson(message.body)["realtime_data"].asString());
  EXPECT_EQ(values["V_MODE"].asString(), "remote");

  // The orderly stop takes the publisher back from the facade's objects.
  StopCore(m_core);
  EXPECT_EQ(facadeRealTime.GetPublisher(), nullptr);
  EXPECT_EQ(facadeCommon.GetPublisher(), nullptr);
}

}  // namespace
