target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/text_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tools_function.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ping_icmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ping_icmp_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_json_client.cpp
)
