target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_address_test.cpp
)
target_sources(common_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/s7_value_test.cpp)
target_sources(common_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/s7_plc_link_test.cpp)
