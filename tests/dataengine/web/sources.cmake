target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_http_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rest_service_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_engine_service_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_web_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_hostile_service_test.cpp
)
