target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dog_tcp_ctrl.cpp
)
