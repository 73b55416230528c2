target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s7_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s7_client_linux.cpp
)
