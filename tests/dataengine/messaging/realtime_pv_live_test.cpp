// The cycle's write to realtimedata_input as a consumer of the broker sees it: the engine's publisher
// sends the values package, an AMQP client of the test's own reads it off the queue.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "common/db/realtime_db_access.h"
#include "common/db/schema/schema_plan.h"
#include "common/settings/install_settings.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/support/test_env.h"

namespace {

using mqtest::CAmqpTestClient;
using platform::text::Utf8ToWide;
using Zaftdatalink::CRealTimeDataEntry;
using Zaftdatalink::CRealTimeDBAccess;

// A database of the test's own, dropped before and after each test, so no other data is touched.
constexpr char kDatabase[] = "qortest_rtpv";
constexpr char kValuesQueue[] = "rtdata_pv";

class LiveRealTimePublication : public testing::Test {
 protected:
  void SetUp() override {
    platform::console::SetEnabled(false);
    platform::files::SetProgramFolderForTesting(testenv::ScratchDir("realtime_pv_live").string());
    // Shortens the pause between database retries for the test; TearDown sets it to 3000 ms.
    CDatabaseSeesion::SetRetryPauseMsForTesting(10);
    const testenv::ServerSettings& servers = testenv::Servers();
    // Connects without a database name, because the database is created by the statements that
    // follow.
    ASSERT_TRUE(m_admin.RealConnect(servers.mysqlHost, servers.adminUser, servers.adminPassword, "", servers.mysqlPort))
        << "the MySQL server of scripts/services.sh is not reachable: " << m_admin.GetLastError();
    Admin(std::string("drop database if exists ") + kDatabase);
    Admin(std::string("create database ") + kDatabase + " default character set utf8");
    schema::PlanOptions options;
    options.database = kDatabase;
    options.escape = [this](const std::string& text) { return m_admin.EscapeString(text); };
    for (const schema::StatementGroup& group : schema::BuildCreateDatabasePlan(options)) {
      for (const schema::PlannedStatement& statement : group.statements) {
        // Of the whole creation plan, just the table that the test writes to is needed. The
        // opening bracket in the search text picks the statement that defines its columns and
        // passes over others that merely mention the name.
        if (statement.sql.find("`realtimedata_input` (") != std::string::npos) Admin(statement.sql);
      }
    }
    ASSERT_TRUE(m_access.Connect(Utf8ToWide(servers.mysqlHost), Utf8ToWide(servers.adminUser),
                                 Utf8ToWide(servers.adminPassword), Utf8ToWide(kDatabase), servers.mysqlPort));

    ASSERT_TRUE(m_consumer.Connected()) << "broker not reachable: run scripts/services.sh start";
    ASSERT_TRUE(m_consumer.Declare(kValuesQueue));
    // The queue must exist before it is purged, and the purge must come before the consume
    // request. Otherwise a package from an earlier run could be delivered to this client and be
    // read as the result of the cycle.
    ASSERT_TRUE(m_consumer.Purge(kValuesQueue));
    ASSERT_TRUE(m_consumer.Consume(kValuesQueue));
  }

  void TearDown() override {
    // The publisher is a local of the test body and is already gone here, so the access object
    // must not keep its pointer.
    m_access.SetPublisher(nullptr);
    // TearDown also runs when SetUp failed at the connect, and then there is no session to drop
    // the database with.
    if (m_admin.IsConnected()) m_admin.Execute(std::string("drop database if exists ") + kDatabase);
    CDatabaseSeesion::SetRetryPauseMsForTesting(3000);
    platform::files::SetProgramFolderForTesting("");
    platform::console::SetEnabled(true);
  }

  void Admin(const std::string& sql) { ASSERT_TRUE(m_admin.Execute(sql)) << sql << ": " << m_admin.GetLastError(); }

  CDatabaseSeesion m_admin;
  CRealTimeDBAccess m_access;
  CAmqpTestClient m_consumer;
};

TEST_F(LiveRealTimePublication, ConsumerReadsThePlainValuesOfOneCycle) {
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  ASSERT_TRUE(publisher.Connect(true));
  ASSERT_TRUE(publisher.Start());
  m_access.SetPublisher(&publisher);

  // A quote and a backslash must arrive as written, not in their SQL-escaped form.
  const std::wstring awkward = L"say \"hi\" C:\\temp\\ it's";
  CRealTimeDBAccess::Rows rows;
  const SystemTime time = platform::time::MakeSystemTime(2024, 3, 5, 7, 8, 9);
  for (int i = 0; i < 25; ++i) {
    // Entry 7 carries the awkward text, and the others carry their own index as value.
    rows.push_back(CRealTimeDataEntry(time, "AHU_" + std::to_string(i), i == 7 ? awkward : std::to_wstring(i)));
  }
  // The space in the name makes the write pass over this entry, so 25 of the 26 rows are expected
  // in the package.
  rows.push_back(CRealTimeDataEntry(time, "AHU 99", L"skipped"));
  // With 10 rows per statement, the 25 rows take three statements of 10, 10 and 5. The package
  // must still hold them all together.
  ASSERT_TRUE(m_access.InsertRealTimeDatas_Input_v2(rows, 10));

  CAmqpTestClient::Received message;
  ASSERT_TRUE(m_consumer.Receive(message, 5000));
  EXPECT_EQ(message.routingKey, kValuesQueue);
  Json::Value body;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(message.body, body)) << message.body;
  ASSERT_TRUE(body["realtime_data"].isString()) << message.body;
  Json::Value values;
  // The values are a JSON text inside a string member, so the body is parsed first and that string
  // a second time.
  ASSERT_TRUE(reader.parse(body["realtime_data"].asString(), values)) << message.body;
  ASSERT_TRUE(values.isObject()) << message.body;
  EXPECT_EQ(values.size(), 25u);
  // Both levels of JSON escaping are undone here, so what is left must equal the text that went
  // into the row.
  EXPECT_EQ(values["AHU_7"].asString(), "say \"hi\" C:\\temp\\ it's");
  EXPECT_EQ(values["AHU_24"].asString(), "24");
  EXPECT_FALSE(values.isMember("AHU 99"));

  // Three statements, one package: nothing more arrives.
  EXPECT_FALSE(m_consumer.Receive(message, 1000)) << message.body;
  publisher.Stop();
}

}  // namespace
