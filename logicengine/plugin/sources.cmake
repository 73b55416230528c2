target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logic_parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dll_object.cpp
)
