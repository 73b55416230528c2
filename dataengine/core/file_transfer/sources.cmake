target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_transfer_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_socket_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_file_transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/received_file_install.cpp
)
