#pragma once
// The engine's only sender on the broker. Producers queue packages of six texts from any thread;
// the publisher's own thread takes the whole pending list every 300 ms, turns it into styled JSON
// messages and publishes them on the default exchange with the queue name as routing key
// (text/plain, not persistent, expiring after 60 s). Commands for one queue within a round go out
// as one message; warning and value packages as one message each. With nothing queued the thread
// sleeps until a package comes, and takes it at the next 300 ms step after its last round.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/db/message_publisher.h"
#include "common/mq/rabbitmq_link.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

class CRabbitMQPublisher : public CRabbitMQLink, public IMessagePublisher {
 public:
  // Queue name, then fields 1 to 5, all UTF-8.
  using Package = std::array<std::string, 6>;

  struct Message {
    enum class Kind { command, warning, values };
    Kind kind;
    std::string routingKey;  // the queue
    std::string body;        // styled JSON
  };

  explicit CRabbitMQPublisher(BrokerSettings settings = BrokerSettings::FromInstall());
  // Stops the thread (waiting for its end) and closes the connection; pending packages are lost.
  ~CRabbitMQPublisher() override;

  // Append one package to the pending list under the lock; never touch the connection; true.
  bool AddPackage(std::string queue, std::string field1, std::string field2, std::string field3,
                  std::string field4, std::string field5) override;
  bool AddPackageW(std::wstring queue, std::wstring field1, std::wstring field2, std::wstring field3,
                   std::wstring field4, std::wstring field5) override;

  // Starts the publishing thread (connect first, with declaration, on the caller's thread). False
  // when it was started or stopped before, or the thread cannot be created.
  bool Start();
  // Sets the stop event; the thread ends after the message it is sending. Returns at once.
  void SignalStop();
  // SignalStop, then waits until the thread has closed its connection and ended.
  void Stop();

  // One round as the thread runs it: takes the whole pending list and publishes its messages.
  // Only the publishing thread (or, before Start, the owner) may call it.
  void PublishRound();

  // The messages of one round's packages in publishing order: one per command queue (ascending
  // queue name; a later value for a point replaces an earlier one), then one per warning package,
  // then one per values package, each group in arrival order.
  static std::vector<Message> BuildMessages(const std::vector<Package>& packages);

  // Number of packages waiting for the next round.
  size_t PendingCount();
  // Tests: how often the thread has begun to sleep with nothing queued.
  uint64_t IdleWaitsForTesting() const { return m_idleWaits.load(); }

 private:
  void ThreadFuncPublish();
  // Appends to the pending list; the first package after a round wakes the thread.
  void Queue(Package package);
  int Publish(const Message& message);

  Project::Tools::Mutex m_lock;
  std::vector<Package> m_pending;  // guarded by m_lock
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::Event m_ended{platform::sync::Event::Mode::kManualReset, false};
  // Set by the first package after a round and by the stop; taken by the idle thread's wait.
  platform::sync::Event m_work{platform::sync::Event::Mode::kAutoReset, false};
  std::atomic<uint64_t> m_idleWaits{0};
  std::thread m_thread;
};
