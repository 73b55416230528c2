target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_udp_ctrl.cpp
)
