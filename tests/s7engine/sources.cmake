qor_add_test_binary(s7engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/point_selection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/db_access_live_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ping_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/s7_driver_live_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_live_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/dataengine/fieldbus/s7/s7_peer.cpp
    ${PROJECT_SOURCE_DIR}/tests/common/db/warning_tables.cpp
  LIBS s7engine test_support_db test_support_e2e)
target_compile_definitions(s7engine_tests PRIVATE QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
target_sources(s7engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/s7core_program_live_test.cpp)
target_compile_definitions(s7engine_tests PRIVATE QORCORE_BINARY="$<TARGET_FILE:qorcore>"
  QORS7_BINARY="$<TARGET_FILE:qorSiemenseTCPCore>")
add_dependencies(s7engine_tests qorcore qorSiemenseTCPCore)
