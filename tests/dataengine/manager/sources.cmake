target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_buffers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_point_buffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_exit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_records_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager_io_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_output_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager_io_live_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager_modbus_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manager_co3p_fc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_iec104_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_bacnet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_opc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_db_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager_redundancy_test.cpp
)
