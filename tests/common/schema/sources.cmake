target_sources(common_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/schema_plan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_schema_test.cpp
)
