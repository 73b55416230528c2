target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wrapper_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_wrapper_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysqladmin_password_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_start_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_core_cycle_live_test.cpp
)
