# Room core/messaging/: the RabbitMQ consumers and publisher (see message_queue_links.h).
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/message_queue_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_consumer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_publisher.cpp
)
