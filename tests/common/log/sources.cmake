target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/debug_log_test.cpp
)
target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_text_test.cpp
)
target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/console_level_test.cpp
)
