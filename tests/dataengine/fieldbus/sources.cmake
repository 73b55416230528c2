target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tcp_transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dog_tcp_ctrl_test.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/bacnet/sources.cmake)
