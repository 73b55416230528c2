target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_ctrl_live_test.cpp
)
target_compile_definitions(dataengine_tests PRIVATE QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
