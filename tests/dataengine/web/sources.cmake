target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_protocol_test.cpp
)
