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
# Virtual points beside a peer that misbehaves (tests/peers/hostile_peer.py), one row per kind.
target_sources(dataengine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qorcore_hostile_peer_live_test.cpp)
# Replies nested too deep for the JSON reader, a silent bridge and a trickling REST service.
target_sources(dataengine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qorcore_hostile_json_live_test.cpp)
# A silent IEC 104 station and a CO3P device answering in pieces.
target_sources(dataengine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qorcore_silent_peers_live_test.cpp)
# qorcore under a service supervisor (the notify socket).
target_sources(dataengine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qorcore_supervisor_live_test.cpp)
# A silent OPC bridge with the program's own periods: SIGTERM during the start, virtual points served at once.
target_sources(dataengine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qorcore_opc_start_live_test.cpp)
