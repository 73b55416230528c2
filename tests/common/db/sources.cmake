target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_db_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_unit01_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_db_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redundancy_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_access_container_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_db_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_db_access_perkind_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values_package_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_data_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/point_value_buffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_series_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/housekeeping_test.cpp
)
# The warning JSON is parsed back in the tests.
target_link_libraries(common_tests PRIVATE PkgConfig::JSONCPP)
