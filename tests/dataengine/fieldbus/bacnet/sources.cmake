target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_test.cpp
)
