target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bvlc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/npdu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apdu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invoke_id_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bip_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp_linux.cpp
)
