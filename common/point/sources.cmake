target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_point_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compact_point.cpp
  ${CMAKE_CURRENT_LIST_DIR}/point_source_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_point_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_string_param3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_link.cpp
)
