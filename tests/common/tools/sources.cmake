target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tools_function_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ping_icmp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_json_client_test.cpp
)
