target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/point_value_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access_live_test.cpp
)
