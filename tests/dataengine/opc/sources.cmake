target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/k_item_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opc_functions_test.cpp
)
