// Input collection and output dispatch against the servers of scripts/services.sh: the rows of
// realtimedata_input and the per-kind tables, the Redis keys read back with a client of the test's
// own, realtimedata_output dispatched and emptied, and a command from the broker's queue.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dataengine/core/messaging/rabbitmq_consumer.h"
#include "platform/text/text.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/manager/manager_io_fixture.h"
#include "tests/support/test_env.h"

namespace mgriotest {
namespace {

using mgrtest::Row;
using platform::text::Utf8ToWide;

// "温度": a name outside ASCII.
const std::string kChineseName = "\xe6\xb8\xa9\xe5\xba\xa6";

// An independent Redis client for reading back.
class CRedisClient {
 public:
  CRedisClient() {
    const testenv::ServerSettings& servers = testenv::Servers();
    m_context = redisConnectWithTimeout(servers.redisHost.c_str(), servers.redisPort, timeval{2, 0});
    if (Ok() && !servers.redisPassword.empty()) Command({"AUTH", servers.redisPassword});
  }
  ~CRedisClient() {
    if (m_context) redisFree(m_context);
  }
  bool Ok() const { return m_context && !m_context->err; }
  // The reply as text; "<nil>" for a missing key.
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(m_context, static_cast<int>(args.size()), argv.data(), lengths.data()));
    if (!reply) return "<no reply>";
    std::string text = reply->type == REDIS_REPLY_NIL ? "<nil>" : std::string(reply->str ? reply->str : "", reply->len);
    freeReplyObject(reply);
    return text;
  }

 private:
  redisContext* m_context = nullptr;
};

class LiveManagerIo : public LiveManagerIoTest {
 protected:
  void SetUp() override {
    LiveManagerIoTest::SetUp();
    ASSERT_TRUE(m_redis.Ok()) << "the Redis server of scripts/services.sh is not reachable";
  }
  void TearDown() override {
    if (m_redis.Ok()) m_redis.Command({"DEL", "realtime_data", "realtime_data_update_time"});
    LiveManagerIoTest::TearDown();
  }

  // Connects both Redis connections of the manager to the test server.
  void ConnectRedis(CIoManager& manager) {
    const testenv::ServerSettings& servers = testenv::Servers();
    manager.GetLocalRedis().SetPassword(servers.redisPassword);
    ASSERT_TRUE(manager.GetLocalRedis().Init(Utf8ToWide(servers.redisHost), servers.redisPort));
    std::wstring address = Utf8ToWide(servers.redisHost) + L"," + std::to_wstring(servers.redisPort);
    if (!servers.redisPassword.empty()) address += L"," + Utf8ToWide(servers.redisPassword);
    manager.ConnectDeepLogicRedis(address);
    ASSERT_TRUE(manager.GetDeepLogicRedis().IsConnected());
  }

  std::string Value(const std::string& table, const std::string& name) {
    const Rows rows = AdminRows(std::string("select pointvalue from ") + kIoDb + "." + table +
                                " where pointname = '" + m_admin.EscapeString(name) + "'");
    return rows.empty() ? "<missing>" : rows[0][0];
  }

  CRedisClient m_redis;
};

