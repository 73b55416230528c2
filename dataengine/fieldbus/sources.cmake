include(${CMAKE_CURRENT_LIST_DIR}/bacnet/sources.cmake)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/modbus_groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_data_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_rtu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_rtu_ctrl.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/co3p_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/co3p_tcp_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fc_telegrams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fcbus_tcp_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iec104_codec.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iec104_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol104_ctrl.cpp
)
target_sources(dataengine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/master104_tcp.cpp
)
