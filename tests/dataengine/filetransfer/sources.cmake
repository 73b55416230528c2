target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transfer_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_transfer_settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_file_transfer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/received_file_install_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/project_file_selection_test.cpp
)