TEST_F(LiveManagerIo, CycleWritesChangedValuesToTheTableAndEveryValueToRedis) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"1", L"VT_BSTR"}),
                              PointWith(Utf8ToWide(kChineseName), L"vpoint", {L"21.5", L"VT_BSTR"}),
                              PointWith(L"K1", L"KNX"), PointWith(L"M9", L"modbus"), PointWith(L"Sa", L"simense1200tcp"),
                              PointWith(L"Sb", L"simense300tcp")},
                             &m_access);
  manager->m_hasKNX = true;
  manager->m_hasSiemensTCP = true;
  ConnectRedis(*manager);
  // Rows of the outside collectors: only those of points of the table's own kind count.
  Admin(std::string("insert into ") + kIoDb +
        ".realtimedata_input_knx (pointname, pointvalue) values ('K1', 'on'), ('M9', '3'), ('Ghost', '1')");
  Admin(std::string("insert into ") + kIoDb +
        ".realtimedata_input_siemense_tcp (pointname, pointvalue) values ('Sa', '1.5'), ('Sb', '2'), ('K1', 'x')");
  const std::vector<std::string> names = {"V1", kChineseName, "K1", "Sa", "Sb"};
  for (const std::string& name : names) m_redis.Command({"DEL", "ACQDATA_R_" + name});
  m_redis.Command({"DEL", "realtime_data", "realtime_data_update_time"});

  ASSERT_TRUE(manager->UpdateInputTable());
  const Rows expected = {{"K1", "on"}, {"Sa", "1.5"}, {"Sb", "2"}, {"V1", "1"}, {kChineseName, "21.5"}};
  EXPECT_EQ(NameValues("realtimedata_input"), expected);

  Json::Value values;
  ASSERT_TRUE(Json::Reader().parse(m_redis.Command({"GET", "realtime_data"}), values));
  EXPECT_EQ(values.size(), expected.size());
  for (const auto& row : expected) EXPECT_EQ(values[row[0]].asString(), row[1]) << row[0];
  EXPECT_EQ(m_redis.Command({"GET", "realtime_data_update_time"}), "{\n   \"time\" : \"2031-05-06 10:15:00\"\n}\n");
  EXPECT_EQ(m_redis.Command({"GET", "ACQDATA_R_K1"}), "K1,0,2031-05-06 10:15:00,on,0");
  EXPECT_EQ(m_redis.Command({"GET", "ACQDATA_R_" + kChineseName}), kChineseName + ",0,2031-05-06 10:15:00,21.5,0");

  // An unchanged cycle writes no row (the table keeps what another writer put there), yet Redis
  // gets every value again.
  Admin(std::string("update ") + kIoDb + ".realtimedata_input set pointvalue = 'other' where pointname = 'V1'");
  m_redis.Command({"DEL", "realtime_data", "ACQDATA_R_V1"});
  m_clock.AdvanceMs(5000);
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(Value("realtimedata_input", "V1"), "other");
  EXPECT_NE(m_redis.Command({"GET", "realtime_data"}), "<nil>");
  EXPECT_EQ(m_redis.Command({"GET", "ACQDATA_R_V1"}), "V1,0,2031-05-06 10:15:05,1,0");

  // A changed collector row is written.
  Admin(std::string("update ") + kIoDb + ".realtimedata_input_knx set pointvalue = 'off' where pointname = 'K1'");
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(Value("realtimedata_input", "K1"), "off");

  for (const std::string& name : names) m_redis.Command({"DEL", "ACQDATA_R_" + name});
}

TEST_F(LiveManagerIo, ARefusedValueKeepsTheStoredValueAndStopsNothing) {
  auto manager = MakeManager({PointWith(L"Count", L"modbus"), PointWith(L"Note", L"modbus"),
                              PointWith(L"Blob", L"modbus")},
                             &m_access);
  ConnectRedis(*manager);
  ASSERT_TRUE(m_access.Execute("set session sql_mode = 'STRICT_TRANS_TABLES'"));
  const auto inserts = [this] {
    CQueryResult result;
    EXPECT_TRUE(m_access.Query("show session status like 'Com_insert'", result));
    return result.Next() ? std::atoll(result.Text(1).c_str()) : -1LL;
  };
  manager->modbusPairs = {{L"Count", L"0"}, {L"Note", L"ok"}};
  ASSERT_TRUE(manager->UpdateInputTable());

  // A character outside the tables' utf8 for a point with a stored value, beside a point that
  // changes every cycle; a value longer than the column, for a point without one, is cut to the
  // column (a tail past it changes nothing).
  const std::wstring emoji = L"\U0001F600";
  const std::string cut(20000, '7');
  for (int cycle = 1; cycle <= 12; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::wstring tooLong = std::wstring(20000, L'7') + std::to_wstring(cycle);
    manager->modbusPairs = {{L"Count", std::to_wstring(cycle)}, {L"Note", emoji}, {L"Blob", tooLong}};
    m_publisher.packages.clear();
    const long long before = inserts();
    ASSERT_TRUE(manager->UpdateInputTable());
    EXPECT_EQ(Value("realtimedata_input", "Count"), std::to_string(cycle));
    ASSERT_EQ(m_publisher.packages.size(), 1u);
    std::map<std::string, std::string> published = {{"Count", std::to_string(cycle)}};
    if (cycle == 1) published["Blob"] = cut;
    EXPECT_EQ(m_publisher.packages[0], published);
    // The first cycle: the batch, then each of its rows alone; later ones leave the refused values out.
    EXPECT_EQ(inserts() - before, cycle == 1 ? 4 : 1);
  }
  // The refused point keeps its last stored value everywhere: table, latest list, both Redis; the
  // cut one holds the cut value.
  EXPECT_EQ(Value("realtimedata_input", "Note"), "ok");
  EXPECT_EQ(Value("realtimedata_input", "Blob"), cut);
  EXPECT_EQ(manager->Latest(), (std::map<std::string, std::wstring>{
                                   {"Blob", std::wstring(20000, L'7')}, {"Count", L"12"}, {"Note", L"ok"}}));
  Json::Value values;
  ASSERT_TRUE(Json::Reader().parse(m_redis.Command({"GET", "realtime_data"}), values));
  EXPECT_EQ(values["Note"].asString(), "ok");
  EXPECT_EQ(values["Blob"].asString(), cut);
  EXPECT_EQ(m_redis.Command({"GET", "ACQDATA_R_Note"}), "Note,0,2031-05-06 10:15:00,ok,0");

  // Values the server takes are written again.
  manager->modbusPairs = {{L"Count", L"13"}, {L"Note", L"fine"}, {L"Blob", L"small"}};
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"Blob", "small"}, {"Count", "13"}, {"Note", "fine"}}));
  for (const char* name : {"Count", "Note", "Blob"}) m_redis.Command({"DEL", std::string("ACQDATA_R_") + name});
}

