// The data access and its command publisher against the test servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logicengine/dataaccess/rabbitmq_publisher.h"
#include "logicengine/dataaccess/zaft_data_access.h"
#include "platform/console/console.h"
#include "platform/text/text.h"
#include "tests/logicengine/logic_live_fixture.h"
#include "tests/support/mq_peers.h"
#include "tests/support/test_env.h"

namespace qorlogic {
namespace {

using platform::text::WideToUtf8;

// Polls until check() holds or timeoutMs passed (no fixed sleeps through a period).
template <class F>
bool WaitFor(F check, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LiveLogicDataAccessTest : public logictest::LiveLogicDbFixture {
 protected:
  LiveLogicDataAccessTest() { m_db = "qorlogic_test_data_access"; }
  void SetUp() override {
    LiveLogicDbFixture::SetUp();
    platform::console::SetEnabled(false);
    CreateTables({"realtimedata_input", "realtimedata_output", "unit01", "operation_record"});
    CZAFTDataAccess::SetRefreshPeriodMsForTesting(50);
    m_access = std::make_unique<CZAFTDataAccess>(nullptr);
    const testenv::ServerSettings& servers = testenv::Servers();
    DBConnectionSettings& s = m_access->Settings();
    s.host = servers.mysqlHost;
    s.user = servers.adminUser;
    s.password = servers.adminPassword;
    s.database = m_db;
    s.port = servers.mysqlPort;
    ASSERT_TRUE(m_access->ConnectDatabases(true, true));
  }
  void TearDown() override {
    m_access.reset();
    CZAFTDataAccess::SetRefreshPeriodMsForTesting(2000);
    platform::console::SetEnabled(true);
    LiveLogicDbFixture::TearDown();
  }
  std::string Output(const std::string& name) {
    return AdminValue("select pointvalue from " + m_db + ".realtimedata_output where pointname = '" +
                      m_admin.EscapeString(name) + "'");
  }
  void Input(const std::string& name, const std::string& value) {
    Admin("replace into " + m_db + ".realtimedata_input (time, pointname, pointvalue) values (now(), '" +
          m_admin.EscapeString(name) + "', '" + m_admin.EscapeString(value) + "')");
  }
  std::unique_ptr<CZAFTDataAccess> m_access;
};

TEST_F(LiveLogicDataAccessTest, ReadsComeFromTheCacheOfTheInputTable) {
  for (auto [name, value] : {std::pair{"i1", "21.9"}, {"i2", "-1.5"}, {"z", "0.0"}, {"t", "abc"}, {"small", "0.001"},
                             {"温度", "高温"}}) {
    Input(name, value);
  }
  m_access->UpdateInputCache();
  int i = 0;
  ASSERT_TRUE(m_access->GetIntValue(L"i1", i));
  EXPECT_EQ(i, 21);
  ASSERT_TRUE(m_access->GetIntValue(L"i2", i));
  EXPECT_EQ(i, -1);
  bool b = true;
  for (auto [name, expected] : {std::pair{L"z", false}, {L"t", false}, {L"small", true}}) {
    ASSERT_TRUE(m_access->GetBoolValue(name, b));
    EXPECT_EQ(b, expected) << WideToUtf8(name);
  }
  std::wstring text;
  ASSERT_TRUE(m_access->GetStringValue(L"温度", text)) << "names are UTF-8 both ways";
  EXPECT_EQ(text, L"高温");

  // A row that leaves the table keeps its last value in the cache.
  Admin("delete from " + m_db + ".realtimedata_input where pointname = 'i1'");
  m_access->UpdateInputCache();
  EXPECT_TRUE(m_access->GetStringValue(L"i1", text));
  EXPECT_EQ(text, L"21.9");

  std::vector<std::wstring> names, values;
  std::vector<qorlogic::LogicTime> times;
  ASSERT_TRUE(m_access->GetAllRealTimeValues(names, times, values));
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(values.size(), 5u);
}

TEST_F(LiveLogicDataAccessTest, WritesGoToTheOutputTable) {
  Input("d", "0");
  Input("b", "0");
  Input("温度", "0");
  m_access->UpdateInputCache();
  EXPECT_TRUE(m_access->SetDoubleValue(L"d", 1));
  EXPECT_TRUE(m_access->SetBoolValue(L"b", true));
  EXPECT_TRUE(m_access->SetStringValue(L"温度", L"高"));
  EXPECT_FALSE(m_access->SetIntValue(L"unknown", 3));
  EXPECT_EQ(Output("d"), "1.000000");
  EXPECT_EQ(Output("b"), "1");
  EXPECT_EQ(Output("温度"), "高");
  EXPECT_EQ(AdminValue("select count(*) from " + m_db + ".realtimedata_output"), "3");

  // A batch writes only the known names, and only indexes both lists hold.
  EXPECT_TRUE(m_access->SetValueBatch({L"d", L"nope", L"b"}, {L"5", L"6"}));
  EXPECT_EQ(Output("d"), "5");
  EXPECT_EQ(Output("b"), "1");
}

TEST_F(LiveLogicDataAccessTest, CacheWorkerRefreshesOnItsOwn) {
  Input("w", "1");
  EXPECT_TRUE(WaitFor([&] { return m_access->IsPointExist(L"w"); }, 30000));
}

TEST_F(LiveLogicDataAccessTest, UnitValuesAndOperationRecords) {
  EXPECT_TRUE(m_access->SetUnitValue(L"k1", L"v1"));
  std::wstring value;
  EXPECT_TRUE(m_access->GetUnitValue(L"k1", value));
  EXPECT_EQ(value, L"v1");
  EXPECT_TRUE(m_access->DeleteUnitValue(L"k1"));
  EXPECT_FALSE(m_access->GetUnitValue(L"k1", value));
  EXPECT_TRUE(m_access->InsertOperationRecordNow(L"user1", L"remark1"));
  EXPECT_EQ(AdminValue("select OptRemark from " + m_db + ".operation_record where user = 'user1'"), "remark1");
}

// ---- command messages on the broker

constexpr char kQueueA[] = "logix_point_command7";
constexpr char kQueueB[] = "siemense_tcp_core_command7";

class LiveLogicCommandQueueTest : public LiveLogicDataAccessTest {
 protected:
  void SetUp() override {
    LiveLogicDataAccessTest::SetUp();
    CRabbitMQPublisher::SetCyclePeriodMsForTesting(50);
    ASSERT_TRUE(m_client.Connected()) << "the RabbitMQ server of scripts/services.sh is not reachable";
    for (const char* queue : {kQueueA, kQueueB}) {
      ASSERT_TRUE(m_client.Declare(queue));
      ASSERT_TRUE(m_client.Purge(queue));
    }
  }
  void TearDown() override {
    LiveLogicDataAccessTest::TearDown();
    CRabbitMQPublisher::SetCyclePeriodMsForTesting(300);
  }
  bool Next(const char* queue, mqtest::CAmqpTestClient::Received& out, int timeoutMs = 30000) {
    return WaitFor([&] { return m_client.Get(queue, out); }, timeoutMs);
  }
  mqtest::CAmqpTestClient m_client;
};

TEST_F(LiveLogicCommandQueueTest, WritesBecomeOneMessagePerQueueAndCycle) {
  std::map<std::wstring, DataPointEntry> table;
  DataPointEntry logix;
  logix.name = L"lx";
  logix.sourceType = L"logix";
  logix.param10 = L"7";
  table[L"lx"] = logix;
  DataPointEntry opc;
  opc.name = L"opc";
  opc.sourceType = L"opc";
  table[L"opc"] = opc;
  m_access->SetPointTable(table);
  Input("lx", "0");
  Input("opc", "0");
  m_access->UpdateInputCache();
  ASSERT_TRUE(m_access->StartCommandQueue(true));
  ASSERT_NE(m_access->GetPublisher(), nullptr);

  EXPECT_TRUE(m_access->SetDoubleValue(L"lx", 21.5));
  EXPECT_TRUE(m_access->SetStringValue(L"opc", L"9"));
  EXPECT_EQ(Output("opc"), "9") << "a source type without a queue uses the output table";
  mqtest::CAmqpTestClient::Received message;
  ASSERT_TRUE(Next(kQueueA, message));
  EXPECT_EQ(message.body, "{\n   \"lx\" : \"21.500000\"\n}\n");
  EXPECT_EQ(message.routingKey, kQueueA);
  EXPECT_EQ(message.contentType, "text/plain");
  EXPECT_EQ(message.deliveryMode, 1);
  EXPECT_EQ(message.expiration, "60000");
  EXPECT_EQ(message.flags, 0x8000u | 0x1000u | 0x0100u) << "content type, delivery mode and expiration only";
  EXPECT_TRUE(m_access->StartCommandQueue(false));
  EXPECT_EQ(m_access->GetPublisher(), nullptr);
}

TEST_F(LiveLogicCommandQueueTest, PublisherFoldsACycleAndSortsQueues) {
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  publisher.Init();
  publisher.AddPackage(platform::text::Utf8ToWide(kQueueB), L"b", L"1");
  publisher.AddPackage(platform::text::Utf8ToWide(kQueueA), L"p", L"1");
  publisher.AddPackage(platform::text::Utf8ToWide(kQueueA), L"p", L"2");
  publisher.AddPackage(platform::text::Utf8ToWide(kQueueA), L"温度", L"高");
  ASSERT_TRUE(publisher.Start());
  mqtest::CAmqpTestClient::Received a, b;
  ASSERT_TRUE(Next(kQueueA, a));
  ASSERT_TRUE(Next(kQueueB, b));
  EXPECT_EQ(a.body, "{\n   \"p\" : \"2\",\n   \"\\u6e29\\u5ea6\" : \"\\u9ad8\"\n}\n");
  EXPECT_EQ(b.body, "{\n   \"b\" : \"1\"\n}\n");
  EXPECT_FALSE(m_client.Get(kQueueA, a)) << "one message per queue and cycle";
  publisher.Stop();
}

TEST_F(LiveLogicCommandQueueTest, StoppingDiscardsPendingPackagesAndAbortsAHangingBroker) {
  // A peer that accepts and never answers: the login waits for it until the stop aborts it.
  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  BrokerSettings hanging = mqtest::TestBroker();
  hanging.port = silent.Port();
  hanging.timeoutMs = 60000;
  auto publisher = std::make_unique<CRabbitMQPublisher>(hanging);
  ASSERT_TRUE(publisher->Start());
  publisher->AddPackage(platform::text::Utf8ToWide(kQueueA), L"p", L"1");
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() > 0; }, 30000));
  auto started = std::chrono::steady_clock::now();
  publisher->Stop(200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(publisher->PendingCount(), 1u) << "never published";
  publisher.reset();
  mqtest::CAmqpTestClient::Received message;
  EXPECT_FALSE(m_client.Get(kQueueA, message));
}

TEST_F(LiveLogicCommandQueueTest, PublishingRecoversAfterABrokerRestart) {
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  ASSERT_TRUE(publisher.Start());
  publisher.AddPackage(platform::text::Utf8ToWide(kQueueA), L"p", L"before");
  mqtest::CAmqpTestClient::Received message;
  ASSERT_TRUE(Next(kQueueA, message));

  mqtest::CBrokerAppGuard broker;
  ASSERT_TRUE(broker.StopApp());
  ASSERT_TRUE(broker.StartApp());
  mqtest::CAmqpTestClient client;
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Declare(kQueueA));
  // A message sent on the dead connection may be lost; the next cycles reconnect.
  bool received = WaitFor(
      [&] {
        publisher.AddPackage(platform::text::Utf8ToWide(kQueueA), L"p", L"after");
        return client.Get(kQueueA, message) && message.body.find("after") != std::string::npos;
      },
      30000);
  EXPECT_TRUE(received);
  publisher.Stop();
}

}  // namespace
}  // namespace qorlogic

