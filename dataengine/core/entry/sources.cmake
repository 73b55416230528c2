target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/broker_check.cpp
)