// The same with a bound driver list that names its changes: a refused value of a point that was
// never stored leaves it out of the list in the quiet cycles too, until a value is taken.
TEST_F(LiveManagerIo, ARefusedFirstValueStaysOutOfABoundList) {
  auto manager = MakeManager({PointWith(L"A", L"modbus"), PointWith(L"Fresh", L"modbus")}, &m_access);
  ASSERT_TRUE(m_access.Execute("set session sql_mode = 'STRICT_TRANS_TABLES'"));
  DriverValueChanges changes;
  changes.listVersion = 1;
  manager->modbusChanges = &changes;
  const std::wstring emoji = L"\U0001F600";
  struct Step {
    std::wstring a, fresh;
    std::vector<uint32_t> positions;
    std::map<std::string, std::wstring> latest;
  };
  const std::vector<Step> steps = {
      {L"1", emoji, {}, {{"A", L"1"}}},
      {L"1", emoji, {}, {{"A", L"1"}}},
      {L"2", emoji, {0}, {{"A", L"2"}}},
      {L"2", L"fine", {1}, {{"A", L"2"}, {"Fresh", L"fine"}}},
      {L"2", L"fine", {}, {{"A", L"2"}, {"Fresh", L"fine"}}},
      {L"3", L"fine", {0}, {{"A", L"3"}, {"Fresh", L"fine"}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    manager->modbusPairs = {{L"A", steps[i].a}, {L"Fresh", steps[i].fresh}};
    changes.positions = steps[i].positions;
    ASSERT_TRUE(manager->UpdateInputTable());
    EXPECT_EQ(manager->Latest(), steps[i].latest);
    std::map<std::string, std::wstring> stored;
    for (const auto& row : NameValues("realtimedata_input")) stored[row[0]] = platform::text::Utf8ToWide(row[1]);
    EXPECT_EQ(stored, steps[i].latest);
  }
}

// A database of its own: tables are dropped and built again under the manager.
class LiveInputRewrite : public LiveManagerIoTest {
 protected:
  LiveInputRewrite() { m_database = "qortest_dlmanager_rewrite"; }
  // realtimedata_input dropped and built again empty, as a restore or a schema tool does.
  void DropTheInputTable() {
    Admin("create table " + m_database + ".input_copy like " + m_database + ".realtimedata_input");
    Admin("drop table " + m_database + ".realtimedata_input");
  }
  void BuildTheInputTableAgain() {
    Admin("rename table " + m_database + ".input_copy to " + m_database + ".realtimedata_input");
  }
};

TEST_F(LiveInputRewrite, EveryPointIsWrittenAgainAfterALostTableOrARebuiltConnection) {
  auto manager = MakeManager({PointWith(L"A", L"modbus"), PointWith(L"B", L"modbus"),
                              PointWith(L"V", L"vpoint", {L"7", L"VT_BSTR"})},
                             &m_access);
  manager->modbusPairs = {{L"A", L"1"}, {L"B", L"2"}};
  ASSERT_TRUE(manager->UpdateInputTable());
  const Rows whole = {{"A", "1"}, {"B", "2"}, {"V", "7"}};
  ASSERT_EQ(NameValues("realtimedata_input"), whole);

  // The table goes while A changes: that cycle fails; once the table is back (empty), the next
  // cycle writes the unchanged points too.
  DropTheInputTable();
  manager->modbusPairs = {{L"A", L"5"}, {L"B", L"2"}};
  EXPECT_FALSE(manager->UpdateInputTable());
  BuildTheInputTableAgain();
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"A", "5"}, {"B", "2"}, {"V", "7"}}));
  // Then only changes again.
  Admin("delete from " + m_database + ".realtimedata_input where pointname = 'B'");
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"A", "5"}, {"V", "7"}}));

  // The server ends the connection (a restart that restored older tables): the access connects
  // again, and within a cycle of that every point is back.
  unsigned long connection = 0;
  {
    Project::Tools::ScopedLock guard(m_access.GetStatementLock());
    connection = m_access.GetConnectionId();
  }
  ASSERT_NE(connection, 0u);
  Admin("kill " + std::to_string(connection));
  Admin("delete from " + m_database + ".realtimedata_input where pointname in ('A', 'V')");
  manager->modbusPairs = {{L"A", L"6"}, {L"B", L"2"}};
  manager->UpdateInputTable();  // the statement that finds the connection gone may fail
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"A", "6"}, {"B", "2"}, {"V", "7"}}));
}