#include <sys/stat.h>

#include "logicengine/plugin/dll_object.h"
#include "platform/files/files.h"

namespace qorlogic {
namespace {

TEST_F(LiveLogicDataAccessTest, AStoredLibraryWrittenUnderAnOpenUmaskLoads) {
  CreateTables({"filestorage"});
  std::string bytes;
  ASSERT_TRUE(platform::files::ReadWholeFile(std::string(QOR_TEST_PLUGIN_DIR) + "/sample_double.so", bytes));
  Admin("insert into " + m_db + ".filestorage (fileid, filename, fileblob) values ('lib1', 'f.so', '" +
        m_admin.EscapeString(bytes) + "')");
  const std::string temp = m_folder + "/Temp";
  ASSERT_TRUE(std::filesystem::create_directories(temp));
  ::chmod(temp.c_str(), 0755);
  const std::string target = temp + "/stored.so";
  const mode_t old = ::umask(0);
  const bool written = m_access->ReadFileStorage(L"lib1", platform::text::Utf8ToWide(target));
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  CDLLObject host(m_access.get());
  host.SetLoadPolicy(CPluginPolicy::ForProgramFolder(m_folder, {}));
  EXPECT_TRUE(host.Load(platform::text::Utf8ToWide(target)));
}

}  // namespace
}  // namespace qorlogic
