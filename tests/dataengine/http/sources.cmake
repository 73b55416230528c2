target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/http_json_client_test.cpp
)
