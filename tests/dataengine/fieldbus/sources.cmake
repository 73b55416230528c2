target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dog_tcp_ctrl_test.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/bacnet/sources.cmake)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/modbus_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_core_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_tcp_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pty_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modbus_rtu_ctrl_test.cpp
)
target_compile_definitions(dataengine_tests PRIVATE QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sim_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/co3p_frames_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/co3p_tcp_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fcbus_tcp_ctrl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iec104_codec_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iec104_station.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iec104_masters_test.cpp
)
