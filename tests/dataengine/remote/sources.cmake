target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/package_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datas_handle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_tcp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_live_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dtu_modem_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/common/db/live_db_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upper_link_construction_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pop_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_comm_test.cpp
)
target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/iocp_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iocp_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iocp_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upper_link_program_live_test.cpp
)
target_compile_definitions(dataengine_tests PRIVATE QOR_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
