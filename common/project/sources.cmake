target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_access.cpp
)
