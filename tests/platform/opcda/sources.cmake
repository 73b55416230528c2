target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/com_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_random_test.cpp
)
target_link_libraries(platform_tests PRIVATE PkgConfig::JSONCPP)
target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge_link_test.cpp
)
