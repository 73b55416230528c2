target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/helper_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operation_record_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/database_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_db_access_schedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_point_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_point_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_engine_core.cpp
)
target_sources(logicengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zaft_data_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_publisher.cpp
)
