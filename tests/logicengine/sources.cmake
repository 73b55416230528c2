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
)
