target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/db_addressing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mysql_ctrl_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlserver_ctrl_test.cpp
)
