// Exit and destruction of a running manager: every thread ended and waited for, the consumers
// gone before the engines, the lists emptied without writing, the publisher withdrawn from the
// access object before it is freed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dataengine/core/messaging/rabbitmq_publisher.h"
#include "tests/dataengine/messaging/mq_test_support.h"
#include "tests/dataengine/manager/manager_fixture.h"

namespace mgrtest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LiveManagerExit : public LiveManagerTest {};

TEST_F(LiveManagerExit, ExitEndsEveryThreadAndEmptiesTheLists) {
  ASSERT_TRUE(TestRabbitMQLogin(mqtest::TestBroker())) << "broker not reachable: run scripts/services.sh start";
  m_points = PointTable({Point(L"V1", L"vpoint")});
  auto manager = MakeManager(true, true);
  ASSERT_TRUE(manager->Init());
  manager->StartMessageQueue();
  CRabbitMQPublisher* publisher = manager->GetMessagePublisher();
  ASSERT_NE(publisher, nullptr);
  EXPECT_EQ(m_realTime.GetPublisher(), publisher);
  ASSERT_NE(manager->GetMessageQueueLinks().VPointConsumer(), nullptr);
  ASSERT_TRUE(manager->m_recordThread.Running());

  manager->SetLatestValues({Row("V1", L"3")});
  manager->QueuePointBufferEntries({Row("V1", L"3")});

  const auto start = Clock::now();
  EXPECT_TRUE(manager->Exit());
  // Every pause of the manager's threads wakes on the stop at once.
  EXPECT_LT(MsSince(start), 3000);

  EXPECT_FALSE(manager->AnyThreadRunning());
  EXPECT_TRUE(manager->ThreadStopRequested());
  EXPECT_EQ(manager->GetMessageQueueLinks().VPointConsumer(), nullptr);
  EXPECT_EQ(manager->GetMessageQueueLinks().ModbusConsumer(), nullptr);
  EXPECT_EQ(manager->GetMessagePublisher(), publisher);  // stays while the access objects may use it
  std::wstring value;
  EXPECT_FALSE(manager->GetMemoryLink()->GetValueText(L"V1", value));
  CZAFTDataLinkManager::Entries latest;
  manager->CopyLatestValues(latest);
  EXPECT_TRUE(latest.empty());
  // The queued buffer entry is written by the final round, so that the next start restores it.
  EXPECT_TRUE(manager->CopyPointBufferEntries().empty());
  EXPECT_EQ(NameValues("point_value_buffer"), (Rows{{"V1", "3"}}));

  EXPECT_TRUE(manager->Exit());  // a second exit finds nothing left to stop
  manager.reset();
  EXPECT_EQ(m_realTime.GetPublisher(), nullptr);
}

TEST_F(LiveManagerExit, DestructorWithoutExitWaitsForTheThreads) {
  m_points = PointTable({Point(L"V1", L"vpoint")});
  auto manager = MakeManager(true, true);
  ASSERT_TRUE(manager->Init());
  ASSERT_TRUE(manager->AnyThreadRunning());
  const auto start = Clock::now();
  manager.reset();
  EXPECT_LT(MsSince(start), 3000);
}

}  // namespace
}  // namespace mgrtest
