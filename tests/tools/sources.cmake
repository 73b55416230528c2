target_sources(tools_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qor_s7_test_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redis_service_setup_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/dataengine/fieldbus/s7/s7_peer.cpp
)
target_compile_definitions(tools_tests PRIVATE
  QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers"
  QOR_S7TEST_BINARY="$<TARGET_FILE:qorS7Test>"
  QOR_REDIS_SETUP_BINARY="$<TARGET_FILE:RedisServiceSetup>")
add_dependencies(tools_tests qorS7Test RedisServiceSetup)
