// The warning scan of the core object against the test database, through the data-access facade,
// with an HTTP stub evaluating the gating expressions, the real publisher on the broker and an
// independent consumer of rtdata_warning. The fake clock moves time; passes are run directly.
#include <json/json.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/db/common_db_access.h"
#include "common/db/message_publisher.h"
#include "dataengine/core/data_engine_core.h"
#include "dataengine/core/facade/zaft_data_access.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/text/text.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/history/history_fixture.h"
#include "tests/support/test_env.h"

namespace histtest {
namespace {

using platform::time::MakeSystemTime;

constexpr char kWarningQueue[] = "rtdata_warning";

class LiveWarningScan : public LiveHistoryTest {
 protected:
  void SetUp() override {
    LiveHistoryTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    m_clock.Set(MakeSystemTime(2024, 2, 20, 10, 0, 0));
    const testenv::ServerSettings& servers = testenv::Servers();
    DBConnectionSettings settings;
    settings.host = servers.mysqlHost;
    settings.port = servers.mysqlPort;
    settings.user = servers.adminUser;
    settings.password = servers.adminPassword;
    settings.commonDbName = kTestDb;
    m_facade = std::make_unique<CZAFTDataAccess>(settings);
    ASSERT_TRUE(m_facade->ConnectDatabases());
    m_core = std::make_unique<DataEngineCore>(L"");
    m_core->SetDataAccess(m_facade.get());
    // The stub evaluates an expression by the answer set for its text.
    m_web.SetHandler([this](const testpeer::HttpStubRequest& request) {
      Json::Value body;
      Json::Reader reader;
      testpeer::HttpStubReply reply;
      reply.body = R"({"err":1})";
      if (reader.parse(request.body, body)) {
        std::lock_guard<std::mutex> guard(m_answersLock);
        const auto found = m_answers.find(body["str"].asString());
        if (found != m_answers.end()) reply.body = found->second;
      }
      return reply;
    });
  }

  void TearDown() override {
    m_core.reset();
    if (m_facade) m_facade->GetCommonDBAccess().SetPublisher(nullptr);
    m_facade.reset();
    LiveHistoryTest::TearDown();
  }

  void Answer(const std::string& expression, const std::string& body) {
    std::lock_guard<std::mutex> guard(m_answersLock);
    m_answers[expression] = body;
  }

  // One warning_config row: the point, then column = SQL value pairs.
  void Define(const std::string& point, const std::map<std::string, std::string>& columns) {
    std::string names = "pointname";
    std::string values = "'" + point + "'";
    for (const auto& [column, value] : columns) {
      names += ", " + column;
      values += ", " + value;
    }
    Admin(std::string("insert into ") + kTestDb + ".warning_config (" + names + ") values (" + values + ")");
  }

  // A value in realtimedata_input, read into the facade's cache at once.
  void SetValue(const std::string& point, const std::string& value) {
    Admin(std::string("replace into ") + kTestDb + ".realtimedata_input (`time`, pointname, pointvalue) values (now(), '" +
          point + "', '" + value + "')");
    m_facade->RefreshCache();
  }

  void Pass() { EXPECT_TRUE(m_core->RunWarningScanPass()); }
  void Advance(int seconds) { m_clock.AdvanceMs(seconds * 1000LL); }

  // info, level, time, endtime, closeOpTime of every warning row, by id.
  Rows Records(const std::string& table = "warningrecord") {
    return AdminRows(std::string("select info, level, `time`, endtime, coalesce(closeOpTime, '-') from ") + kTestDb +
                     "." + table + " order by id");
  }

