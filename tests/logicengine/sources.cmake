target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logic_project_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logic_live_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strategy_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/project_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/point_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_objects_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_core_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_core_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_status_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_history_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_calendar_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_calendar_live_test.cpp
)
# The end-to-end test starts the built qorcore with the data engine tests' process helpers.
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/end_to_end_live_test.cpp
)
target_link_libraries(logicengine_tests PRIVATE PkgConfig::HIREDIS PkgConfig::MARIADB)
target_compile_definitions(logicengine_tests PRIVATE QORCORE_BINARY="$<TARGET_FILE:qorcore>")
add_dependencies(logicengine_tests qorcore)
# Strategy host and bindings, with the sample strategy plug-ins.
include(${CMAKE_CURRENT_LIST_DIR}/plugins/CMakeLists.txt)
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logic_parameter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dll_object_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access_live_test.cpp
)
target_compile_definitions(logicengine_tests PRIVATE QOR_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-plugins"
  QOR_EXAMPLE_STRATEGY="$<TARGET_FILE:thermostat>")
add_dependencies(logicengine_tests ${QOR_SAMPLE_PLUGINS})
# Logic threads, the strategy store with the thread assembly, and the schedule worker.
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logic_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logic_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_worker_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logic_assembly_live_test.cpp
)
# The engine object of qorlogic and the qorlogic program.
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_wrapper_test.cpp
)
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine_wrapper_live_test.cpp
)
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qorlogic_program_live_test.cpp
)
target_compile_definitions(logicengine_tests PRIVATE QORLOGIC_BINARY="$<TARGET_FILE:qorlogic>")
add_dependencies(logicengine_tests qorlogic)
# qorlogic with strategies that hang or end the process.
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qorlogic_fault_live_test.cpp
)
# The strategy author's walk: scripts/new-strategy, a build of its own, the parser, a running pair.
target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/new_strategy_live_test.cpp
)
target_compile_definitions(logicengine_tests PRIVATE QOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QOR_CMAKE_COMMAND="${CMAKE_COMMAND}" QOR_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  QOR_PARSER_BINARY="$<TARGET_FILE:qorLogicParser>")
add_dependencies(logicengine_tests qorLogicParser)
