target_sources(common PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/schema_statements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema_manager.cpp
)
