target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/com_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_io_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_ip_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_client.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/bacnet/sources.cmake)
