target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/serial_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_rate_linux.cpp
)