  std::unique_ptr<CZAFTDataAccess> m_facade;
  std::unique_ptr<DataEngineCore> m_core;
  std::mutex m_answersLock;
  std::map<std::string, std::string> m_answers;
};

struct Package {
  std::string deal;
  Json::Value content;
};

TEST_F(LiveWarningScan, HighHighPairRaisesRefreshesAndClosesAndAConsumerReadsThePackages) {
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  ASSERT_TRUE(publisher.Connect(true));
  mqtest::CAmqpTestClient consumer;
  ASSERT_TRUE(consumer.Connected());
  ASSERT_TRUE(consumer.Declare(kWarningQueue));
  ASSERT_TRUE(consumer.Purge(kWarningQueue));
  ASSERT_TRUE(consumer.Consume(kWarningQueue));
  ASSERT_TRUE(publisher.Start());
  m_facade->GetCommonDBAccess().SetPublisher(&publisher);

  Define("T1", {{"id", "7"}, {"boolwarning", "0"}, {"HHEnable", "1"}, {"HHLimit", "90"}, {"HEnable", "1"},
                {"HLimit", "80"}, {"HHwarninginfo", "'T1 very high'"}, {"Hwarninginfo", "'T1 high'"},
                {"ofSystem", "'HVAC'"}, {"unitproperty03", "'u3'"}});
  const std::string t0 = "2024-02-20 10:00:00";

  SetValue("T1", "95");
  Pass();  // 10:00:00: only HH
  Advance(10);
  Pass();  // 10:00:10: within a minute of the raise, the row is left alone
  Advance(60);
  Pass();  // 10:01:10: the open row's endtime moves
  EXPECT_EQ(Records(), (Rows{{"T1 very high", "3", t0, "2024-02-20 10:01:10", "-"}}));
  EXPECT_EQ(AdminRows(std::string("select bindpointname, ruleId, ofSystem, unitproperty01, unitproperty02, "
                                  "unitproperty03, infodetail from ") +
                      kTestDb + ".warningrecord"),
            (Rows{{"T1", "7", "HVAC", "<90.00", "95", "u3",
                   "检测到对象点名T1的值(该时刻值为95.00), 高于最高限(90.00)，触发本报警"}}));

  SetValue("T1", "85");
  Advance(10);
  Pass();  // 10:01:20: H raised; HH raised 10 s ago stays open
  Advance(50);
  Pass();  // 10:02:10: HH closed a minute after its last raise
  SetValue("T1", "50");
  Advance(10);
  Pass();  // 10:02:20: H was raised (so refreshed in the table) 10 s ago: still open
  EXPECT_EQ(Records()[1][4], "-");
  Advance(50);
  Pass();  // 10:03:10: closed
  EXPECT_EQ(Records(), (Rows{{"T1 very high", "3", t0, "2024-02-20 10:01:10", "2024-02-20 10:02:10"},
                             {"T1 high", "2", "2024-02-20 10:01:20", "2024-02-20 10:01:20", "2024-02-20 10:03:10"}}));

  std::vector<Package> packages;
  mqtest::CAmqpTestClient::Received message;
  while (packages.size() < 5 && consumer.Receive(message, 5000)) {
    Json::Value body;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(message.body, body)) << message.body;
    Package package{body["dealType"].asString(), Json::Value()};
    ASSERT_TRUE(reader.parse(body["content"].asString(), package.content)) << message.body;
    packages.push_back(package);
  }
  ASSERT_EQ(packages.size(), 5u);
  const struct {
    const char* deal;
    const char* info;
    int id;
  } expected[] = {{"create", "T1 very high", 1}, {"update", "T1 very high", 1}, {"create", "T1 high", 2},
                  {"close", "T1 very high", 0}, {"close", "T1 high", 0}};
  for (size_t i = 0; i < packages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packages[i].deal, expected[i].deal);
    EXPECT_EQ(packages[i].content["info"].asString(), expected[i].info);
    EXPECT_EQ(packages[i].content["ruleId"].asInt(), 7);
    EXPECT_EQ(packages[i].content["id"].asInt(), expected[i].id);
  }
  EXPECT_EQ(packages[1].content["time"].asString(), t0);
  EXPECT_EQ(packages[1].content["endtime"].asString(), "2024-02-20 10:01:10");
  EXPECT_FALSE(consumer.Receive(message, 500)) << message.body;
  m_facade->GetCommonDBAccess().SetPublisher(nullptr);
  publisher.Stop();
}

TEST_F(LiveWarningScan, ExpressionAnswerOfTheWebServiceGatesTheWarning) {
  Define("T2", {{"id", "8"}, {"HHEnable", "1"}, {"HHLimit", "90"}, {"HEnable", "1"}, {"HLimit", "80"},
                {"script", R"('{"EnabledScript_HH":"season == \\"summer\\""}')"}});
  Define("T3", {{"id", "9"}, {"LLEnable", "1"}, {"LLLimit", "10"}, {"LEnable", "1"}, {"LLimit", "20"},
                {"script", R"('{"EnabledScript_LL":"night"}')"}});
  SetValue("T2", "95");
  SetValue("T3", "5");
  Answer("season == \"summer\"", R"({"err":0,"data":0})");
  Answer("night", R"({"err":0,"data":0})");

  // HH answered false: not raised, and H held back all the same. LL answered false: L instead.
  Pass();
  EXPECT_EQ(Records(), (Rows{{"Low Warning T3", "2", "2024-02-20 10:00:00", "2024-02-20 10:00:00", "-"}}));
  const std::vector<testpeer::HttpStubRequest> requests = m_web.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/tool/evalStringExpression");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  Json::Value body;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(requests[0].body, body)) << requests[0].body;
  EXPECT_EQ(body["str"].asString(), "season == \"summer\"");
  EXPECT_EQ(body["mode"].asString(), "1");
  EXPECT_TRUE(body["actTime"].isString() && body["actTime"].asString().empty()) << requests[0].body;

  // Answered true: raised.
  Answer("season == \"summer\"", R"({"err":0,"data":1})");
  Advance(10);
  Pass();
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1], (Rows::value_type{"High Warning T2", "3", "2024-02-20 10:00:10", "2024-02-20 10:00:10",
                                            "-"}));

  // No usable answer, or no web service at all: neither refreshed nor closed.
  Answer("season == \"summer\"", R"({"err":1,"data":1})");
  Advance(70);
  Pass();
  m_web.Stop();
  Advance(70);
  Pass();
  EXPECT_EQ(Records()[1], (Rows::value_type{"High Warning T2", "3", "2024-02-20 10:00:10", "2024-02-20 10:00:10",
                                            "-"}));
}

