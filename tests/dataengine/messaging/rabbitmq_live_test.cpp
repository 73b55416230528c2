// Against the RabbitMQ broker that scripts/services.sh runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "dataengine/core/messaging/message_queue_links.h"
#include "dataengine/core/messaging/rabbitmq_consumer.h"
#include "common/mq/rabbitmq_link.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "platform/console/console.h"
#include "tests/dataengine/messaging/mq_test_support.h"

namespace {

using mqtest::CAmqpTestClient;
using mqtest::CFakeCommandSink;

// Holds one AMQP client and one point table per test. The client plays the other end of the queue:
// it publishes for the consumer tests and reads for the publisher tests.
class LiveRabbitMQ : public testing::Test {
 protected:
  void SetUp() override {
    // MQ_TRACE=1 shows the links' console lines.
    platform::console::SetEnabled(std::getenv("MQ_TRACE") != nullptr);
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(m_client.Connected()) << "broker not reachable: run scripts/services.sh start";
  }
  void TearDown() override {
    // Leaves no message behind for the next test (commands handed back by a stopped consumer).
    for (const char* queue : {"vpoint_point_command", "modbus_point_command", "rtdata_pv", "rtdata_warning",
                              "logix_point_command0", "logix_point_command1", "logix_point_command9"}) {
      // A new client for each queue, because the broker closes the channel on a purge of a queue
      // that does not exist, and a shared client could then not purge the queues after it.
      CAmqpTestClient cleaner;
      cleaner.Purge(queue);
    }
    platform::console::SetEnabled(true);
  }

  // A consumer of the test broker with no start window and short pauses.
  std::unique_ptr<CRabbitMQConsumer> MakeConsumer(CFakeCommandSink& sink, const wchar_t* kind) {
    auto consumer = std::make_unique<CRabbitMQConsumer>(sink, *m_points, kind, mqtest::TestBroker());
    // Without this, commands published right after the start would be dropped as too early.
    consumer->SetStartWindowSeconds(0);
    consumer->SetFailurePauseMs(200);
    return consumer;
  }

  // Waits until the queue has a consumer (the consume request went through).
  bool WaitForConsumer(const std::string& queue, int timeoutMs) {
    // A client of its own, so that polling takes no message away from the test's client. A count
    // that fails is treated like a queue without a consumer and tried again until the time is up.
    CAmqpTestClient probe;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t messages = 0;
    uint32_t consumers = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (probe.Counts(queue, messages, consumers) && consumers > 0) return true;
      CAmqpTestClient::Received ignored;
      probe.Receive(ignored, 100);  // a bounded pause on the probe's own socket
    }
    return false;
  }

  CAmqpTestClient m_client;
  // The second name is not ASCII, so it covers the way from UTF-8 in the message body to the wide
  // names of the table and back.
  std::unique_ptr<CDataPointManager> m_points = mqtest::MakePointTable({L"P1", L"\u6e29\u5ea6"});
};

TEST_F(LiveRabbitMQ, TestLoginWithTheBrokerAccount) {
  EXPECT_TRUE(TestRabbitMQLogin(mqtest::TestBroker()));
  BrokerSettings wrong = mqtest::TestBroker();
  wrong.password = "not the password";
  // The same settings with the right password succeed just above, so this failure comes from the
  // account check and not from the connection.
  EXPECT_FALSE(TestRabbitMQLogin(wrong));
}

TEST_F(LiveRabbitMQ, ConnectWithDeclarationDeclaresEveryQueue) {
  const std::vector<std::string>& names = CRabbitMQLink::DeclaredQueueNames();
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "vpoint_point_command");
  EXPECT_EQ(names[11], "siemense_tcp_core_command0");
  EXPECT_EQ(names.back(), "modbus_point_command");
  // The queues are removed first, so that finding them after the connect proves that the connect
  // declared them.
  for (const std::string& name : names) m_client.Delete(name);

  CRabbitMQLink link(mqtest::TestBroker());
  ASSERT_TRUE(link.Connect(true));
  for (const std::string& name : names) {
    uint32_t messages = 0;
    uint32_t consumers = 0;
    EXPECT_TRUE(m_client.Counts(name, messages, consumers)) << name;
  }
  link.CloseConnection();
  EXPECT_FALSE(link.HasConnection());

  // A queue kept with other properties: the refused declaration is passed over, the queues after
  // it are still declared and the channel is open for sending.
  for (const std::string& name : names) m_client.Delete(name);
  // RabbitMQ refuses to declare an existing queue again with another durable flag and closes the
  // channel on which that was tried. This sets up that refusal in the middle of the publisher's
  // declarations.
  ASSERT_TRUE(m_client.Declare("rtdata_warning", /*durable*/ false));
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  ASSERT_TRUE(publisher.Connect(true));
  for (const char* name : {"rtdata_pv", "modbus_point_command"}) {
    uint32_t messages = 0;
    uint32_t consumers = 0;
    EXPECT_TRUE(m_client.Counts(name, messages, consumers)) << name;
  }
  ASSERT_TRUE(m_client.Consume("logix_point_command9"));
  publisher.AddPackage("logix_point_command9", "P1", "1", "", "", "");
  // The publisher was not started, so the round runs on this thread and has been through its sends
  // when the call returns.
  publisher.PublishRound();
  CAmqpTestClient::Received received;
  EXPECT_TRUE(m_client.Receive(received, 5000));
  publisher.CloseConnection();
  // The queue has to be deleted before it can be declared with the client's usual properties,
  // which later tests rely on.
  m_client.Delete("rtdata_warning");
  m_client.Declare("rtdata_warning");
}

