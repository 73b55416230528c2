target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/package_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datas_handle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upper_link_construction_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pop_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_comm_test.cpp
)
