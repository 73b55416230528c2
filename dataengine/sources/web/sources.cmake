# REST subscription point source.
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_http_ctrl.cpp
)