TEST_F(LiveRabbitMQ, PublishedCommandsReachTheOwner) {
  for (const wchar_t* kind : {L"vpoint", L"modbus"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(kind)));
    CFakeCommandSink sink;
    auto consumer = MakeConsumer(sink, kind);
    const std::string queue = consumer->QueueName();
    ASSERT_TRUE(m_client.Declare(queue));
    // Removes what earlier runs left, since the checks below count exactly two commands.
    ASSERT_TRUE(m_client.Purge(queue));
    ASSERT_TRUE(consumer->Start());
    ASSERT_TRUE(WaitForConsumer(queue, 10000));

    // Three members, of which Unknown is not in the point table, so two commands are expected. The
    // bare number 21 must arrive as text.
    ASSERT_TRUE(m_client.Publish(queue, "{\"P1\":\"12.5\",\"Unknown\":\"1\",\"\xe6\xb8\xa9\xe5\xba\xa6\":21}"));
    ASSERT_TRUE(sink.WaitForCommands(2, 10000));
    const auto calls = sink.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Comparing through a wstring compares the characters; two bare pointers would compare
    // addresses.
    const std::string operation = kind == std::wstring(L"vpoint") ? "vpoint" : "modbus";
    EXPECT_EQ(calls[0].operation, operation);
    EXPECT_EQ(calls[0].command.m_name, "P1");
    EXPECT_EQ(calls[0].command.m_value, L"12.5");
    EXPECT_EQ(calls[1].command.m_name, "\xe6\xb8\xa9\xe5\xba\xa6");
    EXPECT_EQ(calls[1].command.m_value, L"21");
    consumer->Stop();
  }
}

// 53 commands: the 50th acknowledges the first 50; the last 3 go back to the queue when the
// consumer's channel closes.
TEST_F(LiveRabbitMQ, ConsumerAcknowledgesInBatchesOfFifty) {
  CFakeCommandSink sink;
  auto consumer = MakeConsumer(sink, L"vpoint");
  const std::string queue = consumer->QueueName();
  ASSERT_TRUE(m_client.Declare(queue));
  ASSERT_TRUE(m_client.Purge(queue));
  ASSERT_TRUE(consumer->Start());
  ASSERT_TRUE(WaitForConsumer(queue, 10000));
  // Each body carries its own number, so the messages that come back can be told apart from the
  // acknowledged ones.
  for (int i = 1; i <= 53; ++i) ASSERT_TRUE(m_client.Publish(queue, "{\"P1\":\"" + std::to_string(i) + "\"}"));
  // All 53 must have been handed over before the stop. Otherwise messages that were never handled
  // would be left in the queue as well, and more than three would be read below.
  ASSERT_TRUE(sink.WaitForCommands(53, 10000));
  consumer->Stop();

  ASSERT_TRUE(m_client.Consume(queue));
  std::vector<std::string> again;
  CAmqpTestClient::Received received;
  while (m_client.Receive(received, 2000)) again.push_back(received.body);
  // 53 less the acknowledged 50 leaves three, and the broker gives them out again in their first
  // order.
  EXPECT_EQ(again, (std::vector<std::string>{"{\"P1\":\"51\"}", "{\"P1\":\"52\"}", "{\"P1\":\"53\"}"}));
}

