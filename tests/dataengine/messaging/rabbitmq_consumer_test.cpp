/*
 * Feeds message bodies straight into the consumer's handling, with no broker and no running
 * thread, and checks what reaches the sink, what the console prints and which delivery tags are
 * acknowledged. The first fixture installs a fake clock, so the start window is passed by moving
 * time on, and captures standard output around a handled message. The window has to be begun
 * before the clock moves, since its length counts from that call. The tests at the end start a
 * consumer or try a login against a peer that is silent or absent, and measure that both end in
 * bounded time.
 */
#include "dataengine/core/messaging/rabbitmq_consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/time/clock.h"
#include "tests/dataengine/messaging/mq_test_support.h"

namespace {

using platform::time::FakeClock;
using platform::time::MakeSystemTime;

// A consumer without a connection whose acknowledgements are recorded.
class CRecordingConsumer : public CRabbitMQConsumer {
 public:
  using CRabbitMQConsumer::CRabbitMQConsumer;
  std::vector<uint64_t> acks;

 protected:
  // Notes the tag where a broker would be told, so the batching can be checked with no channel
  // open.
  int AcknowledgeUpTo(uint64_t deliveryTag) override {
    acks.push_back(deliveryTag);
    return 0;
  }
};

class RabbitMQConsumerHandling : public testing::Test {
 protected:
  // The fixed time lets the time stamped on a command be compared exactly with LocalNow().
  RabbitMQConsumerHandling() : m_clock(MakeSystemTime(2024, 3, 5, 7, 8, 9)) {}
  void SetUp() override { platform::time::SetClock(&m_clock); }
  void TearDown() override {
    // The clock is a member of this fixture and dies with it, so the global pointer to it has to
    // be cleared first.
    platform::time::SetClock(nullptr);
    platform::console::SetEnabled(true);
  }

  // Runs HandleMessage with the console captured; returns what it printed.
  std::string Handle(CRabbitMQConsumer& consumer, const std::string& body, uint64_t tag = 1) {
    testing::internal::CaptureStdout();
    consumer.HandleMessage(body, tag);
    return testing::internal::GetCapturedStdout();
  }

