# Room core/manager/: the data-link manager and its redundancy variant (see datalink_manager.h).
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_bacnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_co3p_fc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_exit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_iec104.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_modbus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_opc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_redundancy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datalink_manager_web.cpp
)
