target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/point_value_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access.cpp
)
