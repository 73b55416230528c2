# OPC DA client: COM stand-ins and the bridge client (bridge_protocol.md).
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/com.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_client_linux.cpp
)
target_link_libraries(platform PRIVATE PkgConfig::JSONCPP)
