#pragma once
// A command consumer: its own broker connection and thread reading one command queue
// (kind + "_point_command"), with explicit acknowledgements in batches of 50, a start window in
// which commands are dropped, and reconnection after ten failed receives in a row. Each message
// is a JSON object of point name -> value; the commands for points of the owner's point table go
// to the owner's write operation of the kind.
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/point/data_point_manager.h"
#include "dataengine/core/messaging/command_sink.h"
#include "common/mq/rabbitmq_link.h"
#include "platform/sync/event.h"

class CRabbitMQConsumer : public CRabbitMQLink {
 public:
  // kind is L"vpoint" (commands go to ChangeValue_VPoint) or L"modbus" (ChangeValue_Modbus).
  // owner and pointTable (searched with GetEntry from the consumer thread) must outlive it.
  CRabbitMQConsumer(ICommandSink& owner, const CDataPointManager& pointTable, std::wstring kind,
                    BrokerSettings settings = BrokerSettings::FromInstall());
  // Stops the thread (waiting for its end) before the object goes.
  ~CRabbitMQConsumer() override;

  // Starts the consumer thread. False when it was started or stopped before, or the thread cannot
  // be created.
  bool Start();
  // Sets the stop event and ends a pending receive wait; returns at once.
  void SignalStop();
  // SignalStop, then waits until the thread has closed its connection and ended.
  void Stop();

  const std::wstring& Kind() const { return m_kind; }
  const std::string& QueueName() const { return m_queue; }

  // Shortened periods for tests; call before Start. The start window (10 s) drops commands that
  // arrive right after consumption started; the pause (5000 ms) follows every failed receive.
  void SetStartWindowSeconds(int seconds) { m_startWindowMs = static_cast<int64_t>(seconds) * 1000; }
  void SetStartWindowMs(int ms) { m_startWindowMs = ms; }
  void SetFailurePauseMs(int ms) { m_failurePauseMs = ms; }

  // What the thread does for each delivery, open for tests: BeginWindow when consumption has been
  // set up, HandleMessage for each delivered body with its delivery tag.
  void BeginWindow();
  void HandleMessage(std::string_view body, uint64_t deliveryTag);

 protected:
  // Acknowledges every delivery up to deliveryTag on the channel. Negative rabbitmq-c status on
  // failure.
  virtual int AcknowledgeUpTo(uint64_t deliveryTag);

 private:
  void ThreadFunc_ConsumingRabbitMQ();
  void StartConsuming();

  ICommandSink& m_owner;
  const CDataPointManager& m_pointTable;
  std::wstring m_kind;
  std::string m_queue;
  platform::sync::Event m_stopEvent{platform::sync::Event::Mode::kManualReset, false};
  platform::sync::Event m_ended{platform::sync::Event::Mode::kManualReset, false};
  std::thread m_thread;

  int64_t m_startWindowMs = 10000;
  int m_failurePauseMs = 5000;

  // Owned by the consumer thread after Start.
  int64_t m_windowStartMs = 0;  // monotonic time consumption was set up
  int m_packageNumber = 0;
  int m_unacknowledged = 0;
  bool m_consuming = false;     // the broker accepted the last consume request
};
