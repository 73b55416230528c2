target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_http_ctrl_test.cpp
)
