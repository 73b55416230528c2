qor_add_test_binary(s7engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/point_selection_test.cpp
  LIBS s7engine test_support_db)
