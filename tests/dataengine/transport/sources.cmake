# The transports: TCP client and socket, the serial port's monitor.
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tcp_transport_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_socket_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_ctrl_test.cpp
)
