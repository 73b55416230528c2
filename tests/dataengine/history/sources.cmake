target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/history_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_writers_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_scan_live_test.cpp
)
