qor_add_test_binary(s7engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/point_selection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/db_access_live_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ping_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/common/db/warning_tables.cpp
  LIBS s7engine test_support_db)
