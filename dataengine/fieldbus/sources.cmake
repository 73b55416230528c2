target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/com_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_io_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_ip_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_client.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/bacnet/sources.cmake)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/modbus_groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_data_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_rtu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_ctrl.cpp
)
