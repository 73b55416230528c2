target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core_object_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_comm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_settings_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/core_live_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_object_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_cycle_live_test.cpp
)
