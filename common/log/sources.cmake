target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/debug_log.cpp
)
target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_text.cpp
)
target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/console_level.cpp
)
