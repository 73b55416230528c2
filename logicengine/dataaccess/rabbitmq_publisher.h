#pragma once
// The logic engine's command publisher: value writes are queued as (queue, point, value) packages
// and a thread folds them every 300 ms into one styled JSON object per queue, published on the
// default exchange with the queue name as routing key. Declares no queue and consumes nothing.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/mq/rabbitmq_link.h"
#include "platform/sync/thread.h"

namespace qorlogic {

class CRabbitMQPublisher : public CRabbitMQLink {
 public:
  struct Package {
    std::wstring queue;
    std::wstring point;
    std::wstring value;
  };

  explicit CRabbitMQPublisher(BrokerSettings settings = BrokerSettings::FromInstall());
  // Stops the thread first (see Stop); pending packages are discarded.
  ~CRabbitMQPublisher() override;

  // Empty pending list, thread not started.
  void Init();
  // Opens the connection and channel 1, declaring nothing; prints the failing step.
  bool Connect();
  // Adds one package to the pending messages under the lock (a later value of a point replaces an
  // earlier one of the same queue). Always true.
  bool AddPackage(const std::wstring& queue, const std::wstring& point, const std::wstring& value);
  // The publishing loop; returns 0 once a stop was requested.
  static unsigned ThreadFuncPublish(CRabbitMQPublisher* publisher);

  // Starts the publishing thread; false while it runs.
  bool Start();
  // Requests the stop and waits up to waitMs for the thread; after that its connection is aborted
  // so that the thread cannot wait on the broker any more, and it is joined.
  void Stop(int waitMs = 5000);

  // The styled JSON bodies of one cycle, by queue name in ascending order (UTF-8 names and bodies).
  static std::vector<std::pair<std::string, std::string>> BuildMessages(const std::vector<Package>& packages);

  // One cycle of the loop without its pause: takes the pending list and publishes it.
  void PublishCycle();

  static void SetCyclePeriodMsForTesting(int ms);
  // Packages added since the last cycle took them.
  size_t PendingCount();

 private:
  // Pending packages folded by queue, then by UTF-8 point name.
  using Fold = std::map<std::wstring, std::map<std::string, std::string>>;
  static void AddToFold(Fold& fold, const std::wstring& queue, const std::wstring& point, const std::wstring& value);
  static std::vector<std::pair<std::string, std::string>> MessagesOf(const Fold& fold);

  // One publish on the default exchange; false when the channel is closed or the library fails.
  bool Publish(const std::string& queue, const std::string& body, bool withProperties);

  std::mutex m_lock;
  Fold m_pending;
  size_t m_pendingCount = 0;
  platform::sync::StoppableThread m_thread;
};

}  // namespace qorlogic
