target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/db_addressing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysql_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlserver_ctrl.cpp
)
