# The broker link and the Redis client that qorcore and qorlogic share.
target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_control_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/styled_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redis_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_data_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_check.cpp
)