TEST_F(LiveWarningScan, BooleanWarningsKindsAndTheOffSwitch) {
  Define("B1", {{"id", "11"}, {"boolwarning", "1"}, {"boolwarninglevel", "4"}});
  // Kind 3 is no warning at all; a point the cache does not hold is skipped.
  Define("K3", {{"id", "12"}, {"boolwarning", "3"}, {"HHEnable", "1"}, {"HHLimit", "1"}});
  Define("Missing", {{"id", "13"}, {"HHEnable", "1"}, {"HHLimit", "1"}});
  SetValue("K3", "100");

  Admin(std::string("insert into ") + kTestDb + ".unit01 (unitproperty01, unitproperty02) values "
        "('core_warning_scan_disabled', '1')");
  SetValue("B1", "1.0");
  EXPECT_FALSE(m_core->RunWarningScanPass());
  EXPECT_TRUE(Records().empty());

  Admin(std::string("update ") + kTestDb + ".unit01 set unitproperty02 = '0' where unitproperty01 = "
        "'core_warning_scan_disabled'");
  Pass();  // 1.0 read as an integer is 1
  EXPECT_EQ(AdminRows(std::string("select info, level, infodetail, unitproperty01 from ") + kTestDb +
                      ".warningrecord"),
            (Rows{{"B1 Warning", "4", "检测到对象点名B1的值为1，触发本报警", "0"}}));

  SetValue("B1", "2");
  Advance(50);
  Pass();  // 50 s after the raise: still open
  EXPECT_EQ(Records()[0][4], "-");
  Advance(10);
  Pass();
  EXPECT_EQ(Records(), (Rows{{"B1 Warning", "4", "2024-02-20 10:00:00", "2024-02-20 10:00:00",
                              "2024-02-20 10:01:00"}}));
}

TEST_F(LiveWarningScan, LastMonthsWarningsMoveIntoTheMonthlyArchiveWithEveryColumn) {
  Define("A1", {{"id", "21"}, {"HHEnable", "1"}, {"HHLimit", "10"}, {"tag", "'t'"}, {"ofGroup", "'g'"}});
  SetValue("A1", "11");
  Pass();  // February: raised...
  SetValue("A1", "1");
  Advance(60);
  Pass();  // ...and closed
  Admin(std::string("update ") + kTestDb + ".warningrecord set confirmed = 1, confirmeduser = 'op', "
        "confirmRemark = 'seen', confirmOpTime = '2024-02-20 11:00:00', ignoreStatus = 2, ignoreUser = 'ig', "
        "closeStatus = 1, closeUser = 'cl', closeRemark = 'done'");
  m_clock.Set(MakeSystemTime(2024, 3, 2, 8, 0, 0));
  SetValue("A1", "12");
  Pass();  // March: a new warning, which stays

  const std::string columns =
      "`time`, code, info, level, endtime, confirmed, confirmeduser, bindpointname, id, ruleId, OfPosition, "
      "ofSystem, ofDepartment, ofGroup, tag, infodetail, unitproperty01, unitproperty02, unitproperty03, "
      "unitproperty04, unitproperty05, confirmRemark, confirmOpTime, ignoreStatus, ignoreUser, ignoreRemark, "
      "ignoreOpTime, ignoreToTime, closeStatus, closeUser, closeRemark, closeOpTime";
  const std::string select = "select " + columns + " from " + kTestDb + ".";
  const Rows february = AdminRows(select + "warningrecord where `time` < '2024-03-01' order by id");
  ASSERT_EQ(february.size(), 1u);
  const Rows march = AdminRows(select + "warningrecord where `time` >= '2024-03-01' order by id");
  ASSERT_EQ(march.size(), 1u);

  ASSERT_TRUE(m_facade->CheckAndSaveWarningRecord());
  EXPECT_EQ(AdminRows(select + "warningrecord_2024_02 order by id"), february);
  EXPECT_EQ(AdminRows(select + "warningrecord order by id"), march);
  // A second run finds nothing more to move.
  ASSERT_TRUE(m_facade->CheckAndSaveWarningRecord());
  EXPECT_EQ(AdminRows(select + "warningrecord_2024_02 order by id"), february);
}

