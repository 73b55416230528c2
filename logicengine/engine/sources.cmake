target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zaft_gateway_core_wrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_run.cpp
)
target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/strategy_fault.cpp
)
target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/stop_watchdog.cpp
)
