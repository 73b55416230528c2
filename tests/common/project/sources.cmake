target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_point_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compact_point_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_index_test.cpp
)
target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parse_string_param3_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_link_test.cpp
)
