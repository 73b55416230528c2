target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/k_item_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc_functions_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/k_server_bridge_test.cpp
)
target_compile_definitions(dataengine_tests PRIVATE QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/opc_connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc_engine_test.cpp
)
