target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/text_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_functions.cpp
)
