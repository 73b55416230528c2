#pragma once
// Room core/messaging/: the RabbitMQ command consumers, the value publisher and the manager's
// three-link holder; the Redis link is common/mq/. It may use common/ and platform/ only; commands
// leave through ICommandSink, which the manager implements.
//
// The data-link manager's three message-queue objects: the vpoint and modbus command consumers
// and the publisher. Not thread-safe: the manager calls it from its start-up and stop paths.
#include <memory>

#include "dataengine/core/messaging/command_sink.h"
#include "dataengine/core/messaging/rabbitmq_consumer.h"
#include "common/mq/rabbitmq_link.h"
#include "dataengine/core/messaging/rabbitmq_publisher.h"

class CMessageQueueLinks {
 public:
  CMessageQueueLinks() = default;
  // Stops all three (waiting for their threads) before they are freed.
  ~CMessageQueueLinks();
  CMessageQueueLinks(const CMessageQueueLinks&) = delete;
  CMessageQueueLinks& operator=(const CMessageQueueLinks&) = delete;

  // Stops and frees what runs, then creates and starts the publisher (connected with declaration
  // of every queue on the calling thread, so the consumers find their queues on a fresh broker)
  // and the vpoint and modbus consumers, which check commanded names in pointTable and hand the
  // commands to owner. owner and pointTable must outlive the consumers.
  void Start(ICommandSink& owner, const CDataPointManager& pointTable,
             const BrokerSettings& settings = BrokerSettings::FromInstall());
  // Ends both consumer threads and frees the consumers; the publisher keeps running.
  void StopConsumers();
  // Ends and frees the consumers and the publisher.
  void StopAll();

  // Null until Start; valid until the next Start or StopAll.
  CRabbitMQPublisher* Publisher() const { return m_publisher.get(); }
  CRabbitMQConsumer* VPointConsumer() const { return m_vpoint.get(); }
  CRabbitMQConsumer* ModbusConsumer() const { return m_modbus.get(); }

 private:
  std::unique_ptr<CRabbitMQConsumer> m_vpoint;
  std::unique_ptr<CRabbitMQConsumer> m_modbus;
  std::unique_ptr<CRabbitMQPublisher> m_publisher;
};
