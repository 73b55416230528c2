# OPC DA client: items, callback sinks, server and group.
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/object_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_handle_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/k_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/k_sinks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/k_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/k_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc_functions.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/opc_connection.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/opc_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc_engine_values.cpp
)
