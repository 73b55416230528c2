target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/query_result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_unit01.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_operation_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_access_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redundancy_config.cpp
)
