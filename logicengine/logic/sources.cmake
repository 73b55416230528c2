target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logic_dll_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logic_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redis_link.cpp
)
