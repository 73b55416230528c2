# The transports the drivers and the remote links share, and the active-node flag.
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/active_node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/com_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_io_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_ip_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_socket.cpp
)
