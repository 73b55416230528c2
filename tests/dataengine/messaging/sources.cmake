# test sources of this folder: target_sources(<binary> PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x_test.cpp)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mq_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_consumer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_publisher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_pv_live_test.cpp
)
# The broker and Redis peers of these tests live in tests/support.
target_link_libraries(dataengine_tests PRIVATE test_support_db)