// Packages as the access object queues them, without a broker.
class CRecordingPublisher : public IMessagePublisher {
 public:
  bool AddPackage(std::string, std::string deal, std::string content, std::string, std::string,
                  std::string) override {
    packages.push_back(deal + ":" + content);
    return true;
  }
  bool AddPackageW(std::wstring queue, std::wstring deal, std::wstring content, std::wstring, std::wstring,
                   std::wstring) override {
    using platform::text::WideToUtf8;
    return AddPackage(WideToUtf8(queue), WideToUtf8(deal), WideToUtf8(content), "", "", "");
  }
  std::vector<std::string> Deals() const {
    std::vector<std::string> out;
    for (const std::string& package : packages) out.push_back(package.substr(0, package.find(':')));
    return out;
  }
  std::vector<std::string> packages;
};

TEST_F(LiveWarningScan, AWarningIsClosedOnlyAfterItReachedTheDatabaseAndUntilTheCloseDoes) {
  CRecordingPublisher publisher;
  m_facade->GetCommonDBAccess().SetPublisher(&publisher);
  Define("F1", {{"id", "31"}, {"HHEnable", "1"}, {"HHLimit", "10"}, {"HHwarninginfo", "'F1 high'"}});
  const std::string awayTable = std::string(kTestDb) + ".warningrecord_away";
  const std::string table = std::string(kTestDb) + ".warningrecord";

  // A raise that did not reach the database leaves nothing to close.
  Admin("rename table " + table + " to " + awayTable);
  SetValue("F1", "11");
  Pass();
  Admin("rename table " + awayTable + " to " + table);
  SetValue("F1", "1");
  Advance(60);
  Pass();
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(publisher.packages.empty());

  SetValue("F1", "11");
  Pass();  // 10:01:00
  SetValue("F1", "1");
  Advance(60);
  // A close that failed is tried again by the next pass.
  Admin("rename table " + table + " to " + awayTable);
  Pass();  // 10:02:00
  Admin("rename table " + awayTable + " to " + table);
  Advance(10);
  Pass();  // 10:02:10
  EXPECT_EQ(Records(), (Rows{{"F1 high", "3", "2024-02-20 10:01:00", "2024-02-20 10:01:00", "2024-02-20 10:02:10"}}));
  EXPECT_EQ(publisher.Deals(), (std::vector<std::string>{"create", "close"}));
  m_facade->GetCommonDBAccess().SetPublisher(nullptr);
}

// The expressions "", "1" and "0" are decided without the web service; everything else by its
// answer, which must be an object with the integers err 0 and data.
class WarningExpression : public HistoryTest {};

TEST_F(WarningExpression, DecidesByTheAnswerOfTheWebService) {
  struct Case {
    const char* expression;
    const char* answer;  // nullptr: the web service is not asked
    bool evaluated;
    bool value;
  } cases[] = {
      {"", nullptr, true, true},
      {"1", nullptr, true, true},
      {"0", nullptr, true, false},
      {"x>1", R"({"err":0,"data":1})", true, true},
      {"x>1", R"({"err":0,"data":0})", true, false},
      {"x>1", R"({"err":0,"data":2})", true, false},
      {"x>1", R"({"err":1,"data":1})", false, false},
      {"x>1", R"({"err":"0","data":1})", false, false},
      {"x>1", R"({"err":0,"data":"1"})", false, false},
      {"x>1", R"({"err":0})", false, false},
      {"x>1", R"([0,1])", false, false},
      {"x>1", "not json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " -> " + (c.answer ? c.answer : "(not asked)"));
    const size_t before = m_web.Requests().size();
    testpeer::HttpStubReply reply;
    reply.body = c.answer ? c.answer : "{}";
    m_web.SetReply(reply);
    bool value = !c.value;
    EXPECT_EQ(DataEngineCore::EvalStringExpression(c.expression, value), c.evaluated);
    if (c.evaluated) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(m_web.Requests().size(), before + (c.answer ? 1 : 0));
  }
  m_web.Stop();
  bool value = false;
  EXPECT_FALSE(DataEngineCore::EvalStringExpression("x>1", value));
}

}  // namespace
}  // namespace histtest
