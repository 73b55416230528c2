target_sources(dataengine_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/package_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datas_handle_test.cpp
)
