target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/schedule_calendar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_worker.cpp
)
