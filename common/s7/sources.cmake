target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s7_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s7_plc_link.cpp
)
