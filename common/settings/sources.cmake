target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/install_settings.cpp
)
