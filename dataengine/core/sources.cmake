# The core object: start-up selection of the project file, the engine core with its warning scan.
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
  ${CMAKE_CURRENT_LIST_DIR}/project_file_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_engine_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_scan.cpp
)
