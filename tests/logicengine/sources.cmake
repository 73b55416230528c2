target_sources(logicengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/strategy_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_settings_test.cpp
)
