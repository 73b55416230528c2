target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/styled_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redis_manager_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_check_test.cpp
)
target_link_libraries(common_tests PRIVATE PkgConfig::HIREDIS)
