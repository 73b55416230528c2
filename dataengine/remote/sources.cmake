target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datas_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_modem_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_server_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iocp_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iocp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iocps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/my_client_iocp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pop_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upper_machine_comm.cpp
)
