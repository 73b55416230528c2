target_sources(platform_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/guarded_json_test.cpp
)
target_link_libraries(platform_tests PRIVATE PkgConfig::JSONCPP)
