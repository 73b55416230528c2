target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_address.cpp
)
