target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_consumer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_queue_links.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/project_file_selection.cpp
)
target_sources(dataengine PRIVATE
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_engine_core.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_exit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_redundancy.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_output.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/warning_scan.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/modbus_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_modbus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_opc.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/co3p_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fcbus_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_co3p_fc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol104_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_iec104.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bacnet_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_bacnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_db.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/web_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_web.cpp
)
