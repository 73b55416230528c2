target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_linux.cpp
)