TEST_F(LiveManagerIo, RedisWithoutEntriesOrWithoutTheSecondServer) {
  auto manager = MakeManager({}, &m_access);
  const testenv::ServerSettings& servers = testenv::Servers();
  manager->GetLocalRedis().SetPassword(servers.redisPassword);
  ASSERT_TRUE(manager->GetLocalRedis().Init(Utf8ToWide(servers.redisHost), servers.redisPort));
  m_redis.Command({"SET", "realtime_data", "before"});
  EXPECT_FALSE(manager->UpdateRedis(m_clock.LocalNow(), {}));
  EXPECT_EQ(m_redis.Command({"GET", "realtime_data"}), "before");

  m_redis.Command({"DEL", "ACQDATA_R_R1"});
  EXPECT_TRUE(manager->UpdateRedis(m_clock.LocalNow(), {Row("R1", L"1"), Row("R2", L"\"2\"")}));
  EXPECT_EQ(m_redis.Command({"GET", "realtime_data"}), "{\n   \"R1\" : \"1\",\n   \"R2\" : \"\\\"2\\\"\"\n}\n");
  EXPECT_EQ(m_redis.Command({"GET", "ACQDATA_R_R1"}), "<nil>");
}

// A local Redis server that reads a byte now and then (a realtime_data text of hundreds of KiB):
// one cycle's writes, the retry and the time key included, hold it one write deadline (the
// default) at most, and a stop request ends them at once.
TEST_F(LiveManagerIo, ASlowReadingRedisHoldsTheCycleOneWriteDeadlineAtMost) {
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  auto manager = MakeManager({}, &m_access);
  mqtest::CTestTcpServer slow(mqtest::CTestTcpServer::Mode::slowReader);
  ASSERT_TRUE(manager->GetLocalRedis().Init(L"127.0.0.1", slow.Port()));
  const long deadline = manager->GetLocalRedis().WriteDeadlineMs();
  ASSERT_EQ(deadline, 4000);
  CZAFTDataLinkManager::Entries rows;
  for (int i = 0; i < 3000; ++i) rows.push_back(Row("P" + std::to_string(i), std::wstring(100, L'7')));

  auto start = Clock::now();
  EXPECT_TRUE(manager->UpdateRedis(m_clock.LocalNow(), rows));
  long ms = msSince(start);
  std::printf("[ measured ] Redis writes of a cycle against a slow reader: %ld ms\n", ms);
  EXPECT_LT(ms, deadline + 2000);

  std::atomic<bool> stop{false};
  manager->SetStopCheck([&stop] { return stop.load(); });
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  start = Clock::now();
  manager->UpdateRedis(m_clock.LocalNow(), rows);
  ms = msSince(start);
  stopper.join();
  EXPECT_LT(ms, 1500) << "the stop did not end the cycle's Redis writes";
}

