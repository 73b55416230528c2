target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/s7_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/s7_client_test.cpp
)