TEST_F(LiveRabbitMQ, PublishedPackagesAreReadByAnIndependentConsumer) {
  const std::vector<std::string> queues = {"logix_point_command0", "logix_point_command1", "rtdata_warning",
                                           "rtdata_pv"};
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  // The connect with declaration comes before the purge, so that the queues exist by then.
  ASSERT_TRUE(publisher.Connect(true));
  for (const std::string& q : queues) ASSERT_TRUE(m_client.Purge(q));

  publisher.AddPackage("logix_point_command1", "A", "1", "", "", "");
  publisher.AddPackage("logix_point_command0", "B", "x", "", "", "");
  publisher.AddPackage("logix_point_command0", "B", "y", "", "", "");
  publisher.AddPackageW(L"rtdata_warning", L"create", L"{\"info\":\"\u6e29\u5ea6\u9ad8\"}", L"", L"", L"");
  publisher.AddPackage("rtdata_pv", "[{\"name\":\"P1\",\"value\":\"1\"}]", "", "", "", "");
  // Started after all packages are added, so that one round takes the five together. The two for
  // point B then merge into one message with the later value y, which leaves four messages. Had
  // the thread run earlier, x might have gone out in a round of its own.
  ASSERT_TRUE(publisher.Start());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"logix_point_command0", "{\n   \"B\" : \"y\"\n}\n"},
      {"logix_point_command1", "{\n   \"A\" : \"1\"\n}\n"},
      {"rtdata_warning",
       "{\n   \"content\" : \"{\\\"info\\\":\\\"\\u6e29\\u5ea6\\u9ad8\\\"}\",\n   \"dealType\" : \"create\"\n}\n"},
      {"rtdata_pv", "{\n   \"realtime_data\" : \"[{\\\"name\\\":\\\"P1\\\",\\\"value\\\":\\\"1\\\"}]\"\n}\n"},
  };
  for (const auto& [queue, body] : expected) {
    SCOPED_TRACE(queue);
    // A reader per queue, so that the check for a second message sees this queue alone.
    CAmqpTestClient reader;
    ASSERT_TRUE(reader.Consume(queue));
    CAmqpTestClient::Received received;
    ASSERT_TRUE(reader.Receive(received, 5000));
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.routingKey, queue);
    EXPECT_EQ(received.contentType, "text/plain");
    // Delivery mode 1 is a message that is not persistent: the broker does not keep it over a
    // restart.
    EXPECT_EQ(received.deliveryMode, 1);
    // AMQP carries the expiration as text in milliseconds, here one minute.
    EXPECT_EQ(received.expiration, "60000");
    EXPECT_FALSE(reader.Receive(received, 500)) << "one message per queue and round";
  }
  publisher.Stop();
}

// On a fresh broker the publisher's declaration comes first, so both consumers consume at once.
TEST_F(LiveRabbitMQ, StartedLinksConsumeOnAFreshBroker) {
  for (const char* q : {"vpoint_point_command", "modbus_point_command"}) m_client.Delete(q);
  CFakeCommandSink sink;
  CMessageQueueLinks links;
  // The consumers keep their usual start window here. It does not matter, because the test looks
  // for consumers on the queues and publishes no command.
  links.Start(sink, *m_points, mqtest::TestBroker());
  ASSERT_NE(links.Publisher(), nullptr);
  EXPECT_TRUE(WaitForConsumer("vpoint_point_command", 10000));
  EXPECT_TRUE(WaitForConsumer("modbus_point_command", 10000));
  const auto start = std::chrono::steady_clock::now();
  links.StopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(links.Publisher(), nullptr);
}

TEST_F(LiveRabbitMQ, LinksRecoverAfterBrokerRestart) {
  CFakeCommandSink sink;
  auto consumer = MakeConsumer(sink, L"vpoint");
  const std::string queue = consumer->QueueName();
  ASSERT_TRUE(m_client.Declare(queue));
  ASSERT_TRUE(m_client.Purge(queue));
  // Old values would otherwise be read in the loop at the end, together with the ones sent after
  // the restart.
  ASSERT_TRUE(m_client.Purge("rtdata_pv"));
  CRabbitMQPublisher publisher(mqtest::TestBroker());
  ASSERT_TRUE(publisher.Connect(true));
  ASSERT_TRUE(publisher.Start());
  ASSERT_TRUE(consumer->Start());
  ASSERT_TRUE(WaitForConsumer(queue, 10000));

  {
    mqtest::CBrokerAppGuard broker;
    ASSERT_TRUE(broker.StopApp());
    // Rounds against the stopped broker fail and lose their messages, without blocking.
    publisher.AddPackage("rtdata_pv", "lost", "", "", "", "");
    ASSERT_TRUE(broker.StartApp());
  }

  // The fixture's client was connected before the broker stopped, so the rest of the test uses a
  // new connection.
  CAmqpTestClient client;
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Publish(queue, "{\"P1\":\"after restart\"}"));
  // The queue holds the message until the consumer is back, so the long limit has to cover the
  // failed attempts, the pauses of 200 ms between them and the new login.
  ASSERT_TRUE(sink.WaitForCommands(1, 60000)) << "the consumer did not come back";
  EXPECT_EQ(sink.Calls().back().command.m_value, L"after restart");

  // The publisher's first send after the restart may go into the dead connection; the next fails,
  // reconnects and goes through.
  ASSERT_TRUE(client.Consume("rtdata_pv"));
  bool arrived = false;
  CAmqpTestClient::Received received;
  // A round adds one package and then reads until the queue has been quiet for 700 ms, so 40
  // rounds give the publisher at least 28 s to reconnect. The text is compared because the package
  // marked lost may turn up too, and it must not count.
  for (int round = 0; round < 40 && !arrived; ++round) {
    publisher.AddPackage("rtdata_pv", "after restart", "", "", "", "");
    while (client.Receive(received, 700)) arrived = arrived || received.body.find("after restart") != std::string::npos;
  }
  EXPECT_TRUE(arrived);
  consumer->Stop();
  publisher.Stop();
}

}  // namespace
