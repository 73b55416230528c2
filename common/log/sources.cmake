target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/debug_log.cpp
)