TEST_F(LiveManagerIo, OutputRowsAreDispatchedAndDeleted) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"0", L"VT_BSTR"}), PointWith(L"K1", L"KNX"),
                              PointWith(L"W1", L"web")},
                             &m_access);
  std::wstring report = L"untouched";
  ASSERT_TRUE(manager->UpdateOutputTable(report));
  EXPECT_EQ(report, L"untouched") << "no rows, no report";

  Admin(std::string("insert into ") + kIoDb +
        ".realtimedata_output values ('V1', '42'), ('K1', 'it''s on'), ('U1', '1'), ('W1', '3')");
  ASSERT_TRUE(manager->UpdateOutputTable(report));
  EXPECT_EQ(report,
            L"--------Changed Memory Points--------\r\nNumbers: 1\r\n"
            L"ERROR: Web Point Value Set Failed:W1->3;\r\n\r\n"
            L"--------ERROR: Unknown Points--------\r\n    (Unkown) U1->1;\r\n\r\n"
            L"--------Changed KNX Points--------\r\n    (KNX) K1->it\"s on;\r\n\r\n");
  EXPECT_TRUE(NameValues("realtimedata_output").empty()) << "every row is deleted, written or not";
  EXPECT_EQ(NameValues("realtimedata_output_knx"), (Rows{{"K1", "it\"s on"}}));
  std::wstring value;
  manager->GetMemoryLink()->GetValueText(L"V1", value);
  EXPECT_EQ(value, L"42");
  const Entries buffered = manager->CopyPointBufferEntries();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].m_name, "V1");

  // The next collection cycle carries the new value into realtimedata_input.
  ASSERT_TRUE(manager->UpdateInputTable());
  EXPECT_EQ(Value("realtimedata_input", "V1"), "42");

  // A second request for the collector's point replaces the pending one.
  Admin(std::string("insert into ") + kIoDb + ".realtimedata_output values ('K1', 'off')");
  ASSERT_TRUE(manager->UpdateOutputTable(report));
  EXPECT_EQ(NameValues("realtimedata_output_knx"), (Rows{{"K1", "off"}}));

  // A table that cannot be read: false, and nothing is deleted.
  Admin(std::string("drop table ") + kIoDb + ".realtimedata_output");
  report = L"untouched";
  EXPECT_FALSE(manager->UpdateOutputTable(report));
  EXPECT_EQ(report, L"untouched");
}

TEST_F(LiveManagerIo, SimulationWritesCommandsIntoTheInputTable) {
  auto manager = MakeManager({PointWith(L"M1", L"modbus"), PointWith(L"V1", L"vpoint", {L"0", L"VT_BSTR"})},
                             &m_access, false);
  Admin(std::string("insert into ") + kIoDb + ".realtimedata_input (pointname, pointvalue) values ('M1', '0'), ('V1', '0')");
  Admin(std::string("insert into ") + kIoDb + ".realtimedata_output values ('M1', '5'), ('V1', '7')");
  std::wstring report;
  ASSERT_TRUE(manager->UpdateOutputTable(report));
  EXPECT_EQ(report, L"--------Changed Memory Points--------\r\nNumbers: 1\r\n");
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"M1", "5"}, {"V1", "7"}}));
  EXPECT_TRUE(NameValues("realtimedata_output").empty());

  std::vector<Entry> commands = {Row("M1", L"6"), Row("V1", L"8")};
  manager->ChangeValue_Modbus(commands, report);
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"M1", "6"}, {"V1", "7"}}));
  manager->ChangeValue_VPoint(commands, report);
  EXPECT_EQ(NameValues("realtimedata_input"), (Rows{{"M1", "6"}, {"V1", "8"}}));
}

TEST_F(LiveManagerIo, CommandFromTheVirtualPointQueueChangesThePoint) {
  auto manager = MakeManager({PointWith(L"V1", L"vpoint", {L"0", L"VT_BSTR"}), PointWith(L"M1", L"modbus")},
                             &m_access);
  mqtest::CAmqpTestClient client;
  ASSERT_TRUE(client.Connected()) << "broker not reachable: run scripts/services.sh start";
  CRabbitMQConsumer consumer(*manager, *m_points, L"vpoint", mqtest::TestBroker());
  consumer.SetStartWindowSeconds(0);
  consumer.SetFailurePauseMs(200);
  ASSERT_TRUE(client.Declare(consumer.QueueName()));
  ASSERT_TRUE(client.Purge(consumer.QueueName()));
  ASSERT_TRUE(consumer.Start());

  // Until the consumer has subscribed, a published command would wait in the queue all the same.
  ASSERT_TRUE(client.Publish(consumer.QueueName(), "{\"V1\":\"77\",\"M1\":\"5\"}"));
  std::wstring value;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    manager->GetMemoryLink()->GetValueText(L"V1", value);
    if (value == L"77") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  consumer.Stop();
  EXPECT_EQ(value, L"77");
  const Entries buffered = manager->CopyPointBufferEntries();
  ASSERT_EQ(buffered.size(), 1u);
  EXPECT_EQ(buffered[0].m_name, "V1");
  client.Purge(consumer.QueueName());
}

}  // namespace
}  // namespace mgriotest