  // A consumer whose 10 s start window is over.
  void PastWindow(CRabbitMQConsumer& consumer) {
    consumer.BeginWindow();
    // The window counts as over at exactly 10 s, so no extra millisecond is needed.
    m_clock.AdvanceMs(10'000);
  }

  FakeClock m_clock;
  std::unique_ptr<CDataPointManager> m_points =
      mqtest::MakePointTable({L"P1", L"P2", L"P3", L"P4", L"P5", L"P6", L"P7", L"P8", L"test01"});
  mqtest::CFakeCommandSink m_sink;
};

TEST_F(RabbitMQConsumerHandling, ValueTextsOfEveryJsonKind) {
  CRecordingConsumer consumer(m_sink, *m_points, L"vpoint", mqtest::TestBroker());
  PastWindow(consumer);
  // Nine members go in and seven commands come out. P4 is refused as a boolean. P7 is refused
  // because 3000000000 lies above 2147483647 and below 4294967295, while P8 lies beyond both
  // limits and is taken. The number 2.50 arrives as the text 2.5.
  const std::string out = Handle(consumer,
                                 R"({"P1":"12.5","P2":3,"P3":1.25,"P4":true,"P5":0.1,"P6":2.50,)"
                                 R"("P7":3000000000,"P8":50000000000,"test01":-3000000000})");
  const auto calls = m_sink.Calls();
  ASSERT_EQ(calls.size(), 7u);
  const std::pair<const char*, const wchar_t*> expected[] = {
      {"P1", L"12.5"}, {"P2", L"3"}, {"P3", L"1.25"}, {"P5", L"0.1"},
      {"P6", L"2.5"}, {"P8", L"50000000000"}, {"test01", L"-3000000000"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].operation, "vpoint");
    EXPECT_EQ(calls[i].command.m_name, expected[i].first);
    EXPECT_EQ(calls[i].command.m_value, expected[i].second);
    EXPECT_EQ(calls[i].command.m_time, platform::time::LocalNow());
  }
  EXPECT_EQ(m_sink.HandOvers(), 1u);  // one message, one hand-over
  // The boolean and the integer between the signed and the unsigned 32-bit limits are refused.
  size_t refused = 0;
  // Each search resumes one character after the last hit, so an occurrence is counted once and the
  // loop ends.
  for (size_t at = out.find("value is not string"); at != std::string::npos;
       at = out.find("value is not string", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
  EXPECT_NE(out.find("Recv MessageQue Command, Sending:test01->-3000000000\r\n"), std::string::npos);
}

TEST_F(RabbitMQConsumerHandling, UnknownPointsAreSkippedAndModbusKindUsesItsOperation) {
  CRecordingConsumer consumer(m_sink, *m_points, L"modbus", mqtest::TestBroker());
  // The kind given to the constructor decides both the queue name and the sink operation that
  // receives the commands.
  EXPECT_EQ(consumer.QueueName(), "modbus_point_command");
  PastWindow(consumer);
  const std::string out = Handle(consumer, R"({"Nope":"1","P2":"7"})");
  const auto calls = m_sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "modbus");
  EXPECT_EQ(calls[0].command.m_name, "P2");
  EXPECT_NE(out.find("Recv MessageQue Command, But Point Name Not Exist, ignored:Nope->1\r\n"), std::string::npos);

  // Names are exact; only unknown points: nothing is handed over.
  Handle(consumer, R"({"p2":"1"})");
  Handle(consumer, R"({"Nope":"1"})");
  // The 1 comes from the first message of this test; the two later ones add nothing.
  EXPECT_EQ(m_sink.HandOvers(), 1u);
}

TEST_F(RabbitMQConsumerHandling, BodiesThatAreNoCommandObjects) {
  CRecordingConsumer consumer(m_sink, *m_points, L"vpoint", mqtest::TestBroker());
  PastWindow(consumer);
  // A body that parses to an array or a string gets another line than a body that does not parse
  // at all. A null line marks a body that must pass without an ERROR, although it carries no
  // command.
  const struct {
    const char* body;
    const char* line;
  } cases[] = {
      {"[1,2]", "ERROR in Recv command from message queue: not json\r\n"},
      {"\"P1\"", "ERROR in Recv command from message queue: not json\r\n"},
      {"no json", "ERROR in Message from queue: body is not json format\r\n"},
      {"{\"P1\":", "ERROR in Message from queue: body is not json format\r\n"},
      {"null", nullptr},  // an object without members
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string out = Handle(consumer, c.body);
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(m_sink.HandOvers(), 0u);
}

// The elapsed time is rounded to whole seconds before it is compared with 10, so the window closes
// at 9.5 s: 9400 ms counts as 9 and is dropped, 9500 ms counts as 10 and is handed over.
TEST_F(RabbitMQConsumerHandling, CommandsInTheStartWindowAreDropped) {
  CRecordingConsumer consumer(m_sink, *m_points, L"vpoint", mqtest::TestBroker());
  consumer.BeginWindow();
  m_clock.AdvanceMs(9'400);  // 9 s when rounded
  std::string out = Handle(consumer, R"({"P1":"1"})");
  EXPECT_NE(out.find("Recv command from message queue but ignored for starting < 10 seconds.\n\n"), std::string::npos);
  EXPECT_EQ(m_sink.HandOvers(), 0u);

  // Setting the wall clock back does not stretch the window.
  m_clock.Set(MakeSystemTime(2024, 3, 5, 6, 0, 0));
  m_clock.AdvanceMs(100);  // 9.5 s of steady time: 10 s when rounded
  Handle(consumer, R"({"P1":"2"})");
  EXPECT_EQ(m_sink.HandOvers(), 1u);
}

TEST_F(RabbitMQConsumerHandling, AcknowledgesEveryFiftiethDeliveryIncludingDroppedOnes) {
  CRecordingConsumer consumer(m_sink, *m_points, L"vpoint", mqtest::TestBroker());
  consumer.BeginWindow();  // inside the window: every message is dropped, and still counted
  platform::console::SetEnabled(false);
  for (uint64_t tag = 1; tag <= 49; ++tag) consumer.HandleMessage("{}", tag);
  EXPECT_TRUE(consumer.acks.empty());
  // Odd tags carry a body that does not parse, which shows that broken messages count towards the
  // fifty too. Of 120 deliveries, the last 20 stay unacknowledged because the next batch would end
  // at 150.
  for (uint64_t tag = 50; tag <= 120; ++tag) consumer.HandleMessage(tag % 2 ? "bad" : "{}", tag);
  EXPECT_EQ(consumer.acks, (std::vector<uint64_t>{50, 100}));
}

TEST_F(RabbitMQConsumerHandling, PackageNumberWrapsAfter99999) {
  CRecordingConsumer consumer(m_sink, *m_points, L"vpoint", mqtest::TestBroker());
  consumer.BeginWindow();
  EXPECT_NE(Handle(consumer, "{}").find("Recv MessageQue Command(Package 1, length:2) \r\n"), std::string::npos);
  platform::console::SetEnabled(false);
  // Package 1 was handled above, so this loop brings the number up to 99999. The next message is
  // then package 0, not 1. The console is off meanwhile to keep 99998 messages out of the test
  // output.
  for (int i = 2; i <= 99999; ++i) consumer.HandleMessage("{}", 1);
  platform::console::SetEnabled(true);
  EXPECT_NE(Handle(consumer, "{}").find("(Package 0, length:2)"), std::string::npos);
  EXPECT_NE(Handle(consumer, "{}").find("(Package 1, length:2)"), std::string::npos);
}

class RabbitMQConsumerOffline : public testing::Test {
 protected:
  void SetUp() override { platform::console::SetEnabled(false); }
  void TearDown() override { platform::console::SetEnabled(true); }
};

// A stop is seen at once: in the receive wait of a broker that never answers, in the pause after
// failures and while connecting to a broker that is not there.
TEST_F(RabbitMQConsumerOffline, StopNeverHangs) {
  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  // The first port accepts the connection but never answers the login; on the second nobody
  // listens, so the consumer ends up in its pause after a failure.
  const int ports[] = {silent.Port(), mqtest::FreeTcpPort()};
  for (int port : ports) {
    SCOPED_TRACE(port);
    mqtest::CFakeCommandSink sink;
    const auto points = mqtest::MakePointTable({});
    BrokerSettings settings = mqtest::TestBroker();
    settings.port = port;
    // Longer than the 1500 ms allowed for the stop below, so a stop that sat out the whole timeout
    // would fail the test.
    settings.timeoutMs = 2000;
    CRabbitMQConsumer consumer(sink, *points, L"vpoint", settings);
    ASSERT_TRUE(consumer.Start());
    // A consumer that is already running refuses a second start.
    EXPECT_FALSE(consumer.Start());
    const auto start = std::chrono::steady_clock::now();
    consumer.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

TEST(RabbitMQLogin, FailsFastWithoutBrokerAndBoundedOnASilentOne) {
  platform::console::SetEnabled(false);
  BrokerSettings settings = mqtest::TestBroker();
  // The 3 s limit below is ten times this timeout, which leaves room for a loaded machine while
  // still catching a login that hangs.
  settings.timeoutMs = 300;
  settings.port = mqtest::FreeTcpPort();
  EXPECT_FALSE(TestRabbitMQLogin(settings));

  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  settings.port = silent.Port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TestRabbitMQLogin(settings));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // There is no fixture here to turn the console back on. The EXPECT checks above do not leave the
  // test when they fail, so this line is still reached.
  platform::console::SetEnabled(true);
}

}  // namespace
