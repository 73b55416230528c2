target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_program_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_values_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_modbus_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_bacnet_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_opc_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_web_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_db_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_all_kinds_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_dtu_live_test.cpp
)
# The end-to-end tests start the built program.
target_compile_definitions(dataengine_tests PRIVATE QORCORE_BINARY="$<TARGET_FILE:qorcore>")
add_dependencies(dataengine_tests qorcore)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qorcore_silent_peers_live_test.cpp
)
