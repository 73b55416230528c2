target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bip_port_test.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz.cmake)
