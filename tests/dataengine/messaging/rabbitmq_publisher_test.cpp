/*
 * Checks how the publisher turns a round of packages into messages, and how its thread behaves
 * when no broker answers. The first tests call the message builder directly and compare kind,
 * routing key and exact body text. The others point the publisher at an unused port or a silent
 * peer, where messages are lost by design, and look at the pending count and the time taken. No
 * test here needs a running broker.
 */
#include "dataengine/core/messaging/rabbitmq_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "tests/dataengine/messaging/mq_test_support.h"

namespace {

using Package = CRabbitMQPublisher::Package;
using Kind = CRabbitMQPublisher::Message::Kind;

// Fills the queue and the first two fields; the other three stay empty.
Package Make(std::string queue, std::string f1, std::string f2 = "") {
  return {std::move(queue), std::move(f1), std::move(f2), "", "", ""};
}

// Commands go out first, one message per queue in order of the queue names, then the warnings,
// then the values. Warnings and values are not merged and keep the order in which they were added.
// Nine packages give seven messages, because the three for vpoint_point_command become one. Its
// members are sorted by name, so P0 stands before P1 although it was added last. A values package
// with empty text is still sent.
TEST(RabbitMQPublisherMessages, OneRoundInPublishingOrder) {
  const std::vector<Package> round = {
      Make("rtdata_pv", "{\"P1\":\"1\"}"),
      Make("logix_point_command1", "A", "1"),
      Make("rtdata_warning", "create", "{\"id\":7}"),
      Make("logix_point_command0", "B", "2"),
      Make("vpoint_point_command", "P1", "1"),
      Make("vpoint_point_command", "P1", "2"),
      Make("vpoint_point_command", "P0", "x y"),
      Make("rtdata_warning", "close", "T2"),
      Make("rtdata_pv", ""),
  };
  const auto messages = CRabbitMQPublisher::BuildMessages(round);
  // Fatal on purpose: the loop below indexes the seven expected entries by the message count.
  ASSERT_EQ(messages.size(), 7u);

  struct Expected {
    Kind kind;
    const char* key;
    const char* body;
  };
  const Expected expected[] = {
      {Kind::command, "logix_point_command0", "{\n   \"B\" : \"2\"\n}\n"},
      {Kind::command, "logix_point_command1", "{\n   \"A\" : \"1\"\n}\n"},
      // A later value for the same point in a round replaces the earlier one.
      {Kind::command, "vpoint_point_command", "{\n   \"P0\" : \"x y\",\n   \"P1\" : \"2\"\n}\n"},
      {Kind::warning, "rtdata_warning", "{\n   \"content\" : \"{\\\"id\\\":7}\",\n   \"dealType\" : \"create\"\n}\n"},
      {Kind::warning, "rtdata_warning", "{\n   \"content\" : \"T2\",\n   \"dealType\" : \"close\"\n}\n"},
      {Kind::values, "rtdata_pv", "{\n   \"realtime_data\" : \"{\\\"P1\\\":\\\"1\\\"}\"\n}\n"},
      {Kind::values, "rtdata_pv", "{\n   \"realtime_data\" : \"\"\n}\n"},
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].kind, expected[i].kind);
    EXPECT_EQ(messages[i].routingKey, expected[i].key);
    EXPECT_EQ(messages[i].body, expected[i].body);
  }
}

TEST(RabbitMQPublisherMessages, EmptyRoundHasNoMessages) {
  EXPECT_TRUE(CRabbitMQPublisher::BuildMessages({}).empty());
}

class RabbitMQPublisherOffline : public testing::Test {
 protected:
  void SetUp() override { platform::console::SetEnabled(false); }
  void TearDown() override { platform::console::SetEnabled(true); }
};

// Without a broker a round still takes the whole list (its messages are lost) and ends quickly.
TEST_F(RabbitMQPublisherOffline, RoundWithoutBrokerEmptiesTheListAndEnds) {
  BrokerSettings settings = mqtest::TestBroker();
  settings.port = mqtest::FreeTcpPort();
  settings.timeoutMs = 500;
  CRabbitMQPublisher publisher(settings);
  EXPECT_FALSE(publisher.Connect(true));
  // Adding succeeds although the connect has just failed, since a package is merely put on the
  // list and the connection matters when the round runs.
  EXPECT_TRUE(publisher.AddPackage("rtdata_pv", "{}", "", "", "", ""));
  EXPECT_TRUE(publisher.AddPackageW(L"rtdata_warning", L"create", L"\u544a\u8b66", L"", L"", L""));
  EXPECT_EQ(publisher.PendingCount(), 2u);
  const auto start = std::chrono::steady_clock::now();
  publisher.PublishRound();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(publisher.PendingCount(), 0u);
}

// A broker that accepts TCP and then says nothing bounds the connect and never holds up a stop.
TEST_F(RabbitMQPublisherOffline, SilentBrokerBoundsConnectAndStop) {
  mqtest::CTestTcpServer silent(mqtest::CTestTcpServer::Mode::silent);
  BrokerSettings settings = mqtest::TestBroker();
  settings.port = silent.Port();
  settings.timeoutMs = 300;
  CRabbitMQPublisher publisher(settings);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(publisher.Connect(true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  ASSERT_TRUE(publisher.Start());
  // Gives the thread work, so that the stop may come while it is trying to connect to the silent
  // peer and not just while it is idle.
  for (int i = 0; i < 5; ++i) publisher.AddPackage("rtdata_pv", std::to_string(i), "", "", "", "");
  start = std::chrono::steady_clock::now();
  publisher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A publisher with nothing queued sleeps until a package comes and takes it at once (an unreachable
// broker loses it); the stop wakes the idle thread too.
TEST_F(RabbitMQPublisherOffline, IdlePublisherWakesForAPackageAndForTheStop) {
  // Shorter than the idle wait, so a package that is taken within this limit was taken because the
  // thread was woken and not because its wait ran out.
  constexpr int kLoadedMs = 20'000;  // the idle wait itself lasts a minute
  BrokerSettings settings = mqtest::TestBroker();
  settings.port = mqtest::FreeTcpPort();
  settings.timeoutMs = 500;
  CRabbitMQPublisher publisher(settings);
  auto waitFor = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedMs);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more after the loop, so that a condition which came true right at the deadline
    // still counts.
    return condition();
  };
  ASSERT_TRUE(publisher.Start());
  for (uint64_t idle = 1; idle <= 2; ++idle) {
    // The package is added after the thread has reported its idle wait. An earlier one could be
    // picked up on the way into the wait and would prove nothing about waking. The second pass
    // shows that the thread goes back to waiting and can be woken again.
    ASSERT_TRUE(waitFor([&] { return publisher.IdleWaitsForTesting() >= idle; }));
    publisher.AddPackage("rtdata_pv", std::to_string(idle), "", "", "", "");
    EXPECT_TRUE(waitFor([&] { return publisher.PendingCount() == 0; }));
  }
  // Two packages were taken, so the third wait is the one that the stop has to interrupt.
  ASSERT_TRUE(waitFor([&] { return publisher.IdleWaitsForTesting() >= 3; }));
  const auto start = std::chrono::steady_clock::now();
  publisher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
